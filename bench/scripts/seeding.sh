#!/usr/bin/env bash
# Seeding to many at once on loopback: 16 python3-libtorrent leeches, each on
# its own 127.0.3.x, download a 128 MiB torrent (256 KiB pieces) at the same
# time, once from the engine seeding (fetch --seed on 127.0.3.1) and once from
# a python3-libtorrent seed (127.0.3.2) of the same data, alternating, three
# times each. A round ends when every leech holds every piece; every copy is
# compared byte for byte with the source. Prints each round's wall time (the
# slowest leech) and the seed's CPU seconds over the round, the medians, the
# time ratio (libtorrent's over the engine's: 1 or more means the leeches
# finish as soon from the engine) and the CPU ratio (engine over libtorrent:
# 1 or less means the engine uses no more).
#
# Usage: bench/scripts/seeding.sh BUILD_DIR [RUNS] [LEECHES]
# The data lies in $HALVORN_BENCH_DATA when set (a tmpfs keeps a small disk
# out of the measure), else BUILD_DIR/bench-data; each round holds a copy per
# leech there. Every process it starts has a time limit and is stopped by its
# pid on exit.
set -euo pipefail

build=${1:?usage: seeding.sh BUILD_DIR [RUNS] [LEECHES]}
build=$(cd "$build" && pwd)
runs=${2:-3}
leeches=${3:-16}
[ "$runs" -ge 1 ] && [ "$runs" -le 9 ] || {
  echo "seeding: RUNS is 1 to 9" >&2
  exit 2
}
[ "$leeches" -ge 1 ] && [ "$leeches" -le 200 ] || {
  echo "seeding: LEECHES is 1 to 200" >&2
  exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
bench=seeding
source "$here/lib/common.sh"
python=/usr/bin/python3
helper="$source_dir/tests/support/lt_peer.py"
fetch="$build/bench/fetch"

run_limit=300
name=seeding-128m.bin
size=$((128 * 1024 * 1024))
engine_address=127.0.3.1
lt_address=127.0.3.2

data=${HALVORN_BENCH_DATA:-$build/bench-data}
work="$data/seeding-runs"

needs_libtorrent
[ -x "$fetch" ] || die "$fetch is missing (build the fetch target first)"
make_data "$data" "$name" "$size" seeding "$((leeches * size / 1024))"
rm -rf "$work"
mkdir -p "$work"
torrent="$data/$name.torrent"
seed_limit=$((2 * runs * (run_limit + 30) + 600))

# --- The two seeds ---------------------------------------------------------------------
"$fetch" --seed --listen "$engine_address:0" --time-limit "$seed_limit" "$torrent" "$data" \
  >"$work/engine-seed.out" 2>"$work/engine-seed.err" &
engine_pid=$!
pids+=("$engine_pid")
"$python" "$helper" seed --torrent "$torrent" --data "$data" --listen "$lt_address:0" \
  --encryption plain --time-limit "$seed_limit" >"$work/lt-seed.out" 2>"$work/lt-seed.err" &
lt_pid=$!
pids+=("$lt_pid")
engine_port=$(wait_ready "$work/engine-seed.out" "$engine_pid" 300)
[ -n "$engine_port" ] || die "the engine seed did not get ready: $(cat "$work/engine-seed.out" "$work/engine-seed.err")"
lt_port=$(wait_ready "$work/lt-seed.out" "$lt_pid" 300)
[ -n "$lt_port" ] || die "the libtorrent seed did not get ready: $(cat "$work/lt-seed.out" "$work/lt-seed.err")"
echo "seeding: $((size / 1048576)) MiB, 256 KiB pieces, $leeches python3-libtorrent $("$python" -c 'import libtorrent; print(libtorrent.__version__)') leeches at once; the engine on $engine_address:$engine_port, libtorrent on $lt_address:$lt_port"
echo "seeding: load $(load)"

ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }

# --- The rounds ------------------------------------------------------------------------
results="$work/results.txt"
: >"$results"

round() { # SEED INDEX
  local seed=$1 index=$2 from pid
  case $seed in
  engine) from="$engine_address:$engine_port" pid=$engine_pid ;;
  libtorrent) from="$lt_address:$lt_port" pid=$lt_pid ;;
  esac
  local dir="$work/$seed-$index"
  rm -rf "$dir"
  mkdir -p "$dir"
  local before start
  before=$(cpu_of "$pid")
  start=$(date +%s.%N)
  local leech_pids=()
  for i in $(seq 1 "$leeches"); do
    mkdir -p "$dir/$i"
    timeout -k 5 "$((run_limit + 10))" "$python" "$helper" leech --torrent "$torrent" --data "$dir/$i" \
      --listen "127.0.3.$((10 + i)):0" --peer "$from" --time-limit "$run_limit" \
      >"$dir/$i.log" 2>&1 &
    leech_pids+=($!)
  done
  local failed=0
  for leech in "${leech_pids[@]}"; do
    wait "$leech" || failed=$((failed + 1))
  done
  local wall cpu ok=ok
  wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
  cpu=$(awk -v a="$(cpu_of "$pid")" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
  if [ "$failed" != 0 ]; then
    ok="$failed leeches failed"
  else
    for i in $(seq 1 "$leeches"); do
      cmp -s "$data/$name" "$dir/$i/$name" || ok="data differs"
    done
  fi
  printf '%-10s %-3s %8s %8s  %s\n' "$seed" "$index" "$wall" "$cpu" "$ok"
  echo "$seed $wall $cpu $([ "$ok" = ok ] && echo 1 || echo 0)" >>"$results"
  rm -rf "$dir"
}

printf '%-10s %-3s %8s %8s  %s\n' seed run wall_s seed_cpu_s result
for index in $(seq 1 "$runs"); do
  round engine "$index"
  round libtorrent "$index"
done

ew=$(median "$results" engine 2)
lw=$(median "$results" libtorrent 2)
ec=$(median "$results" engine 3)
lc=$(median "$results" libtorrent 3)
echo "median from the engine: $ew s, seed cpu $ec s; from libtorrent: $lw s, seed cpu $lc s"
echo "time ratio libtorrent/engine: $(ratio "$lw" "$ew") (1 or more: the engine serves as fast); cpu engine/libtorrent: $(ratio "$ec" "$lc")"
echo "seeding: load $(load)"
