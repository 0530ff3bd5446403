// The dashboard in a real browser: Debian's chromium, driven by playwright-core, opens the address
// `zelk ui` prints, over a ledger filled by zelk-mcp as an AI app fills it (a document read with
// its Social Security number hidden, a question over a base, a proposed base). The page must show
// the app, the base and the counts, draw its charts, approve the proposal and save a changed
// setting. It leaves a screenshot of the insights in BUILD_DIR/dashboard.png (the README's).
//
// Usage: node dashboard_page.mjs BUILD_DIR ZELK_MCP ZELK
import { createRequire } from "node:module";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [buildDir, mcp, zelk] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(buildDir), "node", "package.json"));
const { chromium } = require("playwright-core");
const kBrowser = process.env.ZELK_CHROMIUM || "/usr/bin/chromium";
const kApp = "claude-desktop";

const root = fs.mkdtempSync(path.join(os.tmpdir(), "zelk-dashboard-"));
const home = path.join(root, "home");
const support = path.join(home, "data", "zelk");
const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") };
for (const name of ["ZELK_BASES_DIR", "ZELK_PREFS_PATH", "ZELK_LEDGER_PATH", "ZELK_UI_PORT"]) {
  delete env[name];
}

let failures = 0;
function check(what, ok, detail) {
  if (ok) {
    console.log("ok   " + what);
  } else {
    failures++;
    console.log("FAIL " + what + (detail === undefined ? "" : ": " + JSON.stringify(detail)));
  }
}

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// A base of two documents, indexed by zelk; one holds an identifier zelk-mcp hides.
const folder = path.join(root, "files", "Household");
const letter = path.join(folder, "tax-letter.txt");
write(letter, "Dear Ana,\nYour Social Security number 078-05-1120 is on file.\n" +
              "The refund of 1,240 dollars arrives in March.\n");
write(path.join(folder, "lease.md"), "# Lease\nThe rent is 1,450 a month, due on the first.\n");
execFileSync(zelk, ["bases", "add", "Household", folder], { env, stdio: ["ignore", "ignore", "inherit"] });
execFileSync(zelk, ["index", "Household"], { env, stdio: ["ignore", "ignore", "inherit"] });

// An AI app's session with zelk-mcp: it reads the letter, asks the base a question and proposes
// a base of the letter.
const call = (id, name, args) => JSON.stringify(
    { jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
const session = [
  JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: kApp, version: "1" } } }),
  JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
  call(2, "optimize_file", { file_path: letter }),
  call(3, "smart_select", { base_name: "Household", query: "How much is the rent?" }),
  call(4, "propose_base", { name: "Tax letters", file_paths: [letter], reason: "Letters from the tax office" }),
].join("\n") + "\n";
const output = execFileSync(mcp, [], { env, input: session, stdio: ["pipe", "pipe", "ignore"] }).toString();
const answers = Object.fromEntries(output.trim().split("\n").map((l) => JSON.parse(l)).map((m) => [m.id, m]));
check("zelk-mcp answered the app's three calls",
      [2, 3, 4].every((id) => answers[id]?.result && !answers[id].result.isError), answers);

// The dashboard, on any free port, without a browser of its own.
const ui = spawn(zelk, ["ui", "--no-open", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
let uiErr = "";
ui.stderr.on("data", (d) => { uiErr += d; });
const url = await new Promise((resolve, reject) => {
  let out = "";
  ui.stdout.on("data", (d) => {
    out += d;
    if (out.includes("\n")) resolve(out.split("\n")[0]);
  });
  ui.on("exit", () => reject(new Error("zelk ui ended: " + uiErr)));
});
check("zelk ui prints its address with a token", /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(url), url);

let browser;
try {
  browser = await chromium.launch({
    executablePath: kBrowser,
    headless: false,  // the new headless mode below
    args: ["--headless=new", "--no-sandbox"],  // the tests run as root
    env,
    timeout: 60000,
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") pageErrors.push(m.text()); });

  await page.goto(url);
  check("the token address leads to the page without the token", page.url().endsWith("/") && !page.url().includes("token"), page.url());
  check("the key is kept from the page's scripts (HttpOnly)", await page.evaluate(() => document.cookie) === "");
  await page.waitForSelector("body[data-loaded=insights]", { timeout: 30000 });

  const apps = await page.locator("#apps tbody").innerText();
  check("insights name the AI app", apps.includes(kApp), apps);
  const totals = await page.locator("#totals").innerText();
  check("insights count the app's calls", /\b3\s+Calls\b/.test(totals), totals);
  const hidden = await page.locator("#hidden tbody").innerText();
  check("insights show the hidden SSN by category", /ssn\s+1\b/.test(hidden), hidden);
  const latest = await page.locator("#latest tbody").innerText();
  check("the latest calls show the document read and the question's match quality",
        latest.includes("tax-letter.txt") && latest.includes("How much is the rent?") &&
            /\b(high|low|none|unknown)\b/.test(latest), latest);
  await page.waitForFunction(() => [...document.querySelectorAll(".charts img")]
      .every((img) => img.complete && img.naturalWidth > 0), null, { timeout: 30000 });
  const svg = await page.evaluate(() => fetch("/charts/calls-by-day.svg").then((r) => r.text()));
  check("the calls chart draws a bar for the app", svg.includes('class="bar"') && svg.includes(kApp), svg.slice(0, 300));
  await page.screenshot({ path: path.join(buildDir, "dashboard.png"), fullPage: true });

  await page.click("nav a[data-section=sources]");
  await page.waitForSelector("body[data-loaded=sources]");
  const base = await page.locator(".base[data-base=Household]").innerText();
  check("sources show the base with its folder and documents",
        base.includes(folder) && /2 documents/.test(base) && /2 indexed/.test(base), base);

  await page.click("nav a[data-section=proposals]");
  await page.waitForSelector(".proposal[data-proposal='Tax letters']");
  await page.click(".proposal[data-proposal='Tax letters'] button.primary");
  await page.waitForSelector("text=No proposals are waiting.", { timeout: 30000 });
  const bases = JSON.parse(fs.readFileSync(path.join(support, "bases.json"), "utf8"));
  check("approving the proposal makes its base", bases.some((b) => b.name === "Tax letters" &&
        b.paths.includes(letter)), bases);

  await page.click("nav a[data-section=sensitive]");
  await page.waitForSelector("select[data-category=email]");
  await page.selectOption("select[data-category=email]", "redact");
  await page.waitForSelector("text=Saved sensitiveRules.", { timeout: 30000 });
  const prefs = JSON.parse(fs.readFileSync(path.join(support, "prefs.json"), "utf8"));
  check("a changed action is saved to prefs.json", prefs.sensitiveRules?.email === "redact", prefs);
  check("the page ran without errors", pageErrors.length === 0, pageErrors);
} catch (error) {
  failures++;
  console.log("FAIL the browser run: " + (error && error.stack || error));
} finally {
  if (browser) await browser.close();
  const ended = new Promise((resolve) => ui.on("exit", (code) => resolve(code)));
  ui.kill("SIGTERM");
  check("zelk ui ends cleanly on SIGTERM", await ended === 0, uiErr);
  fs.rmSync(root, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
