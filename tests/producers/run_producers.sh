#!/usr/bin/env bash
# Writes documents with real producers into a throw-away folder, then checks the program's answers
# for them. Usage: run_producers.sh BUILD_DIR ZELK_BINARY
set -euo pipefail
build=$1 binary=$2
here=$(cd "$(dirname "$0")" && pwd)
node_dir="$build/node"
for package in docx pptxgenjs exceljs pdfkit; do
  if [ ! -f "$node_dir/node_modules/$package/package.json" ]; then
    echo "producers: npm package '$package' is not installed in $node_dir/node_modules;" \
      "run scripts/install-test-deps.sh $build" >&2
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/docs" "$work/home"
# Beside node_modules, so the producers resolve.
cp "$here/make_documents.mjs" "$here/check_answers.mjs" "$node_dir/"
node "$node_dir/make_documents.mjs" "$work/docs"
node "$node_dir/check_answers.mjs" "$binary" "$work/docs" "$work/home"
