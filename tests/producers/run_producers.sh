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
for command in soffice pdftocairo; do
  if ! command -v "$command" >/dev/null; then
    echo "producers: '$command' is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/docs" "$work/home" "$work/sources"
# Beside node_modules, so the producers resolve.
cp "$here/make_documents.mjs" "$here/check_answers.mjs" "$here/edge_documents.mjs" "$node_dir/"
node "$node_dir/make_documents.mjs" "$work/docs" "$work/sources"
mkdir "$work/edge"
node "$node_dir/edge_documents.mjs" "$work/edge"

# LibreOffice converts the pay stub and the ledger, with a profile of its own in the throw-away
# folder (never the user's), then cairo writes the pay stub's PDF again.
office() {
  timeout 120 soffice -env:UserInstallation="file://$work/office-profile" --headless --norestore \
    "$@" >"$work/office.log" 2>&1 || { cat "$work/office.log" >&2; exit 1; }
}
office --convert-to "docx:MS Word 2007 XML" --outdir "$work/docs" "$work/sources/paystub.html"
office --convert-to xlsx --outdir "$work/docs" "$work/sources/ledger.csv"
office --convert-to pdf --outdir "$work/docs" "$work/docs/paystub.docx" "$work/sources/ledger.csv"
cp "$work/edge/values.csv" "$work/sources/values-lo.csv"
office --convert-to xlsx --outdir "$work/edge" "$work/sources/values-lo.csv"
pdftocairo -pdf "$work/docs/paystub.pdf" "$work/docs/paystub-cairo.pdf"
for made in paystub.docx paystub.pdf paystub-cairo.pdf ledger.xlsx ledger.pdf ../edge/values-lo.xlsx; do
  if [ ! -s "$work/docs/$made" ]; then
    echo "producers: LibreOffice or cairo did not write $made" >&2
    cat "$work/office.log" >&2
    exit 1
  fi
done
node "$node_dir/check_answers.mjs" "$binary" "$work/docs" "$work/home"
python3 "$here/check_edge_answers.py" "$binary" "$work/edge" "$work/home" "$node_dir"
