"""Calls tools of the real program over stdio, one session per batch, as an AI app does."""
import json
import os
import subprocess


def call_tools(binary, home, calls, client, timeout):
    """Runs `calls` ((tool name, arguments) pairs) in one session of `binary` with HOME at
    `home`; returns, per call in order, (is_error, [texts]) or None when it was not answered."""
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    lines = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": client, "version": "1"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"}]
    for i, (name, args) in enumerate(calls, 1):
        lines.append({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                      "params": {"name": name, "arguments": args}})
    done = subprocess.run([binary], input="".join(json.dumps(l) + "\n" for l in lines),
                          capture_output=True, text=True, env=env, timeout=timeout)
    answers = {}
    for raw in done.stdout.splitlines():
        message = json.loads(raw)
        if message.get("id"):
            result = message["result"]
            answers[message["id"]] = (bool(result.get("isError")),
                                      [c["text"] for c in result["content"]])
    return [answers.get(i) for i in range(1, len(calls) + 1)]
