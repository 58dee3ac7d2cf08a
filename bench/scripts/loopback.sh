#!/usr/bin/env bash
# End-to-end download speed on loopback, side by side with the reference
# client: a python3-libtorrent seed on 127.0.0.2 serves a 1 GiB torrent
# (256 KiB pieces) and the engine's fetch driver and a python3-libtorrent
# leech on 127.0.0.3 each download it three times, alternating, into a fresh
# folder each time. Every download is compared byte for byte with the source.
# Prints each run's wall time, CPU seconds (user + sys) and peak resident
# memory, then both medians and their ratio. Then the other direction: the
# engine seeds the same data on 127.0.0.4 (fetch --seed) and the libtorrent
# leech downloads from it three times; its median is compared with the
# leech's runs from the libtorrent seed, and the engine seed's CPU is shown.
#
# Usage: bench/scripts/loopback.sh BUILD_DIR
# The data and the .torrent are generated once and kept in $HALVORN_BENCH_DATA
# when set (a tmpfs keeps a small disk out of the measure), else BUILD_DIR/bench-data/.
# Every process it starts has a time limit and is stopped by its pid on exit.
set -euo pipefail

build=${1:?usage: loopback.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
python=/usr/bin/python3 # python3-libtorrent is a module of Debian's interpreter only
helper="$source_dir/tests/support/lt_peer.py"
fetch="$build/bench/fetch"

runs=3
run_limit=300 # seconds per download
name=loopback-1g.bin
size=$((1024 * 1024 * 1024))
piece_size=$((256 * 1024))
seed_address=127.0.0.2
leech_address=127.0.0.3

data=${HALVORN_BENCH_DATA:-$build/bench-data}
work="$data/runs"

die() {
  echo "loopback: $*" >&2
  exit 1
}

skip() {
  echo "loopback: skipped: $*"
  exit 0
}

[ -x "$python" ] || skip "$python is missing"
"$python" -c 'import libtorrent' 2>/dev/null || skip "python3-libtorrent is not installed for $python"
[ -x "$fetch" ] || die "$fetch is missing (build the fetch target first)"
command -v timeout >/dev/null || die "timeout (coreutils) is missing"

seed_pid=
engine_seed_pid=
cleanup() {
  for pid in $seed_pid $engine_seed_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$data"
cached=1
[ -e "$data/$name.ready" ] && [ -e "$data/$name.torrent" ] && [ -e "$data/$name" ] || cached=0

# Room for one download at a time beside the source (and for the source itself).
free_kib=$(df -Pk "$data" | awk 'NR == 2 { print $4 }')
need_kib=$(((2 - cached) * size / 1024 + 65536))
[ "$free_kib" -gt "$need_kib" ] || die "not enough free space under $data ($need_kib KiB needed)"

# --- The torrent, once ---------------------------------------------------------
if [ "$cached" = 0 ]; then
  echo "loopback: generating $name ($size bytes) under $data"
  rm -f "$data/$name.ready"
  timeout 900 "$python" "$helper" make --dir "$data" --name "$name" --piece-size "$piece_size" \
    --file "$size" --seed loopback >/dev/null
  touch "$data/$name.ready"
fi
torrent="$data/$name.torrent"

# --- Measuring -------------------------------------------------------------------
# measure OUT CMD... (from lib/common.sh) writes "wall user sys maxrss_kib exit" to OUT.
bench=loopback
source "$here/lib/common.sh"
trap cleanup EXIT

# --- The seed --------------------------------------------------------------------
seed_out="$data/seed.out"
seed_limit=$((2 * runs * (run_limit + 30) + 300))
"$python" "$helper" seed --torrent "$torrent" --data "$data" --listen "$seed_address:0" \
  --encryption plain --time-limit "$seed_limit" >"$seed_out" 2>"$data/seed.err" &
seed_pid=$!
port=
for _ in $(seq 1 600); do # a checked seed: 1 GiB is hashed before "ready"
  port=$(awk '$1 == "ready" { print $2; exit }' "$seed_out")
  [ -n "$port" ] && break
  kill -0 "$seed_pid" 2>/dev/null || die "the seed exited: $(cat "$seed_out" "$data/seed.err")"
  sleep 0.5
done
[ -n "$port" ] || die "the seed did not get ready"
lt_version=$("$python" -c 'import libtorrent; print(libtorrent.__version__)')
echo "loopback: $((size / 1024 / 1024)) MiB, $((piece_size / 1024)) KiB pieces; python3-libtorrent $lt_version seeding on $seed_address:$port"

# --- The runs --------------------------------------------------------------------
results="$data/results.txt"
: >"$results"

run_one() { # CLIENT INDEX
  local client=$1 index=$2
  local dir="$work/$client-$index"
  local stats="$work/$client-$index.stats"
  rm -rf "$dir"
  mkdir -p "$dir"
  case $client in
  fetch)
    measure "$stats" timeout -k 5 "$run_limit" "$fetch" "$torrent" "$dir" "$seed_address:$port" \
      >"$work/$client-$index.log" 2>&1
    ;;
  libtorrent | upload)
    local from="$seed_address:$port"
    [ "$client" = upload ] && from="$engine_seed_address:$engine_port"
    measure "$stats" timeout -k 5 "$((run_limit + 10))" "$python" "$helper" leech --torrent "$torrent" \
      --data "$dir" --listen "$leech_address:0" --peer "$from" --time-limit "$run_limit" \
      >"$work/$client-$index.log" 2>&1
    ;;
  esac
  local wall user sys rss code ok=ok
  read -r wall user sys rss code <"$stats"
  if [ "$code" != 0 ]; then
    ok="exit $code"
  elif ! cmp -s "$data/$name" "$dir/$name"; then
    ok="data differs"
  fi
  local cpu
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  printf '%-3s %-10s %8s %8s %10s  %s\n' "$index" "$client" "$wall" "$cpu" "$((rss / 1024))" "$ok"
  echo "$client $wall $cpu $rss $([ "$ok" = ok ] && echo 1 || echo 0)" >>"$results"
  rm -rf "$dir"
}

