#!/usr/bin/env bash
# zelk-mcp --http against the TypeScript SDK's own streamable HTTP server with the same eight
# tools (bench/http_bench.mjs), both loaded by the native generator bench/http_load.cc. Uses the
# SDK that scripts/install-test-deps.sh puts in the build tree.
# Usage: bench/http_bench.sh [build] [seconds per run]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/install-test-deps.sh" "$build"
# Node resolves the SDK next to the scripts.
cp "$here/http_bench.mjs" "$here/http_sdk_server.mjs" "$build/node/"
exec node "$build/node/http_bench.mjs" "$build/zelk-mcp" "$build/bench-tools/http_load" "${2:-5}"
