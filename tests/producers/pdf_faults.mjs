// The PDF faults real files showed, each through the real program over stdio:
// - a table whose labels and figures carry superscripts (written by pdfkit, raised as word
//   processors raise them): every figure of a row comes back on its row's line;
// - a scanned statement in small print (6 pt, as on receipts; pdfkit's page drawn by pdftoppm
//   at a scanner's 200 dpi and wrapped back into an image-only PDF by pdfkit): text recognition
//   reads every figure right (drawn at 144 dpi for recognition it read 458.87, 2,816.40 and
//   89.98 wrong);
// - decompression bombs (make_bomb.py), files of 2 or 3 MB whose content stream inflates to
//   1.2 GB of text operators. Under a 1.5 GiB address-space cap the one that takes gigabytes
//   is answered, with its page listed unread; the one that takes minutes is cancelled (the call
//   stops within about a second) and then cut off by the end of input (the process ends within
//   two seconds); no reader process is left behind.
// Run: node pdf_faults.mjs ZELK_BINARY WORK_DIR ADDRESS_CAP_KB (the work folder holding bomb.pdf,
// slow-bomb.pdf and slow-bomb-2.pdf; a cap of 0 runs without one and leaves out the bomb that
// takes gigabytes). Exits 1 on any failed check.
import { execFileSync, spawn } from "node:child_process";
import { createWriteStream } from "node:fs";
import { join } from "node:path";
import { finished } from "node:stream/promises";

const [binary, work, capKB] = process.argv.slice(2);
const bomb = join(work ?? "", "bomb.pdf");
if (!binary || !work || capKB === undefined) {
  console.error("usage: node pdf_faults.mjs ZELK_BINARY WORK_DIR ADDRESS_CAP_KB");
  process.exit(2);
}
const { default: PDFDocument } = await import("pdfkit");

let checks = 0;
const failures = [];
function check(ok, message) {
  checks++;
  if (!ok) {
    failures.push(message);
    console.log(`FAIL: ${message}`);
  }
  return ok;
}

// ---- documents -------------------------------------------------------------------------------
async function writePdf(path, draw) {
  const doc = new PDFDocument({ size: "LETTER", margin: 50 });
  const out = createWriteStream(path);
  doc.pipe(out);
  draw(doc);
  doc.end();
  await finished(out);
}

// label, its mark (raised 4 pt at 6 pt over 10 pt text), the figures, and a mark on the first
// figure where the row has one.
const tableRows = [
  { label: "Management fee", mark: "1", figures: ["1,204.50", "1,318.25", "9.4%"] },
  { label: "Custody fee", mark: "2,3", figures: ["95.97", "101.40", "5.7%"], figureMark: "4" },
  { label: "Water m", mark: "3", figures: ["458.87", "470.02", "2.4%"] },
  { label: "Net income", mark: "", figures: ["1,759.34", "1,889.67", "7.4%"] },
];

async function superscriptTable(path) {
  await writePdf(path, (doc) => {
    doc.font("Helvetica").fontSize(14).text("Fees and charges", 50, 60);
    let y = 100;
    const raised = (text, x) => doc.fontSize(6).text(text, x + 0.5, y - 4, { lineBreak: false });
    for (const row of tableRows) {
      doc.fontSize(10).text(row.label, 50, y, { lineBreak: false });
      if (row.mark) raised(row.mark, 50 + doc.fontSize(10).widthOfString(row.label));
      row.figures.forEach((figure, i) => {
        const x = 250 + i * 90;
        doc.fontSize(10).text(figure, x, y, { lineBreak: false });
        if (i === 0 && row.figureMark) {
          raised(row.figureMark, x + doc.fontSize(10).widthOfString(figure));
        }
      });
      y += 14;
    }
  });
}

const statementRows = [
  ["Opening balance", "1,204.50"],
  ["Grocery store", "95.97"],
  ["Electricity bill", "458.87"],
  ["Pharmacy", "37.06"],
  ["Salary", "2,816.40"],
  ["Fuel", "45.87"],
  ["Rent", "958.95"],
  ["Water", "25.97"],
  ["Phone", "89.98"],
  ["Closing balance", "3,429.00"],
];

