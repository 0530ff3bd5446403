// Asks the real program for every document make_documents.mjs wrote, over stdio, and checks that
// no figure is lost: each label still sits on a line with its values, each figure occurs at least
// as often as the producer wrote it, and the fidelity block never claims more than the text holds.
// Run: node check_answers.mjs ZELK_BINARY DOCS_DIR HOME_DIR. Exits 1 on any failed check.
import { spawn } from "node:child_process";
import { join } from "node:path";
import {
  budgetRows, cardPages, deckSlides, hiddenRows, leaseRows, ledgerIban, ledgerShown, paystubIdentifiers,
  paystubRows, receiptLines, statementLines, writtenTexts,
} from "./make_documents.mjs";

const [binary, docs, home] = process.argv.slice(2);
if (!binary || !docs || !home) {
  console.error("usage: node check_answers.mjs ZELK_BINARY DOCS_DIR HOME_DIR");
  process.exit(2);
}

// ---- what each document must give back --------------------------------------------------------
// lines: strings that must appear in this order on one line of the answer, and on at least
//   `times` lines (a repeated row is a separate purchase, not a duplicate to fold).
// counts: exact strings the producer wrote and how often; the answer must hold each at least as
//   often. The counts are checked against writtenTexts too, so a wrong table fails loudly.
// present: text that must be somewhere in the answer.
// exactLines: whole lines that must stand at least so often.
// hidden: identifiers (category to value) that must not come back, not even with other spacing,
//   and must be counted in the details' redactions under their category.
const line = (parts, times = 1) => ({ parts, times });
// One expectation per distinct row, wanted as often as the row was written.
function rowLines(rows) {
  const times = new Map();
  for (const row of rows) {
    const key = JSON.stringify(row.map(String));
    times.set(key, (times.get(key) ?? 0) + 1);
  }
  return [...times].map(([key, n]) => line(JSON.parse(key), n));
}

const expectations = {
  "receipt.txt": {
    // "LABEL AMOUNT" lines, split at the last space
    lines: rowLines(receiptLines.filter((l) => /\d\.\d\d$/.test(l)).map((l) => l.split(/ (?=\S+$)/))),
    counts: {
      "0.59": 2, "2.99": 3, "3.49": 1, "4.29": 1, "17.93": 1, "1.43": 1, "19.36": 1,
      "20.00": 1, "0.64": 1, "03/14/2024": 1,
    },
    present: ["THANK YOU", "SUBTOTAL"],
  },
  "lease.docx": {
    lines: [
      ...leaseRows.map((r) => line([r.month, r.rent, r.paidOn])),
      ...leaseRows.filter((r) => r.note.length).map((r) => line([r.month, r.note[0]])),
      line(["Security deposit held", "4,900.00"]),
      line(["Pet deposit held", "350.00"]),
      line(["Total rent received", "31,850.00"]),
    ],
    counts: { "2,450.00": 13, "4,900.00": 1, "350.00": 1, "31,850.00": 1, "2024-05-06": 1, "1042": 1 },
    present: ["Check number 1042 cleared on the 3rd", "Late fee waived", "Holiday hours"],
  },
  "deck.pptx": {
    lines: [
      ...deckSlides[2].table.slice(1).map((row) => line(row)),
      line(["Q1 revenue", "980,000"]),
      line(["Q2 revenue", "1,105,000"]),
      line(["Engineering", "42"]),
      // speaker notes
      line(["Q3 revenue was", "1,240,000", "1,180,000"]),
      line(["Q2 margin", "31.5%", "Q1 margin", "28.2%"]),
      line(["North and South", "250,000"]),
      line(["Headcount grew", "84", "71"]),
      line(["Budget ask", "310,000"]),
      line(["Budget ask", "295,000"]),
    ],
    counts: {
      "1,240,000": 1, "1,180,000": 1, "980,000": 1, "1,105,000": 1, "31.5%": 1, "28.2%": 1,
      "250,000": 4, "275,000": 1, "180,500": 2, "97,250": 3, "84": 1, "71": 1, "310,000": 1,
      "295,000": 1, "42": 1, "23": 1, "19": 1,
    },
    present: ["Quarterly Review 2024", "Regional spend", "Next steps"],
    // each slide's notes open with their own heading, so they never read as slide text
    exactLines: { "Notes:": deckSlides.filter((s) => s.notes).length },
  },
  "budget.xlsx": {
    lines: [
      ...rowLines(budgetRows),  // dates are date cells shown as yyyy-mm-dd
      ...rowLines(hiddenRows),  // the hidden sheet
    ],
    counts: {
      "2024-03-02": 2, "24.99": 2, "89.45": 1, "38.75": 1, "12.49": 1, "6.25": 1,
      "1500": 1, "2750": 1, "825": 1,
    },
    present: ["Paper Plus", "Lamp Depot"],
  },
  "statement.csv": {
    lines: rowLines(statementLines.slice(1).map((l) => l.split(","))),
    counts: {
      "-4.75": 2, "2024-04-03": 2, "3200.00": 1, "-2450.00": 1, "-86.12": 1, "-71.40": 1,
      "-500.00": 1,
    },
    present: [],
  },
  "card.pdf": {
    lines: cardPages.flatMap((p) => p.columns.flat().map(([label, value]) => line([label, value]))),
    counts: {
      "$5,456.40": 1, "$4,812.15": 1, "$1,200.00": 1, "$1,789.35": 1, "$39.00": 3, "$61.50": 2,
      "$3,000.00": 2, "$12,000.00": 1, "$6,543.60": 1, "$0.00": 2, "$145.00": 1, "24.99%": 1,
      "29.99%": 1, "$2,952.80": 1, "$117.00": 1, "$184.20": 1, "05/28/2024": 1,
    },
    present: ["New balance", "Interest and fees"],
  },
};
// The pay stub as LibreOffice Writer saved it, as its PDF export, and as cairo wrote that again.
for (const name of ["paystub.docx", "paystub.pdf", "paystub-cairo.pdf"]) {
  expectations[name] = {
    lines: rowLines(paystubRows),
    counts: {
      "3,250.00": 3, "412.50": 3, "180.25": 3, "2,657.25": 3, "3,400.00": 1, "431.00": 1,
      "188.60": 1, "2,780.40": 1, "13,150.00": 1, "1,668.50": 1, "729.35": 1, "10,752.15": 1,
      "97205": 1,
    },
    present: ["Earnings Statement", "1420 Alder Street"],
    hidden: paystubIdentifiers,
  };
}
// The ledger as LibreOffice Calc saved it and as its PDF export; the transfer's payee holds an IBAN.
for (const name of ["ledger.xlsx", "ledger.pdf"]) {
  expectations[name] = {
    lines: rowLines(ledgerShown.map(([d, p, c, a]) =>
      [d, p.startsWith("Transfer IBAN") ? "Transfer IBAN" : p, c, a])),
    counts: { "-42.1": 2, "-118.37": 2, "4100": 2, "-250": 1, "-1000": 1, "2024-03-05": 2 },
    present: ["Acme Grocer"],
    hidden: { iban: ledgerIban },
  };
}

