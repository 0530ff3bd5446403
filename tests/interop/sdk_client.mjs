// A real MCP client (the official TypeScript SDK) against build/zelk-mcp over stdio:
// connect and initialize, list the tools, ping, call tools (list_bases, find_text and smart_select
// on bases it has the program index), close. Exits 0 when all held.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import assert from "node:assert/strict";
import { readFileSync, existsSync, writeFileSync, mkdirSync } from "node:fs";
import { execFileSync, spawnSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";

const [binary, home] = process.argv.slice(2);

// A base for checkBaseTools, indexed by the program's --index-all before the session starts (a
// running session holds the search gate, and indexers step aside for it).
function prepareBase() {
  const docs = `${home}/base-docs`;
  mkdirSync(docs, { recursive: true });
  writeFileSync(`${docs}/lease.txt`, "The Harbor lease renews in May. Rent is due monthly.\n");
  writeFileSync(`${docs}/office.md`,
    "# Office\nCall the harbor office before noon. Client SSN 536-22-4871 is on the harbor form.\n");
  mkdirSync(`${home}/data/zelk`, { recursive: true });
  writeFileSync(`${home}/data/zelk/bases.json`, JSON.stringify([{
    id: "5A1C7E00-3B2D-4E6F-8A9B-0C1D2E3F4A5B", name: "Harbor", paths: [docs],
    createdAt: "2025-10-09T08:00:00Z", description: "  Lease and office papers.\n",
  }]));
  const built = spawnSync(binary, ["--index-all"], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data` }, encoding: "utf8",
  });
  assert.equal(built.status, 0, built.stderr);
  assert.match(built.stdout, /^Harbor: 2 files, /);
}
prepareBase();

const transport = new StdioClientTransport({
  // The shell records the program's exit status once the client closes its input.
  command: "/bin/sh",
  args: ["-c", `"$0"; echo $? > "$1/status"`, binary, home],
  env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data` },
  stderr: "inherit",
});
const client = new Client({ name: "interop-test", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
assert.equal(info.name, "zelk");
assert.equal(info.version, "1.0.0");
assert.match(client.getInstructions(), /^For any question about the user's own documents/);

const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name), [
  "optimize_file", "optimize_text", "smart_select", "table_question",
  "fuse_files", "find_text", "list_bases", "propose_base",
]);
assert.equal(tools[0].annotations.readOnlyHint, true);

await client.ping();

const result = await client.callTool({ name: "no_such_tool", arguments: {} });
assert.equal(result.isError, true);
assert.equal(result.content[0].text, "Unknown tool: no_such_tool");

// Progress: fuse_files reports file by file, always growing, before its answer. The SDK hands a
// notification to onprogress a tick after it reads it, and drops it when the answer came in the
// same read (a busy machine), so what arrives is watched on the transport, in order.
mkdirSync(`${home}/docs`, { recursive: true });
const files = [1, 2, 3].map((n) => {
  const path = `${home}/docs/part${n}.txt`;
  writeFileSync(path, `Part ${n} of the report: revenue ${n},250.00 in the quarter.\n`);
  return path;
});
const arrived = [];
const deliver = transport.onmessage;
transport.onmessage = (message, extra) => {
  arrived.push(message);
  deliver(message, extra);
};
const fused = await client.callTool(
  { name: "fuse_files", arguments: { file_paths: files } }, undefined,
  { onprogress: () => {} });
transport.onmessage = deliver;
assert.equal(fused.isError, false);
const answer = arrived.findLast((m) => m.id !== undefined);
const seen = arrived.filter((m) => m.method === "notifications/progress");
assert.ok(seen.length >= 1, "progress notifications");
for (const note of seen) {
  assert.equal(note.params.progressToken, answer.id, "progress carries the call's token");
  assert.ok(arrived.indexOf(note) < arrived.indexOf(answer), "progress comes before the answer");
}
for (let i = 1; i < seen.length; i++) {
  assert.ok(seen[i].params.progress > seen[i - 1].params.progress);
}
for (const { params: p } of seen) {
  assert.equal(p.total, 3);
  assert.ok(p.progress >= 0 && p.progress <= 3);
}

// Cancellation through the SDK's signal: the call is abandoned, the session goes on.
const rows = ["Date,Item,Amount"];
for (let i = 0; i < 400000; i++) rows.push(`2024-03-${(i % 28) + 1},Item ${i % 977},${i}.25`);
writeFileSync(`${home}/docs/big.csv`, rows.join("\n"));
const controller = new AbortController();
const long = client.callTool(
  { name: "optimize_file", arguments: { file_path: `${home}/docs/big.csv` } }, undefined,
  { signal: controller.signal });
setTimeout(() => controller.abort(), 100);
await assert.rejects(long);
await client.ping();
const after = await client.callTool({ name: "optimize_text", arguments: { text: "Fee 35.00" } });
assert.equal(after.isError, false);

// list_bases and find_text on the base that prepareBase wrote and had the program index.
async function checkBaseTools() {
  const listed = await client.callTool({ name: "list_bases", arguments: {} });
  assert.equal(listed.isError, false);
  const bases = JSON.parse(listed.content[0].text);
  assert.equal(bases.count, 1);
  assert.equal(bases.summary,
    "Found 1 Base: Harbor. Use smart_select with base_name to search across a collection.");
  assert.deepEqual(bases.bases, [{
    name: "Harbor", description: "Lease and office papers.", path_count: 1, file_count: 2,
    indexed: true, documents_indexed: 2, documents_failed: 0,
  }]);

  const found = await client.callTool({
    name: "find_text", arguments: { base_name: "harbor", text: "HARBOR", whole_word: "yes" },
  });
  assert.equal(found.isError, false);
  const answer = JSON.parse(found.content[0].text);
  assert.equal(answer.base, "harbor");
  assert.equal(answer.searched_files, 2);
  assert.equal(answer.total_matches, 3);
  assert.deepEqual(answer.results.map((r) => [r.file, r.count]), [["office.md", 2], ["lease.txt", 1]]);
  const sentences = answer.results.flatMap((r) => r.matches.map((m) => m.text));
  assert.ok(sentences.includes("Call the harbor office before noon."), sentences.join(" / "));
  assert.ok(sentences.includes("The Harbor lease renews in May."), sentences.join(" / "));
  assert.ok(sentences.every((t) => !t.includes("4871")), "identifiers stay hidden");
  assert.ok(sentences.some((t) => /^Client SSN \[SSN \d+\] is on the harbor form\.$/.test(t)),
    sentences.join(" / "));
  assert.equal(answer.redactions.hidden, 1);

  const unknown = await client.callTool({ name: "find_text", arguments: { base_name: "Nope", text: "x" } });
  assert.equal(unknown.isError, true);
  assert.equal(unknown.content[0].text, "No base named 'Nope'. Use list_bases to see them.");
}
await checkBaseTools();

// smart_select over a base this test builds and indexes with `zelk-mcp --index-all`: the answer
// is a grounding object whose excerpt comes from the right document, and an unknown base is an
// error result with the message that says what to do.
async function smartSelectOverABase() {
  const docs = `${home}/home-docs`;
  mkdirSync(docs, { recursive: true });
  writeFileSync(`${docs}/lease.txt`, "The deposit is two months of rent, returned at the end.\n");
  writeFileSync(`${docs}/garden.md`, "# Garden\nPlant tulips in autumn and water them weekly.\n");
  writeFileSync(`${docs}/ids.txt`, "The tenant SSN is 123-45-6789 on the lease form.\n");
  // A second base beside prepareBase's, indexed while the session runs.
  const basesFile = `${home}/data/zelk/bases.json`;
  const bases = JSON.parse(readFileSync(basesFile, "utf8"));
  bases.push({
    id: "C0FFEE00-1111-4222-8333-444455556666", name: "Interop Home", paths: [docs],
    createdAt: "2025-01-01T00:00:00Z",
  });
  writeFileSync(basesFile, JSON.stringify(bases));
  execFileSync(binary, ["--index-all"], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data` }, stdio: "ignore",
  });

  const answer = await client.callTool({
    name: "smart_select", arguments: { base_name: "interop home", query: "tulips in autumn" } });
  assert.equal(answer.isError, false, answer.content[0].text);
  const grounding = JSON.parse(answer.content[0].text);
  assert.equal(grounding.result, "ok");
  assert.equal(grounding.excerpts[0].source_file, "garden.md");
  assert.equal(grounding.coverage.documents_searched, 3);
  assert.deepEqual(grounding.map.map((m) => m.source_file).sort(), ["garden.md", "ids.txt", "lease.txt"]);
  assert.ok(["medium", "low"].includes(grounding.match_quality), grounding.match_quality);
  assert.ok(grounding.notices.some((n) => n.code === "platform_budget_derived"));

  const hidden = await client.callTool({
    name: "smart_select", arguments: { base_name: "Interop Home", query: "tenant SSN", token_budget: 100 } });
  assert.equal(hidden.isError, false);
  assert.ok(!hidden.content[0].text.includes("123-45-6789"), "the SSN stays hidden");
  assert.ok(JSON.parse(hidden.content[0].text).notices.some((n) => n.code === "redacted_by_user"));

  const missing = await client.callTool({
    name: "smart_select", arguments: { base_name: "Nowhere", query: "anything" } });
  assert.equal(missing.isError, true);
  assert.equal(missing.content[0].text, "No base named 'Nowhere'. Use list_bases to see them.");
}
await smartSelectOverABase();

await client.close();
const statusFile = `${home}/status`;
for (let i = 0; i < 50 && !existsSync(statusFile); i++) await sleep(100);
assert.equal(readFileSync(statusFile, "utf8").trim(), "0", "zelk-mcp exit status");
console.log(
  "interop: connect, initialize, tools/list, ping, tools/call, progress, cancellation, " +
  "list_bases, find_text, smart_select and close all passed");
