#!/usr/bin/env bash
# optimize_file on a DOCX with about 20 MB of text against mammoth's extractRawText in-process
# (target: at most 0.5x its time). Installs mammoth (npm, by name) into <build>/docx-bench, which
# only this script does; draws the DOCX with <build>/bench/file_tools_bench.
# Usage: bench/docx_bench.sh [build]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dir="$build/docx-bench"
mkdir -p "$dir"
if [ ! -d "$dir/node_modules/mammoth" ]; then
  [ -f "$dir/package.json" ] || echo '{"name":"zelk-docx-bench","private":true,"type":"module"}' > "$dir/package.json"
  npm install --prefix "$dir" --no-audit --no-fund --silent mammoth >/dev/null
fi
cp "$here/docx_bench.mjs" "$dir/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZELK_LEDGER_PATH="$work/activity.sqlite" ZELK_BASES_DIR="$work/bases"
# 87,000 paragraphs of two generated sentences: about 20 MB of text.
"$build/bench/file_tools_bench" --docx "$work/report.docx" 87000
ours=$("$build/bench/file_tools_bench" --time-tool "$work/report.docx" | awk '/^seconds/ {print $2}')
read -r _ theirs _ chars < <(node "$dir/docx_bench.mjs" "$work/report.docx")
awk -v o="$ours" -v t="$theirs" -v c="$chars" 'BEGIN {
  printf "DOCX, %.1f MB of text: optimize_file %.3f s, mammoth extractRawText %.3f s = %.2fx (target at most 0.5x)\n", c / 1e6, o, t, o / t }'
