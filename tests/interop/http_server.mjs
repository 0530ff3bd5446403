// Starts `zelk-mcp --http` on a free loopback port with a fresh token file and home folder, and
// resolves once it says it listens.
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { randomBytes } from "node:crypto";
import net from "node:net";
import os from "node:os";

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export async function startServer(binary) {
  const home = mkdtempSync(`${os.tmpdir()}/zelk-http-`);
  const token = randomBytes(36).toString("base64url"); // 48 characters
  writeFileSync(`${home}/token`, token + "\n", { mode: 0o600 });
  const port = await freePort();
  const child = spawn(binary, ["--http", String(port), "--token-file", `${home}/token`], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data` },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  await new Promise((resolve, reject) => {
    child.stderr.on("data", (chunk) => {
      err += chunk;
      if (err.includes(`zelk http: listening on 127.0.0.1:${port}\n`)) resolve();
    });
    child.on("exit", (code) => reject(new Error(`zelk-mcp ended with ${code}: ${err}`)));
  });
  return {
    port,
    token,
    url: `http://127.0.0.1:${port}/mcp`,
    stop() {
      child.kill();
      rmSync(home, { recursive: true, force: true });
    },
  };
}