// Files fused together, with two that can't be read among them.
const fused = [
  "receipt.txt", "lease.docx", "statement.csv", "card.pdf", "budget.xlsx", "deck.pptx",
  "paystub.docx", "paystub.pdf", "ledger.xlsx",
];
const unreadable = { "missing.pdf": /^not found$/, "broken.docx": /^could not be read: / };

// ---- checks ------------------------------------------------------------------------------------
let checks = 0;
const failures = [];
function check(ok, what) {
  checks++;
  if (!ok) {
    failures.push(what);
    console.log(`FAIL ${what}`);
  }
  return ok;
}

// Occurrences of a figure that are not part of a longer number: "0.59" is not in "10.59",
// "250,000" not in "1,250,000", "1,240" not in "1,240,000"; a comma between fields of a row still
// separates ("Net 30,1500", "24.99,2").
function occurrences(text, figure) {
  const digit = (c) => c !== undefined && c >= "0" && c <= "9";
  const thousands = (s) => /^\d{3}(?!\d)/.test(s);
  let n = 0;
  for (let at = text.indexOf(figure); at >= 0; at = text.indexOf(figure, at + 1)) {
    const before = text[at - 1], before2 = text[at - 2];
    const end = at + figure.length, after = text[end];
    if (digit(before) || (before === "." && digit(before2))) continue;
    if (before === "," && digit(before2) && thousands(figure)) continue;
    if (digit(after) || (after === "." && digit(text[end + 1]))) continue;
    if (after === "," && thousands(text.slice(end + 1))) continue;
    n++;
  }
  return n;
}

// Lines holding all parts in order.
function linesWith(text, parts) {
  return text.split("\n").filter((l) => {
    let at = 0;
    for (const part of parts) {
      const found = l.indexOf(part, at);
      if (found < 0) return false;
      at = found + part.length;
    }
    return true;
  }).length;
}

