#!/usr/bin/env bash
# Registers zelk-mcp as the native-messaging host of the zelk browser extension with Chrome,
# Chromium, Brave and Edge: one manifest per browser that names the installed program and the
# extensions allowed to start it (the published one and the settings' extensionDevIDs).
#
#   install-browser-hosts.sh PROGRAM              as root: every user (/etc/...); else: this user
#   install-browser-hosts.sh PROGRAM --user       this user's browser folders (~/.config/...)
#   install-browser-hosts.sh PROGRAM --into DIR   one manifest into DIR (a test profile)
#
# `make install` calls it with the installed program's absolute path.
set -euo pipefail

name=app.zelk.mcp
builtin_id=kfjbnalpcgehmdoikfjbnalpcgehmdoi

[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [--user | --into DIR]" >&2; exit 2; }
program=$1
shift
case "$program" in
  /*) ;;
  *) echo "install-browser-hosts: the program's path must be absolute: $program" >&2; exit 2 ;;
esac
[ -x "$program" ] || { echo "install-browser-hosts: $program is not an executable" >&2; exit 2; }

mode=auto
into=
case "${1:-}" in
  --user) mode=user ;;
  --into) mode=into; into=${2:?--into needs a folder} ;;
  "") ;;
  *) echo "usage: $0 PROGRAM [--user | --into DIR]" >&2; exit 2 ;;
esac
if [ "$mode" = auto ]; then
  if [ "$(id -u)" -eq 0 ]; then mode=system; else mode=user; fi
fi

# The settings file the program reads (ZELK_PREFS_PATH, else the support folder's prefs.json).
data_home=${XDG_DATA_HOME:-}
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
prefs=${ZELK_PREFS_PATH:-$data_home/zelk/prefs.json}

manifest() {
  python3 - "$name" "$program" "$builtin_id" "$prefs" <<'PY'
import json, sys
name, program, builtin, prefs = sys.argv[1:5]
ids = [builtin]
try:
    with open(prefs, encoding="utf-8") as f:
        extra = json.load(f).get("extensionDevIDs", [])
    if isinstance(extra, list) and all(isinstance(i, str) for i in extra):
        ids += [i for i in extra if i not in ids]
except (OSError, ValueError, AttributeError):
    pass
print(json.dumps({
    "name": name,
    "description": "zelk: your documents prepared for AI chats, on this computer",
    "path": program,
    "type": "stdio",
    "allowed_origins": ["chrome-extension://%s/" % i for i in ids],
}, indent=2))
PY
}

write_into() {
  mkdir -p "$1"
  manifest > "$1/$name.json.tmp"
  chmod 644 "$1/$name.json.tmp"
  mv -f "$1/$name.json.tmp" "$1/$name.json"
  echo "install-browser-hosts: wrote $1/$name.json" >&2
}

case "$mode" in
  into)
    write_into "$into"
    ;;
  user)
    config=${XDG_CONFIG_HOME:-$HOME/.config}
    for dir in google-chrome chromium BraveSoftware/Brave-Browser microsoft-edge; do
      write_into "$config/$dir/NativeMessagingHosts"
    done
    ;;
  system)
    for dir in /etc/opt/chrome /etc/chromium /etc/opt/brave.com/brave /etc/opt/edge; do
      write_into "$dir/native-messaging-hosts"
    done
    ;;
esac
