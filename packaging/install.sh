#!/usr/bin/env bash
# Installs the built programs and the user unit: install.sh BUILD_DIR DEST_PREFIX PREFIX
# DEST_PREFIX is where files are copied (DESTDIR + PREFIX), PREFIX where they will run from.
# zelk-mcp opens its modules (lib*.so) and zelk-pdf-reader beside its own executable, and finds
# the judge helper `zelk` there: they all go into one bin folder.
set -euo pipefail
build=$1 dest=$2 prefix=$3
here=$(cd "$(dirname "$0")" && pwd)
for program in zelk-mcp zelk zelk-pdf-reader; do
  if [ ! -x "$build/$program" ]; then
    echo "install: $build/$program is missing; run make build first" >&2
    exit 1
  fi
done
install -d "$dest/bin" "$dest/lib/systemd/user"
install -m 0755 "$build/zelk-mcp" "$build/zelk" "$build/zelk-pdf-reader" "$dest/bin/"
shopt -s nullglob
for module in "$build"/lib*.so; do
  install -m 0644 "$module" "$dest/bin/"
done
if [ -n "${MODEL_DIR:-}" ]; then
  install -d "$dest/share/zelk/models"
  install -m 0644 "$MODEL_DIR/model.safetensors" "$MODEL_DIR/vocab.txt" "$dest/share/zelk/models/"
fi
sed "s|@PREFIX@|$prefix|g" "$here/zelk-watch.service.in" > "$dest/lib/systemd/user/zelk-watch.service"
chmod 0644 "$dest/lib/systemd/user/zelk-watch.service"
echo "installed into $dest" >&2