// A table's counts must be what the producer wrote: otherwise the test itself is wrong.
for (const [name, want] of Object.entries(expectations)) {
  const source = writtenTexts[name].join("\n");
  for (const [figure, n] of Object.entries(want.counts)) {
    check(occurrences(source, figure) === n,
      `${name}: expectation table says "${figure}" x${n}, the producer wrote it ` +
        `x${occurrences(source, figure)}`);
  }
}

// Checks one answer against the expectations of the documents in it (one, or all those fused).
function checkAnswer(label, text, details, names) {
  for (const name of names) {
    const want = expectations[name];
    const where = names.length > 1 ? `${label}: ${name}` : label;
    for (const { parts, times } of want.lines) {
      const got = linesWith(text, parts);
      check(got >= times,
        `${where}: ${JSON.stringify(parts)} on one line ${got} time(s), want ${times}`);
    }
    for (const wanted of want.present) {
      check(text.includes(wanted), `${where}: "${wanted}" is missing`);
    }
    for (const [wanted, n] of Object.entries(want.exactLines ?? {})) {
      const got = text.split("\n").filter((l) => l.trim() === wanted).length;
      check(got >= n, `${where}: a line "${wanted}" ${got} time(s), want ${n}`);
    }
  }
  checkHidden(label, text, details, names);
  const missing = [];
  // Figures add up across the documents of a fused answer.
  const total = {};
  for (const name of names) {
    for (const [figure, n] of Object.entries(expectations[name].counts)) {
      total[figure] = (total[figure] ?? 0) + n;
    }
  }
  for (const [figure, n] of Object.entries(total)) {
    const got = occurrences(text, figure);
    if (!check(got >= n, `${label}: "${figure}" occurs ${got} time(s), the source has ${n}`)) {
      missing.push(figure);
    }
  }
  checkFidelity(label, details, missing);
}

// No identifier comes back, whatever its spacing, and each is counted as hidden in its category.
// The same value in several documents of one answer is one placeholder, used each time.
function checkHidden(label, text, details, names) {
  const compact = (t) => t.replace(/\s+/g, "");
  const wanted = {};
  for (const name of names) {
    for (const [category, value] of Object.entries(expectations[name].hidden ?? {})) {
      check(!compact(text).includes(compact(value)),
        `${label}: the ${category} ${value} of ${name} is in the answer`);
      wanted[category] = (wanted[category] ?? 0) + 1;
    }
  }
  const byType = details.redactions?.by_type ?? {};
  for (const [category, n] of Object.entries(wanted)) {
    check((byType[category] ?? 0) >= n,
      `${label}: redactions.by_type.${category} is ${byType[category] ?? 0}, want ${n} or more`);
  }
}

function checkFidelity(label, details, missing) {
  const f = details.fidelity;
  if (!check(f && typeof f === "object", `${label}: details have no fidelity block`)) return;
  const dropped = f.dropped_numeric_values;
  check(Array.isArray(dropped), `${label}: fidelity.dropped_numeric_values is not a list`);
  // What goes on purpose (page numbers, notices, links) is named by kind, never counted as kept.
  const onPurpose = Object.values(f.removed_on_purpose ?? {}).reduce((a, n) => a + n, 0);
  check(f.all_numeric_values_preserved ===
      (Array.isArray(dropped) && dropped.length === 0 && onPurpose === 0),
    `${label}: all_numeric_values_preserved is ${f.all_numeric_values_preserved} with ` +
      `dropped_numeric_values ${JSON.stringify(dropped)} and ${onPurpose} removed on purpose`);
  check(f.numeric_values_preserved + onPurpose <= f.numeric_values_in,
    `${label}: numeric_values_preserved ${f.numeric_values_preserved} and ${onPurpose} removed ` +
      `on purpose > numeric_values_in ${f.numeric_values_in}`);
  check(!(f.all_numeric_values_preserved === true && missing.length > 0),
    `${label}: fidelity says all_numeric_values_preserved while these are missing: ` +
      missing.join(" | "));
  const warned = /FIDELITY WARNING/.test(details.summary ?? "");
  check(warned === (Array.isArray(dropped) && dropped.length > 0),
    `${label}: summary ${warned ? "warns" : "does not warn"} with dropped_numeric_values ` +
      JSON.stringify(dropped));
}

