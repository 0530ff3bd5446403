// tools/list and ping over 16 keep-alive connections against `zelk-mcp --http` and against the
// SDK's own streamable HTTP server with the same eight tools: requests per second, p50 and p99
// latency, and resident memory with 1,000 idle connections.
// Usage: node http_bench.mjs <zelk-mcp> <http_load> <seconds per run>
import http from "node:http";
import net from "node:net";
import os from "node:os";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { randomBytes } from "node:crypto";

const [binary, loader, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText || 5);
const home = mkdtempSync(`${os.tmpdir()}/zelk-http-bench-`);
const token = randomBytes(36).toString("base64url");
writeFileSync(`${home}/token`, token, { mode: 0o600 });

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function start(command, args, ready) {
  const child = spawn(command, args, {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data` },
    stdio: ["ignore", "ignore", "pipe"],
  });
  return new Promise((resolve) => {
    let err = "";
    child.stderr.on("data", (d) => {
      err += d;
      if (err.includes(ready)) resolve(child);
    });
  });
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
function post(port, body, session) {
  return new Promise((resolve, reject) => {
    const headers = { "Content-Type": "application/json", Accept: "application/json, text/event-stream",
                      Authorization: `Bearer ${token}`, Host: `127.0.0.1:${port}` };
    if (session) headers["Mcp-Session-Id"] = session;
    const req = http.request({ host: "127.0.0.1", port, path: "/mcp", method: "POST", agent, headers },
      (res) => {
        let data = "";
        res.on("data", (d) => (data += d));
        res.on("end", () => resolve({ status: res.statusCode, session: res.headers["mcp-session-id"], data }));
      });
    req.on("error", reject);
    req.end(body);
  });
}

async function session(port) {
  const init = await post(port, JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } }));
  await post(port, JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }), init.session);
  return init.session;
}

// The load itself comes from the native generator, so that the client is not what limits the
// figures of either server.
function load(port, id, method) {
  const out = execFileSync(loader, [String(port), token, id, method, String(seconds), "16"]);
  return JSON.parse(out.toString());
}

function rssKB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/);
  return Number(m[1]);
}

async function idleMemory(port, pid) {
  const before = rssKB(pid);
  const sockets = await Promise.all(Array.from({ length: 1000 }, () => new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => resolve(s));
    s.on("error", () => resolve(s));
  })));
  await new Promise((r) => setTimeout(r, 1000));
  const after = rssKB(pid);
  for (const s of sockets) s.destroy();
  return { before, after };
}

const zelkPort = await freePort();
const zelk = await start(binary, ["--http", String(zelkPort), "--token-file", `${home}/token`],
                         "zelk http: listening");
const zelkSession = await session(zelkPort);
const listed = JSON.parse((await post(zelkPort, JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }), zelkSession)).data);
writeFileSync(`${home}/tools.json`, JSON.stringify(listed.result.tools));

const sdkPort = await freePort();
const sdk = await start(process.execPath, [new URL("./http_sdk_server.mjs", import.meta.url).pathname,
                                           String(sdkPort), `${home}/tools.json`], "sdk server listening");
const sdkSession = await session(sdkPort);
const sdkTools = JSON.parse((await post(sdkPort, JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }), sdkSession)).data);
if (JSON.stringify(sdkTools.result.tools) !== JSON.stringify(listed.result.tools)) {
  throw new Error("the two servers list different tools");
}

const rows = [];
for (const method of ["tools/list", "ping"]) {
  for (const [name, port, id] of [["zelk-mcp --http", zelkPort, zelkSession], ["SDK server", sdkPort, sdkSession]]) {
    load(port, id, method); // warm-up
    const r = load(port, id, method);
    rows.push(`${method.padEnd(11)} ${name.padEnd(16)} ${r.rps.toFixed(0).padStart(7)} req/s  p50 ${r.p50.toFixed(3)} ms  p99 ${r.p99.toFixed(3)} ms`);
  }
}
agent.destroy();
const zm = await idleMemory(zelkPort, zelk.pid);
const sm = await idleMemory(sdkPort, sdk.pid);
rows.push(`idle 1,000   zelk-mcp --http  RSS ${zm.before} KB -> ${zm.after} KB`);
rows.push(`idle 1,000   SDK server       RSS ${sm.before} KB -> ${sm.after} KB`);
console.log(rows.join("\n"));
zelk.kill();
sdk.kill();
rmSync(home, { recursive: true, force: true });
