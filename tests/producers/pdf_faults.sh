#!/usr/bin/env bash
# The PDF faults of real files, through the real program: superscripts in a table, a scanned
# statement's figures, and a decompression bomb (read, cancelled, and cut off by the end of input).
# Usage: pdf_faults.sh BUILD_DIR ZELK_BINARY [ADDRESS_CAP_KB], the cap 0 for none.
set -euo pipefail
build=$1 binary=$2 cap=${3:-1572864}
here=$(cd "$(dirname "$0")" && pwd)
node_dir="$build/node"
if [ ! -f "$node_dir/node_modules/pdfkit/package.json" ]; then
  echo "pdf faults: npm package 'pdfkit' is not installed in $node_dir/node_modules;" \
    "run scripts/install-test-deps.sh $build" >&2
  exit 1
fi
for command in pdftoppm pgrep python3; do
  if ! command -v "$command" >/dev/null; then
    echo "pdf faults: '$command' is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
python3 "$here/make_bomb.py" memory "$work/bomb.pdf"
python3 "$here/make_bomb.py" time "$work/slow-bomb.pdf"
# The file tools keep what they prepared: each read of the slow bomb is of a file of its own.
cp "$work/slow-bomb.pdf" "$work/slow-bomb-2.pdf"
# Beside node_modules, so pdfkit resolves.
cp "$here/pdf_faults.mjs" "$node_dir/"
node "$node_dir/pdf_faults.mjs" "$binary" "$work" "$cap"
