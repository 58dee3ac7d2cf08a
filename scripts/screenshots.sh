#!/usr/bin/env bash
# make screenshots: the app offscreen on a temporary data folder, two torrents
# downloading from python3-libtorrent seeds on loopback (rate-limited, so the
# rows move), frames of the torrent list saved into docs/screenshots/.
# Usage: scripts/screenshots.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
app="$build/app/halvorn"
out="$root/docs/screenshots"
work=$(mktemp -d /tmp/halvorn-shots-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/seed" "$work/data" "$work/home" "$work/run" "$out"
chmod 700 "$work/run"
lt=("/usr/bin/python3" "$root/tests/support/lt_peer.py")
"${lt[@]}" make --dir "$work/seed" --name "Debian Live Images" --piece-size 65536 \
  --file "debian-live-12-amd64.iso=24000000" --file "SHA256SUMS=2048" --seed one >/dev/null
"${lt[@]}" make --dir "$work/seed" --name "Open Movie Collection.mkv" --piece-size 65536 \
  --file "40000000" --seed two >/dev/null
port=$((40000 + RANDOM % 20000))
env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software HALVORN_COLOR_SCHEME=light \
  HALVORN_DATA_DIR="$work/data" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" \
  HALVORN_OFFLINE=1 HALVORN_LISTEN_ADDRESS=127.0.0.51 HALVORN_LISTEN_PORT=$port \
  HALVORN_SCREENSHOT_DIR="$work/shots" HALVORN_SCREENSHOT_DELAY_MS=6000 \
  ASAN_OPTIONS=detect_leaks=0 \
  timeout 60 "$app" "$work/seed/Debian Live Images.torrent" "$work/seed/Open Movie Collection.mkv.torrent" &
app_pid=$!
pids+=($app_pid)
# The seeds dial the app once it listens (its torrents started).
for _ in $(seq 100); do
  if ss -ltn "sport = :$port" | grep -q LISTEN; then break; fi
  sleep 0.1
done
"${lt[@]}" seed --torrent "$work/seed/Debian Live Images.torrent" --data "$work/seed" \
  --listen 127.0.0.52:0 --peer "127.0.0.51:$port" --upload-limit 900000 --time-limit 60 >/dev/null 2>&1 &
pids+=($!)
"${lt[@]}" seed --torrent "$work/seed/Open Movie Collection.mkv.torrent" --data "$work/seed" \
  --listen 127.0.0.53:0 --peer "127.0.0.51:$port" --upload-limit 500000 --time-limit 60 >/dev/null 2>&1 &
pids+=($!)
wait "$app_pid"
cp "$work/shots/"*.png "$out/"
echo "First frame:"; cat "$work/shots/ManageTorrentsPage-1.rows"
echo "Second frame:"; cat "$work/shots/ManageTorrentsPage-2.rows"
# Percent and speed must have moved between the two frames.
if cmp -s "$work/shots/ManageTorrentsPage-1.rows" "$work/shots/ManageTorrentsPage-2.rows"; then
  echo "screenshots: the rows did not change between the frames" >&2
  exit 1
fi
echo "screenshots: saved into $out"
