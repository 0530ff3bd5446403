// The official MCP conformance suite's server scenarios against `zelk-mcp --http`, through a
// loopback proxy that adds the bearer token. Each scenario runs on its own with a time limit;
// the ones this server can answer must pass, and the others must be listed below with the reason
// they cannot apply. Exits 0 when every scenario is as expected; prints one line per scenario.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { startServer } from "./http_server.mjs";
import { startBearerProxy } from "./bearer_proxy.mjs";

const [binary, node22] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const cli = require.resolve("@modelcontextprotocol/conformance/package.json")
  .replace(/package\.json$/, "dist/index.js");

// Scenarios that cannot apply, and why. Everything else must pass.
const notApplicable = {
  "logging-set-level": "no logging capability: answers are plain JSON, never a stream of log messages",
  "completion-complete": "no completions capability (no prompts or resource templates to complete)",
  "tools-call-image": "needs the suite's own test tool that returns an image; the catalogue is fixed",
  "tools-call-audio": "needs the suite's own test tool that returns audio; the catalogue is fixed",
  "tools-call-embedded-resource": "needs the suite's own test tool; the catalogue is fixed",
  "tools-call-mixed-content": "needs the suite's own test tool; the catalogue is fixed",
  "tools-call-with-logging": "log notifications need an event stream; answers are plain JSON",
  "tools-call-with-progress": "progress notifications need an event stream; answers are plain JSON",
  "tools-call-sampling": "server-to-client requests need an event stream (no GET stream by design)",
  "tools-call-elicitation": "server-to-client requests need an event stream (no GET stream by design)",
  "resources-list": "no resources capability",
  "resources-read-text": "no resources capability",
  "resources-read-binary": "no resources capability",
  "resources-templates-read": "no resources capability",
  "resources-subscribe": "no resources capability",
  "resources-unsubscribe": "no resources capability",
  "prompts-list": "no prompts capability",
  "prompts-get-simple": "no prompts capability",
  "prompts-get-with-args": "no prompts capability",
  "prompts-get-embedded-resource": "no prompts capability",
  "prompts-get-with-image": "no prompts capability",
  "json-schema-2020-12": "needs the suite's own test tool with a 2020-12 schema; the catalogue is fixed",
  "elicitation-sep1034-defaults": "server-to-client requests need an event stream (no GET stream by design)",
  "elicitation-sep1330-enums": "server-to-client requests need an event stream (no GET stream by design)",
  "server-sse-polling": "no event stream: answers are plain JSON bodies and GET answers 405",
  "server-sse-multiple-streams": "no event stream: answers are plain JSON bodies and GET answers 405",
  "dns-rebinding-protection":
    "its rebinding case (a foreign Host and Origin) is refused as required, but its valid case " +
    "sends a loopback Origin, and every Origin is refused by design so that no web page can " +
    "reach the server",
};

function run(args, limitMs) {
  return new Promise((resolve) => {
    const child = spawn(node22, [cli, ...args], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    const timer = setTimeout(() => child.kill(), limitMs);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, out: out.replace(/\x1b\[[0-9;]*m/g, "") });
    });
  });
}

const listed = await run(["list", "--server"], 60000);
const scenarios = [...listed.out.matchAll(/^\s+- (\S+)/gm)].map((m) => m[1]);
if (scenarios.length === 0) {
  console.error(`no scenarios listed:\n${listed.out}`);
  process.exit(1);
}

const server = await startServer(binary);
const proxy = await startBearerProxy(server.port, server.token);
const url = `http://127.0.0.1:${proxy.address().port}/mcp`;
let unexpected = 0;
for (const scenario of scenarios) {
  const result = await run(["server", "--url", url, "--scenario", scenario], 30000);
  const tally = result.out.match(/Passed: (\d+)\/(\d+), (\d+) failed/);
  const passed = tally && tally[1] === tally[2] && tally[3] === "0";
  const reason = notApplicable[scenario];
  let verdict;
  if (passed) verdict = reason ? "passes (listed as not applicable)" : "passes";
  else if (reason) verdict = `not applicable: ${reason}`;
  else {
    verdict = "FAILS";
    unexpected++;
    console.log(result.out);
  }
  console.log(`${scenario}: ${verdict}${tally ? ` [${tally[1]}/${tally[2]}]` : ""}`);
}
proxy.close();
server.stop();
process.exit(unexpected === 0 ? 0 : 1);
