// The official TypeScript SDK's own streamable HTTP server serving the same catalogue as zelk:
// the eight tool definitions (read once from `zelk-mcp --http`'s tools/list and registered here),
// sessions by UUID, plain JSON answers. Usage: node http_sdk_server.mjs <port> <definitions.json>
import http from "node:http";
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [port, definitionsPath] = process.argv.slice(2);
const tools = JSON.parse(readFileSync(definitionsPath, "utf8"));
const transports = new Map();

function newSession() {
  const server = new Server({ name: "sdk-baseline", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (r) => ({
    content: [{ type: "text", text: `not served: ${r.params.name}` }], isError: true }));
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: true,
    onsessioninitialized: (id) => transports.set(id, transport),
  });
  server.connect(transport);
  return transport;
}

http.createServer(async (req, res) => {
  let body = "";
  for await (const chunk of req) body += chunk;
  const parsed = body ? JSON.parse(body) : undefined;
  const id = req.headers["mcp-session-id"];
  const transport = id ? transports.get(id) : newSession();
  if (!transport) {
    res.writeHead(404).end();
    return;
  }
  await transport.handleRequest(req, res, parsed);
}).listen(Number(port), "127.0.0.1", () => console.error(`sdk server listening on ${port}`));
