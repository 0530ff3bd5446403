#!/usr/bin/env bash
# The HTML reader against Mozilla Readability on 20 generated article pages with chrome around a
# known body: tokens kept by each and body lines lost. Installs @mozilla/readability and jsdom
# (npm, by name) into <build>/html-bench, which only this script does, then runs
# <build>/bench-tools/html_bench for our side. Usage: bench/html_bench.sh [build]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dir="$build/html-bench"
mkdir -p "$dir"
if [ ! -d "$dir/node_modules/@mozilla/readability" ] || [ ! -d "$dir/node_modules/jsdom" ]; then
  [ -f "$dir/package.json" ] || echo '{"name":"zelk-html-bench","private":true,"type":"module"}' > "$dir/package.json"
  npm install --prefix "$dir" --no-audit --no-fund --silent @mozilla/readability jsdom >/dev/null
fi
# Node resolves the packages next to the script.
cp "$here/html_bench.mjs" "$dir/"
work="$build/html-bench-work"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
node "$dir/html_bench.mjs" generate "$work"
"$build/bench-tools/html_bench" "$work"
node "$dir/html_bench.mjs" compare "$work"