printf '%-3s %-10s %8s %8s %10s  %s\n' run client wall_s cpu_s maxrss_MiB result
for index in $(seq 1 "$runs"); do
  run_one fetch "$index"
  run_one libtorrent "$index"
done

# --- Summary ---------------------------------------------------------------------
median() { # CLIENT: median wall time of the good runs, or "none"
  awk -v client="$1" '$1 == client && $5 == 1 { print $2 }' "$results" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "none"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
fetch_median=$(median fetch)
lt_median=$(median libtorrent)
rate() { awk -v s="$1" -v b="$size" 'BEGIN { if (s == "none" || s <= 0) print "-"; else printf "%.1f", b / 1048576 / s }'; }
echo "median fetch: $fetch_median s ($(rate "$fetch_median") MiB/s)"
echo "median libtorrent: $lt_median s ($(rate "$lt_median") MiB/s)"
if [ "$fetch_median" != none ] && [ "$lt_median" != none ]; then
  awk -v f="$fetch_median" -v l="$lt_median" 'BEGIN { printf "ratio fetch/libtorrent: %.2f\n", f / l }'
else
  echo "ratio fetch/libtorrent: - (a client had no good run)"
fi

# --- The other direction ------------------------------------------------------------
# The engine seeds what the libtorrent seed serves (its own check first), and
# the libtorrent leech downloads from it.
engine_seed_address=127.0.0.4
engine_seed_out="$work/engine-seed.out"
mkdir -p "$work"
"$fetch" --seed --listen "$engine_seed_address:0" --time-limit "$((runs * (run_limit + 30) + 300))" \
  "$torrent" "$data" >"$engine_seed_out" 2>"$work/engine-seed.err" &
engine_seed_pid=$!
engine_port=
for _ in $(seq 1 600); do
  engine_port=$(awk '$1 == "ready" { print $2; exit }' "$engine_seed_out")
  [ -n "$engine_port" ] && break
  kill -0 "$engine_seed_pid" 2>/dev/null || die "the engine seed exited: $(cat "$engine_seed_out" "$work/engine-seed.err")"
  sleep 0.5
done
[ -n "$engine_port" ] || die "the engine seed did not get ready"
ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
cpu_before=$(cpu_of "$engine_seed_pid")
for index in $(seq 1 "$runs"); do
  run_one upload "$index"
done
cpu_after=$(cpu_of "$engine_seed_pid")
up_median=$(median upload)
echo "median libtorrent from the engine seed: $up_median s ($(rate "$up_median") MiB/s)"
if [ "$up_median" != none ] && [ "$lt_median" != none ]; then
  awk -v u="$up_median" -v l="$lt_median" 'BEGIN { printf "ratio engine seed/libtorrent seed: %.2f\n", u / l }'
fi
awk -v a="$cpu_after" -v b="$cpu_before" -v n="$runs" \
  'BEGIN { printf "engine seed CPU: %.2f s per upload\n", (a - b) / n }'