async function scannedStatement(dir) {
  const typed = join(dir, "statement-typed.pdf");
  await writePdf(typed, (doc) => {
    doc.font("Times-Roman").fontSize(12).text("Monthly statement", 50, 60);
    let y = 100;
    for (const [label, amount] of statementRows) {
      doc.fontSize(6).text(label, 50, y, { lineBreak: false });
      doc.text(amount, 300, y, { width: 100, align: "right", lineBreak: false });
      y += 11;
    }
  });
  // A scanner's modest resolution, as an image-only PDF of the same page size.
  execFileSync("pdftoppm", ["-r", "200", "-png", "-singlefile", typed, join(dir, "statement")]);
  const scanned = join(dir, "statement-scan.pdf");
  await writePdf(scanned, (doc) => doc.image(join(dir, "statement.png"), 0, 0, { width: 612 }));
  return scanned;
}

// ---- the program over stdio --------------------------------------------------------------------
// One program, started under the cap on its address space (through the shell's ulimit).
function start() {
  const capped = Number(capKB) > 0 ? `ulimit -v ${Number(capKB)} && ` : "";
  const server = spawn("sh", ["-c", `${capped}exec "$0"`, binary], {
    env: { ...process.env, HOME: join(work, "home"), XDG_DATA_HOME: join(work, "home", "data") },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const session = { server, pending: new Map(), nextId: 1, stderr: "" };
  let buffer = "";
  server.stderr.on("data", (d) => (session.stderr += d));
  server.stdout.on("data", (chunk) => {
    buffer += chunk;
    let at;
    while ((at = buffer.indexOf("\n")) >= 0) {
      const raw = buffer.slice(0, at);
      buffer = buffer.slice(at + 1);
      if (!raw.trim()) continue;
      const message = JSON.parse(raw);
      session.pending.get(message.id)?.(message);
      session.pending.delete(message.id);
    }
  });
  session.exited = new Promise((resolve) =>
    server.on("exit", (code, signal) => {
      session.exitedAt = Date.now();
      for (const answer of session.pending.values()) answer({ error: "exited" });
      resolve({ code, signal });
    }),
  );
  server.stdin.on("error", () => {});
  return session;
}

function send(session, message) {
  session.server.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
}

function request(session, method, params, seconds = 30) {
  const id = session.nextId++;
  send(session, { id, method, params });
  return {
    id,
    answer: new Promise((resolve) => {
      const timer = setTimeout(() => resolve({ timedOut: true }), seconds * 1000);
      session.pending.set(id, (m) => {
        clearTimeout(timer);
        resolve({ ...m, at: Date.now() });
      });
    }),
  };
}

async function optimize(session, file, seconds = 30) {
  const m = await request(session, "tools/call", {
    name: "optimize_file",
    arguments: { file_path: file },
  }, seconds).answer;
  if (m.timedOut || m.error || m.result?.isError) {
    throw new Error(`optimize_file ${file}: ${JSON.stringify(m).slice(0, 400)}`);
  }
  const items = m.result.content.map((c) => c.text);
  return { text: items.slice(0, -1).join("\n"), details: JSON.parse(items.at(-1)) };
}

// The reader processes (zelk-pdf-reader) the program has running.
function readers(pid) {
  try {
    return execFileSync("pgrep", ["-P", String(pid), "-f", "zelk-pdf-reader"]).toString().trim();
  } catch {
    return "";  // pgrep finds none
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const lines = (text) => text.split("\n");
const tokens = (line) => line.split(/\s+/).filter(Boolean);

async function run() {
  const table = join(work, "fees.pdf");
  await superscriptTable(table);
  const scan = await scannedStatement(work);

  const session = start();
  await request(session, "initialize", { protocolVersion: "2025-06-18", capabilities: {},
    clientInfo: { name: "pdf-faults-test", version: "1.0.0" } }).answer;

  const fees = await optimize(session, table);
  for (const row of tableRows) {
    // The row's line: its label, its mark, its figures in order, each figure a word of its own.
    const line = lines(fees.text).find((l) => l.includes(row.label));
    if (!check(line, `fees.pdf: no line holds "${row.label}":\n${fees.text}`)) continue;
    const words = tokens(line);
    let at = 0;
    for (const figure of row.figures) {
      const found = words.indexOf(figure, at);
      check(found >= 0, `fees.pdf: "${figure}" is not on the line of "${row.label}": "${line}"`);
      if (found >= 0) at = found + 1;
    }
    if (row.mark) {
      check(line.includes(row.label + row.mark) || line.includes(`${row.label} ${row.mark}`),
        `fees.pdf: the mark "${row.mark}" left the line of "${row.label}": "${line}"`);
    }
    if (row.figureMark) {
      check(words.includes(row.figureMark),
        `fees.pdf: the mark "${row.figureMark}" left the line of "${row.label}": "${line}"`);
    }
  }

  const statement = await optimize(session, scan, 60);
  check(JSON.stringify(statement.details.pdf?.ocr_pages) === "[1]",
    `statement-scan.pdf: not read by recognition: ${JSON.stringify(statement.details.pdf)}`);
  for (const [label, amount] of statementRows) {
    check(lines(statement.text).some((l) => tokens(l).includes(amount)),
      `statement-scan.pdf: ${amount} (${label}) was not read right:\n${statement.text}`);
  }

  // The bomb, answered: its page is listed unread with a notice that says why and what to do.
  if (Number(capKB) > 0) await bombAnswered(session);
  await cancelledAndCutOff(session);
}

async function bombAnswered(session) {
  const started = Date.now();
  const answered = await optimize(session, bomb, 90);
  const seconds = (Date.now() - started) / 1000;
  check(seconds < 90, `bomb.pdf took ${seconds} s`);
  check(JSON.stringify(answered.details.pdf?.unread_pages) === "[1]",
    `bomb.pdf: page 1 is not listed unread: ${JSON.stringify(answered.details.pdf)}`);
  check(/Page 1 of bomb\.pdf was not read: reading it (needed more than 1 GB of memory|took longer than 60 seconds).*print it to a new PDF/
    .test(answered.details.notice ?? ""), `bomb.pdf: notice ${answered.details.notice}`);
  check(readers(session.server.pid) === "", "a reader process outlived the bomb's call");
  console.log(`bomb answered in ${seconds.toFixed(1)} s`);
}

async function cancelledAndCutOff(session) {
  // Cancelled mid-read: the call stops; a ping sent after it and a call queued behind it are
  // answered, the second as soon as the first has stopped.
  const cancelled = request(session, "tools/call",
    { name: "optimize_file", arguments: { file_path: join(work, "slow-bomb.pdf") } });
  await sleep(1500);
  const cancelledAt = Date.now();
  send(session, { method: "notifications/cancelled", params: { requestId: cancelled.id } });
  const next = request(session, "tools/call",
    { name: "optimize_file", arguments: { file_path: join(work, "fees.pdf") } });
  const ping = await request(session, "ping", {}, 5).answer;
  check(ping.result && !ping.timedOut, "ping was not answered while the bomb was cancelled");
  const after = await next.answer;
  check(!after.timedOut && after.result, "the call after the cancelled one got no answer");
  const stopped = (after.at - cancelledAt) / 1000;
  check(stopped < 1.5, `the cancelled call went on for ${stopped} s`);
  const late = await Promise.race([cancelled.answer, sleep(300).then(() => "none")]);
  check(late === "none", `the cancelled call was answered: ${JSON.stringify(late).slice(0, 200)}`);
  check(readers(session.server.pid) === "", "a reader process outlived the cancelled call");
  console.log(`cancelled call stopped within ${stopped.toFixed(2)} s`);

  // End of input while the bomb is read: the process ends within two seconds, status 0.
  request(session, "tools/call",
    { name: "optimize_file", arguments: { file_path: join(work, "slow-bomb-2.pdf") } });
  await sleep(1500);
  const closedAt = Date.now();
  session.server.stdin.end();
  const { code, signal } = await Promise.race([session.exited, sleep(5000).then(() => ({}))]);
  const ended = ((session.exitedAt ?? Date.now()) - closedAt) / 1000;
  check(code === 0, `the program ended with ${code ?? signal} after its input closed`);
  check(ended < 2, `the program ended ${ended} s after its input closed`);
  console.log(`process ended ${ended.toFixed(2)} s after its input closed`);
  if (failures.length && session.stderr) console.log(`zelk-mcp stderr:\n${session.stderr}`);
  if (code === undefined) session.server.kill("SIGKILL");
}

try {
  await run();
} catch (error) {
  check(false, error.stack ?? String(error));
}
console.log(`pdf faults: ${checks - failures.length} of ${checks} checks passed`);
process.exit(failures.length ? 1 : 0);