// ---- the program over stdio --------------------------------------------------------------------
const server = spawn(binary, [], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data") },
  stdio: ["pipe", "pipe", "pipe"],
});
let stderr = "";
server.stderr.on("data", (d) => (stderr += d));
const pending = new Map();
let buffer = "";
server.stdout.on("data", (chunk) => {
  buffer += chunk;
  let at;
  while ((at = buffer.indexOf("\n")) >= 0) {
    const raw = buffer.slice(0, at);
    buffer = buffer.slice(at + 1);
    if (!raw.trim()) continue;
    let message;
    try {
      message = JSON.parse(raw);
    } catch {
      check(false, `stdout line is not JSON: ${raw.slice(0, 200)}`);
      continue;
    }
    pending.get(message.id)?.(message);
    pending.delete(message.id);
  }
});
// A program that dies answers every open and later request with that fact, at once.
let gone;
const exited = new Promise((resolve) =>
  server.on("exit", (code, signal) => {
    gone = `zelk-mcp exited (${code ?? signal})`;
    for (const answer of pending.values()) answer({ error: gone });
    pending.clear();
    resolve({ code, signal });
  }),
);
server.stdin.on("error", () => {});  // writing to a dead program is reported through `gone`

let nextId = 1;
function request(method, params, seconds = 20) {
  if (gone) return Promise.reject(new Error(`${method}: ${gone}`));
  const id = nextId++;
  server.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${method} got no answer in ${seconds} s`)),
      seconds * 1000);
    pending.set(id, (m) => {
      clearTimeout(timer);
      resolve(m);
    });
  });
}

// The whole answer of a tool call, every page of it: its text and its details.
async function callTool(name, args) {
  let text = "";
  let details;
  for (let cursor, page = 0; page < 20; page++) {
    const m = await request("tools/call", { name, arguments: cursor ? { ...args, cursor } : args });
    if (m.error) throw new Error(`${name} failed: ${JSON.stringify(m.error)}`);
    const items = m.result.content.map((c) => c.text);
    if (m.result.isError) throw new Error(`${name} answered an error: ${items.join("\n")}`);
    details = JSON.parse(items.at(-1));
    text += (text ? "\n" : "") + items.slice(0, -1).join("\n");
    cursor = details.next_cursor;
    if (!cursor) break;
  }
  return { text, details };
}

async function run() {
  const init = await request("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "producers-test", version: "1.0.0" },
  });
  check(init.result?.serverInfo?.name === "zelk",
    `initialize answered ${JSON.stringify(init.result ?? init.error)}`);
  server.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");

  for (const name of Object.keys(expectations)) {
    try {
      const { text, details } = await callTool("optimize_file", { file_path: join(docs, name) });
      checkAnswer(`optimize_file ${name}`, text, details, [name]);
    } catch (error) {
      check(false, `optimize_file ${name}: ${error.message}`);
    }
  }

  const paths = [...fused, ...Object.keys(unreadable)].map((n) => join(docs, n));
  // The unreadable ones among the others, not at the end.
  paths.splice(2, 0, paths.pop());
  try {
    const { text, details } = await callTool("fuse_files", { file_paths: paths });
    checkAnswer("fuse_files", text, details, fused);
    check(details.files_processed === fused.length,
      `fuse_files: files_processed ${details.files_processed}, want ${fused.length}`);
    const skipped = details.skipped_files ?? [];
    check(skipped.length === Object.keys(unreadable).length,
      `fuse_files: skipped_files ${JSON.stringify(skipped)}`);
    for (const [file, reason] of Object.entries(unreadable)) {
      const entry = skipped.find((s) => s.file?.endsWith(file));
      if (check(entry, `fuse_files: skipped_files does not name ${file}: ${JSON.stringify(skipped)}`)) {
        check(reason.test(entry.reason), `fuse_files: ${file} skipped for "${entry.reason}"`);
      }
      check(details.summary?.includes(file), `fuse_files: summary does not name ${file}: ` +
        details.summary);
    }
    // One pay stub's SSN in three forms across the fused files: one placeholder for all.
    check(text.includes("[SSN 1]") && !/\[SSN [2-9]/.test(text),
      "fuse_files: the one SSN did not keep one placeholder across the files");
    check(/Skipped 2 files: /.test(details.summary ?? ""),
      `fuse_files: summary does not say two files were skipped: ${details.summary}`);
  } catch (error) {
    check(false, `fuse_files: ${error.message}`);
  }
}

const deadline = setTimeout(() => {
  check(false, "the program did not answer everything within 45 s");
  server.kill("SIGKILL");
  console.log(`zelk-mcp stderr:\n${stderr}`);
  process.exit(1);
}, 45000);
try {
  await run();
} catch (error) {
  check(false, error.message);
}
server.stdin.end();
const { code, signal } = await exited;
clearTimeout(deadline);
check(code === 0, `zelk-mcp exited with ${code ?? signal} after its input closed`);
if (failures.length && stderr) console.log(`zelk-mcp stderr:\n${stderr}`);
console.log(`producers: ${checks - failures.length} of ${checks} checks passed`);
process.exit(failures.length ? 1 : 0);
