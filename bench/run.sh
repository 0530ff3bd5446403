#!/usr/bin/env bash
# Runs every benchmark program built in <build>/bench, each printing its own figures and ratios.
set -euo pipefail
build=${1:-build}
status=0
for program in "$build"/bench/*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" || status=1
done
echo "== table_question_bench"
"$(dirname "$0")/table_question_bench.sh" "$build" || status=1
echo "== html_bench"
"$(dirname "$0")/html_bench.sh" "$build" || status=1
echo "== docx_bench"
"$(dirname "$0")/docx_bench.sh" "$build" || status=1
echo "== http_bench"
"$(dirname "$0")/http_bench.sh" "$build" || status=1
exit $status
