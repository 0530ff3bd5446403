#!/usr/bin/env bash
# Writes two-column articles, statements, documents with footnotes and endnotes, and markup
# sources with real producers (pdfkit, docx, LibreOffice) into a throw-away folder, then checks the
# program's reading of them. Usage: run_reading.sh BUILD_DIR ZELK_BINARY
set -euo pipefail
build=$1 binary=$2
here=$(cd "$(dirname "$0")" && pwd)
node_dir="$build/node"
for package in docx pdfkit; do
  if [ ! -f "$node_dir/node_modules/$package/package.json" ]; then
    echo "reading: npm package '$package' is not installed in $node_dir/node_modules;" \
      "run scripts/install-test-deps.sh $build" >&2
    exit 1
  fi
done
if ! command -v soffice >/dev/null; then
  echo "reading: 'soffice' is missing; run scripts/install-deps.sh" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/docs" "$work/home" "$work/sources"
# Beside node_modules, so the producers resolve.
cp "$here/reading_documents.mjs" "$node_dir/"
node "$node_dir/reading_documents.mjs" "$work/docs" "$work/sources"

# LibreOffice converts the flat ODF sources, with a profile of its own in the throw-away folder.
office() {
  timeout 120 soffice -env:UserInstallation="file://$work/office-profile" --headless --norestore \
    "$@" >"$work/office.log" 2>&1 || { cat "$work/office.log" >&2; exit 1; }
}
office --convert-to pdf --outdir "$work/docs" "$work/sources/article-office.fodt" \
  "$work/sources/statement-office.fodt"
office --convert-to "docx:MS Word 2007 XML" --outdir "$work/docs" "$work/sources/notes-office.fodt"
for made in article-office.pdf statement-office.pdf notes-office.docx; do
  if [ ! -s "$work/docs/$made" ]; then
    echo "reading: LibreOffice did not write $made" >&2
    cat "$work/office.log" >&2
    exit 1
  fi
done
python3 "$here/check_reading.py" "$binary" "$work/docs" "$work/home"
