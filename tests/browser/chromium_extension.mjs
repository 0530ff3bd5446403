// A real browser talking to the native host: Debian's chromium, driven by playwright-core, loads a
// small unpacked extension written here (its manifest's fixed key gives it a known identifier,
// which the settings allow through extensionDevIDs), finds the host through a native-messaging
// manifest in its own profile, and from the extension's page says hello, optimizes a file whose
// Social Security number is hidden and then revealed, and asks a question of all bases.
//
// Usage: node chromium_extension.mjs BUILD_DIR ZELK_MCP SOURCE_DIR
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [buildDir, program, sourceDir] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(buildDir), "node", "package.json"));
const { chromium } = require("playwright-core");

// The public key in the manifest fixes the identifier: the first 32 hex digits of its SHA-256,
// written with the letters a to p.
const kKey = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA2pgYKkqj8rMJbF7KWooQW0U5RCVq6/uC+PWXmcJ0L9nx6hLV0vDfHkQ+SIsM2KXBwMycPZ+4/3/D9QuwAXzFmf44myS5qjP7KZ4mloJrffOeeux1846ECNfE6YKEcrWycREyE66ntoMetJw8uaDNZSquP+nCHWbFEqmZSyYBa53NcFCWVLf/WP+9pj17Z5ohO8R8KRj6k8F+phs9FdFA85BIkdwWfT8sILSHgWf0e8EIZlR4ggw87+YODJmVXPhsKQseowkUfqlyhvcxlMYIryFOxst7Oja9hbJHijLvlYoGFdFdPDOFF742ae6CRmwj9YNqiiXRAasDfOUpMgEfTQIDAQAB";
const kID = "djgecelfjidmbopcphjalpfaadmhljjj";
const kHost = "app.zelk.mcp";
const kBrowser = process.env.ZELK_CHROMIUM || "/usr/bin/chromium";

const root = fs.mkdtempSync(path.join(os.tmpdir(), "zelk-browser-"));
const home = path.join(root, "home");
const support = path.join(home, "data", "zelk");
const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") };
for (const name of ["ZELK_BASES_DIR", "ZELK_PREFS_PATH", "ZELK_LEDGER_PATH"]) delete env[name];
Object.assign(process.env, env);
for (const name of ["ZELK_BASES_DIR", "ZELK_PREFS_PATH", "ZELK_LEDGER_PATH"]) {
  delete process.env[name];
}

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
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

// Two bases, indexed by the program itself; the settings allow the test extension.
write(path.join(root, "files/leases/lease.txt"), "The lease renewal date is March 3, 2027.\n");
write(path.join(root, "files/recipes/soup.txt"), "Tomato soup needs basil and garlic.\n");
write(path.join(support, "bases.json"), JSON.stringify([
  { id: "6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A01", name: "Recipes",
    paths: [path.join(root, "files/recipes")], createdAt: "2026-10-11T22:16:00Z" },
  { id: "6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A02", name: "Leases",
    paths: [path.join(root, "files/leases")], createdAt: "2026-10-11T22:16:00Z" },
]));
write(path.join(support, "prefs.json"), JSON.stringify({ extensionDevIDs: [kID] }));
execFileSync(program, ["--index-all"], { env, stdio: ["ignore", "ignore", "inherit"] });

const extension = path.join(root, "extension");
write(path.join(extension, "manifest.json"), JSON.stringify({
  manifest_version: 3, name: "zelk test", version: "0.1", key: kKey,
  permissions: ["nativeMessaging"],
}));
write(path.join(extension, "page.html"), "<!doctype html><title>zelk test</title>");

const profile = path.join(root, "profile");
execFileSync(path.join(sourceDir, "scripts/install-browser-hosts.sh"),
             [program, "--into", path.join(profile, "NativeMessagingHosts")],
             { env, stdio: ["ignore", "ignore", "inherit"] });

let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: kBrowser,
    headless: false,  // the new headless mode below, which loads extensions
    args: [
      "--headless=new",
      "--no-sandbox",  // the tests run as root
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      "--disable-extensions-except=" + extension,
      "--load-extension=" + extension,
    ],
    env,
    timeout: 60000,
  });
  const page = await context.newPage();
  await page.goto("chrome-extension://" + kID + "/page.html");

  // One port for the whole conversation, as the extension keeps it: the held results live as
  // long as the host it started. Replies are matched by id; early messages are kept aside.
  await page.evaluate((host) => {
    const port = chrome.runtime.connectNative(host);
    const waiting = new Map();
    window.zelkEarly = [];
    port.onMessage.addListener((m) => {
      if (m.type === "early") { window.zelkEarly.push(m); return; }
      const resolve = waiting.get(m.id);
      waiting.delete(m.id);
      if (resolve) resolve(m);
    });
    port.onDisconnect.addListener(() => {
      for (const resolve of waiting.values()) {
        resolve({ type: "disconnected", message: String(chrome.runtime.lastError?.message) });
      }
      waiting.clear();
    });
    let next = 100;
    window.zelkAsk = (message) => new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      port.postMessage({ ...message, id });
    });
  }, kHost);
  const ask = (message) => page.evaluate((m) => window.zelkAsk(m), message);
  // A one-off message starts a host of its own.
  const send = (message) => page.evaluate(
      ([host, m]) => chrome.runtime.sendNativeMessage(host, m), [kHost, message]);

  const hello = await send({ type: "hello", id: 1, extension_version: "0.1" });
  check("hello names the app and counts the bases",
        hello.type === "hello" && hello.app === "zelk for Mac" && hello.bases === 2 && hello.id === 1,
        hello);

  const text = "Tenant SSN 123-45-6789 pays rent.\n";
  const optimized = await ask({ type: "optimize", name: "tenant.txt",
                                 data: Buffer.from(text).toString("base64"),
                                 site: "https://www.chat.example.com/c/1" });
  check("optimize hides the SSN",
        optimized.type === "optimized" && optimized.text.includes("[SSN 1]") &&
            !optimized.text.includes("123-45-6789") && optimized.found?.[0]?.category === "ssn",
        optimized);

  const rendered = await ask({ type: "render", result_id: optimized.result_id,
                                reveal: ["ssn"], site: "https://www.chat.example.com/c/1" });
  check("render reveals it on request",
        rendered.type === "rendered" && rendered.text.includes("123-45-6789") &&
            rendered.hidden === 0,
        rendered);

  const answer = await ask({ type: "query_all", early: true,
                             question: "hey, when is the lease renewal date?" });
  const messages = [...await page.evaluate(() => window.zelkEarly), answer];
  const early = messages.find((m) => m.type === "early");
  check("query_all sends the leading base's passages early",
        early && early.id === answer.id && early.base_name === "Leases" &&
            early.excerpts?.[0]?.source_file === "lease.txt",
        messages);
  check("query_all answers from the base that holds the answer",
        answer.type === "answer" && answer.base_name === "Leases" &&
            JSON.stringify(answer.base_names) === '["Leases"]' &&
            JSON.stringify(answer).includes("March 3, 2027"),
        answer);
} catch (error) {
  failures++;
  console.log("FAIL the browser run: " + (error && error.stack || error));
} finally {
  if (context) await context.close();
  fs.rmSync(root, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
