#!/usr/bin/env bash
# make install: the app for the current user. The binary goes to
# ~/.local/bin/halvorn, halvorn.desktop to ~/.local/share/applications (with
# Exec pointing at that binary) and the icon to the hicolor theme; the entry
# is registered as the handler of magnet: links and .torrent files.
# Usage: scripts/install-desktop.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="${XDG_BIN_HOME:-$HOME/.local/bin}"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
mkdir -p "$bin" "$apps" "$icons"
install -m 0755 "$build/app/halvorn" "$bin/halvorn"
sed "s|^Exec=halvorn|Exec=$bin/halvorn|" "$root/app/desktop/halvorn.desktop" > "$apps/halvorn.desktop"
chmod 0644 "$apps/halvorn.desktop"
install -m 0644 "$root/app/desktop/halvorn.svg" "$icons/halvorn.svg"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" || true; fi
if command -v xdg-mime >/dev/null; then
  xdg-mime default halvorn.desktop x-scheme-handler/magnet application/x-bittorrent || true
else
  # Without xdg-utils: the user's mimeapps.list directly.
  list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
  mkdir -p "$(dirname "$list")"
  touch "$list"
  grep -q '^\[Default Applications\]' "$list" || printf '[Default Applications]\n' >> "$list"
  for type in x-scheme-handler/magnet application/x-bittorrent; do
    sed -i "\|^$type=|d" "$list"
    sed -i "s|^\[Default Applications\]|[Default Applications]\n$type=halvorn.desktop|" "$list"
  done
fi
echo "installed: $bin/halvorn, $apps/halvorn.desktop (magnet: links and .torrent files)"
