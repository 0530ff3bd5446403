"""Calls tools of the real program over stdio, one session per batch, as an AI app does."""
import json
import os
import selectors
import subprocess
import time


def call_tools(binary, home, calls, client, timeout):
    """Runs `calls` ((tool name, arguments) pairs) in one session of `binary` with HOME at
    `home`; returns, per call in order, (is_error, [texts]) or None when it was not answered.
    Like an AI app, it keeps the program's input open until every call is answered or `timeout`
    seconds have passed: at the end of its input the program cancels what still runs."""
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    lines = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": client, "version": "1"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"}]
    for i, (name, args) in enumerate(calls, 1):
        lines.append({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                      "params": {"name": name, "arguments": args}})
    server = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
    # The requests are small next to the pipe; the answers are read while they come.
    server.stdin.write("".join(json.dumps(l) + "\n" for l in lines).encode())
    server.stdin.flush()
    answers = {}
    pending = b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as watch:
        watch.register(server.stdout, selectors.EVENT_READ)
        while len(answers) < len(calls) and time.monotonic() < deadline:
            if not watch.select(deadline - time.monotonic()):
                continue
            chunk = os.read(server.stdout.fileno(), 1 << 20)
            if not chunk:
                break
            pending += chunk
            *whole, pending = pending.split(b"\n")
            for raw in whole:
                message = json.loads(raw)
                if message.get("id"):
                    result = message["result"]
                    answers[message["id"]] = (bool(result.get("isError")),
                                              [c["text"] for c in result["content"]])
    server.stdin.close()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    server.stdout.close()
    return [answers.get(i) for i in range(1, len(calls) + 1)]
