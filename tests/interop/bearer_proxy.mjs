// A loopback proxy in front of `zelk-mcp --http` for clients that cannot add a header: every
// request is passed on unchanged except that it gains the bearer token, and a Host naming the
// proxy's own port is rewritten to name the server's (any other Host goes through as sent, so
// that the server's own Host check is what a client meets).
import http from "node:http";

export function startBearerProxy(serverPort, token) {
  return new Promise((resolve) => {
    const proxy = http.createServer((req, res) => {
      const headers = { ...req.headers, authorization: `Bearer ${token}` };
      const ownPort = `:${proxy.address().port}`;
      if (typeof headers.host === "string" && headers.host.endsWith(ownPort)) {
        headers.host = headers.host.slice(0, -ownPort.length) + `:${serverPort}`;
      }
      const upstream = http.request(
        { host: "127.0.0.1", port: serverPort, method: req.method, path: req.url, headers },
        (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        });
      upstream.on("error", () => {
        res.writeHead(502);
        res.end();
      });
      req.pipe(upstream);
    });
    proxy.listen(0, "127.0.0.1", () => resolve(proxy));
  });
}
