#!/usr/bin/env bash
# Plants faults in a copy of the tree and checks that the layering check names each one.
set -euo pipefail
python=$1 root=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# A copy of the tree's order and folders; the planted file is the only change.
fresh() {
  rm -rf "$work/tree" && mkdir -p "$work/tree"
  cp "$root/CMakeLists.txt" "$work/tree/" && cp -r "$root/src" "$work/tree/src"
  mkdir -p "$work/tree/scripts" && cp "$root/scripts/check-layers.py" "$work/tree/scripts/"
}
expect() {  # expect <case> <planted file> <line to plant> <message the check must print>
  fresh
  mkdir -p "$(dirname "$work/tree/$2")"
  printf '%s\n' "$3" >>"$work/tree/$2"
  if "$python" "$work/tree/scripts/check-layers.py" "$work/tree" 2>"$work/err"; then
    echo "FAIL $1: the check passed"; fails=1
  elif ! grep -qF "$4" "$work/err"; then
    echo "FAIL $1: expected '$4', got:"; cat "$work/err"; fails=1
  else
    echo "ok $1"
  fi
}

expect upward src/platform/paths.h '#include "app/command_line.h"' \
  "check-layers: src/platform/paths.h includes app/command_line.h, which sits above platform/"
expect upward-from-internal src/documents/internal/office_xml.cc '#include "tools/tool_call.h"' \
  "includes tools/tool_call.h, which sits above documents/"
expect another-internal src/tools/paging.cc '#include "documents/internal/office_xml.h"' \
  "src/tools/paging.cc includes documents/internal/office_xml.h, internal to documents/"
expect front-end-on-front-end src/companion/index_command.cc '#include "app/command_line.h"' \
  "check-layers: src/companion/index_command.cc includes app/command_line.h: front ends companion/ and app/ stand side by side"
expect library-on-front-end src/dashboard/insights.cc '#include "app/command_line.h"' \
  "check-layers: src/dashboard/insights.cc includes app/command_line.h: a library never includes the front end app/"
expect unlisted-folder src/widgets/widget.h '#pragma once' \
  "check-layers: src/widgets/ is not in the layer order of CMakeLists.txt"

# The unchanged copy passes.
fresh
"$python" "$work/tree/scripts/check-layers.py" "$work/tree" || { echo "FAIL the unchanged copy"; fails=1; }
exit $fails
