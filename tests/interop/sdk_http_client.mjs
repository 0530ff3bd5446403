// A real MCP client (the official TypeScript SDK's StreamableHTTPClientTransport) against
// `zelk-mcp --http` with the bearer header: initialize, list the tools, call a tool, end the
// session with DELETE. Exits 0 when all held.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import assert from "node:assert/strict";
import { startServer } from "./http_server.mjs";

const [binary] = process.argv.slice(2);
const server = await startServer(binary);
const connect = async (token) => {
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "interop-http", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
};
try {
  // A wrong token is refused before anything else.
  await assert.rejects(connect(server.token.slice(0, -1) + (server.token.endsWith("A") ? "B" : "A")),
                       /401|missing or wrong token/);

  const { client, transport } = await connect(server.token);
  assert.match(transport.sessionId, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/);
  assert.equal(client.getServerVersion().name, "zelk");
  assert.match(client.getInstructions(), /^For any question about the user's own documents/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    "optimize_file", "optimize_text", "smart_select", "table_question",
    "fuse_files", "find_text", "list_bases", "propose_base",
  ]);
  await client.ping();

  const result = await client.callTool({
    name: "optimize_text", arguments: { text: "Employee SSN 219-09-9999, paid 4,210.55 on time." } });
  assert.equal(result.isError, false);
  assert.match(result.content[0].text, /\[SSN 1\]/);
  assert.doesNotMatch(result.content[0].text, /219-09-9999/);
  assert.match(result.content[0].text, /4,210\.55/);

  // Ending the session: the server forgets it, and the next request is told to initialize again.
  const ended = transport.sessionId;
  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  const after = await fetch(server.url, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.token}`, "Content-Type": "application/json",
               "Mcp-Session-Id": ended },
    body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "ping" }),
  });
  assert.equal(after.status, 404);
  assert.equal((await after.json()).error.message, "Unknown session; initialize again");
  await client.close();
  console.log("sdk http client: all held");
} finally {
  server.stop();
}
