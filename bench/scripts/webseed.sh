#!/usr/bin/env bash
# Web seed download speed on loopback, side by side with curl: lighttpd on
# 127.0.0.1 (a free port, a configuration written here) serves a 512 MiB
# file; `curl -o` fetches it, then the engine's fetch driver downloads the
# torrent made for it with `mktorrent -w` from the web seed alone (at most 4
# requests, so 4 connections, at once), three times each, alternating, into
# a fresh folder each time; every download is compared with the source.
# Prints each run's seconds and both medians, and their ratio.
#
# Usage: bench/scripts/webseed.sh BUILD_DIR
# The data is generated once and kept in $HALVORN_BENCH_DATA when set (a
# tmpfs keeps a small disk out of the figure), else in BUILD_DIR/bench-data/.
# Every process it starts has a time limit and is stopped by its pid on exit.
set -euo pipefail

build=${1:?usage: webseed.sh BUILD_DIR}
build=$(cd "$build" && pwd)
fetch="$build/bench/fetch"
runs=3
size=$((512 * 1024 * 1024))
name=webseed-512m.bin

skip() {
  echo "webseed: skipped: $*"
  exit 0
}
command -v lighttpd >/dev/null || [ -x /usr/sbin/lighttpd ] || skip "lighttpd is not installed"
command -v mktorrent >/dev/null || skip "mktorrent is not installed"
command -v curl >/dev/null || skip "curl is not installed"
[ -x "$fetch" ] || { echo "webseed: $fetch is missing (build the fetch target first)" >&2; exit 1; }
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)

data=${HALVORN_BENCH_DATA:-$build/bench-data}
www="$data/www"
work=$(mktemp -d "$data/webseed-runs.XXXXXX" 2>/dev/null || { mkdir -p "$data" && mktemp -d "$data/webseed-runs.XXXXXX"; })
server_pid=
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$www"
if [ ! -e "$www/$name.ready" ]; then
  echo "webseed: generating $name ($size bytes)"
  head -c "$size" /dev/urandom >"$www/$name"
  touch "$www/$name.ready"
fi

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd-error.log"
server.max-keep-alive-requests = 1000
mimetype.assign = ("" => "application/octet-stream")
CONF
timeout 1800 "$lighttpd" -D -f "$work/lighttpd.conf" &
server_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/$name"
mktorrent -d -l 18 -w "$url" -o "$work/t.torrent" "$www/$name" >/dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
curl_times=()
engine_times=()
for run in $(seq 1 "$runs"); do
  rm -rf "$work/curl" "$work/engine"
  mkdir -p "$work/curl"
  start=$(date +%s.%N)
  timeout 600 curl -s -o "$work/curl/$name" "$url"
  end=$(date +%s.%N)
  curl_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  cmp -s "$work/curl/$name" "$www/$name" || { echo "webseed: curl's copy differs" >&2; exit 1; }
  rm -rf "$work/curl"
  line=$(timeout 600 "$fetch" --time-limit 580 "$work/t.torrent" "$work/engine" | awk '$1 == "complete" { print $2 }')
  [ -n "$line" ] || { echo "webseed: the engine did not complete" >&2; exit 1; }
  cmp -s "$work/engine/$name" "$www/$name" || { echo "webseed: the engine's copy differs" >&2; exit 1; }
  curl_times+=("$curl_seconds")
  engine_times+=("$line")
  printf 'webseed: run %d: curl %.3f s, engine %.3f s\n' "$run" "$curl_seconds" "$line"
done
c=$(printf '%s\n' "${curl_times[@]}" | median)
e=$(printf '%s\n' "${engine_times[@]}" | median)
echo "webseed: load: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v c="$c" -v e="$e" 'BEGIN {
  printf "webseed: median: curl %.3f s (%.0f MiB/s), engine %.3f s (%.0f MiB/s); engine speed / curl speed = %.2f\n",
    c, 512 / c, e, 512 / e, c / e }'
