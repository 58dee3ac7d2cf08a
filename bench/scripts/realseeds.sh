#!/usr/bin/env bash
# Download speed from two real seeds that nobody here wrote: transmission-daemon
# on 127.0.0.21 and aria2c on 127.0.0.22 each serve a 256 MiB torrent (256 KiB
# pieces), with DHT, local discovery, peer exchange and uTP off. From each, the
# engine's fetch and a python3-libtorrent leech download it three times,
# alternating, into a fresh folder, each run from an address of its own
# (127.0.0.3x for fetch, 127.0.0.4x for libtorrent: Transmission turns away a
# peer that comes back from the address it just left); every download is
# compared byte for byte with the source. Prints each run's wall time, CPU
# seconds and peak memory, the medians, the speed ratio (libtorrent's median
# time over fetch's: above 1 means the engine is faster), and the requests
# each had outstanding at the seed in its first run, second by second
# (a quarter second at a time from aria2, which is over in a second or two).
#
# Usage: bench/scripts/realseeds.sh BUILD_DIR [RUNS]
# The data lies in $HALVORN_BENCH_DATA when set (a tmpfs keeps a small disk
# out of the measure), else BUILD_DIR/bench-data.
# Every process it starts has a time limit and is stopped by its pid on exit.
set -euo pipefail

build=${1:?usage: realseeds.sh BUILD_DIR [RUNS]}
build=$(cd "$build" && pwd)
runs=${2:-3}
[ "$runs" -ge 1 ] && [ "$runs" -le 9 ] || { echo "realseeds: RUNS is 1 to 9" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
bench=realseeds
source "$here/lib/common.sh"
python=/usr/bin/python3
helper="$source_dir/tests/support/lt_peer.py"
fetch="$build/bench/fetch"

run_limit=180
name=realseeds-256m.bin
size=$((256 * 1024 * 1024))
transmission_address=127.0.0.21
aria2_address=127.0.0.22
fetch_prefix=127.0.0.3 # and the run's number
leech_prefix=127.0.0.4

data=${HALVORN_BENCH_DATA:-$build/bench-data}
work="$data/realseeds-runs"

needs_libtorrent
for program in transmission-daemon aria2c curl; do
  command -v "$program" >/dev/null || skip "$program is not installed (scripts/install-deps.sh installs it)"
done
[ -x "$fetch" ] || die "$fetch is missing (build the fetch target first)"

make_data "$data" "$name" "$size" realseeds "$((size / 1024))"
rm -rf "$work"
mkdir -p "$work"
torrent="$data/$name.torrent"
seed_limit=$((2 * runs * (run_limit + 30) + 300))

# --- transmission-daemon ------------------------------------------------------
# It checks the data when the torrent appears in its watch folder; its RPC
# (on its own address) says when it seeds.
transmission_port=$(free_port "$transmission_address")
transmission_rpc=$(free_port "$transmission_address")
mkdir -p "$work/transmission/config" "$work/transmission/watch"
cat >"$work/transmission/config/settings.json" <<EOF
{
  "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
  "port-forwarding-enabled": false, "peer-port": $transmission_port, "peer-port-random-on-start": false,
  "bind-address-ipv4": "$transmission_address", "bind-address-ipv6": "::1",
  "rpc-enabled": true, "rpc-bind-address": "$transmission_address", "rpc-port": $transmission_rpc,
  "rpc-whitelist-enabled": false, "rpc-host-whitelist-enabled": false, "rpc-authentication-required": false,
  "download-dir": "$data", "incomplete-dir-enabled": false,
  "watch-dir-enabled": true, "watch-dir": "$work/transmission/watch",
  "speed-limit-up-enabled": false, "ratio-limit-enabled": false, "idle-seeding-limit-enabled": false,
  "message-level": 1
}
EOF
cp "$torrent" "$work/transmission/watch/"
timeout "$seed_limit" transmission-daemon -f -g "$work/transmission/config" \
  -e "$work/transmission/log" >"$work/transmission/out" 2>&1 &
pids+=($!)

transmission_status() { # the torrent's status number (6: seeding), or nothing
  local url="http://$transmission_address:$transmission_rpc/transmission/rpc" id
  id=$(curl -s -m 2 -i "$url" | awk -F': ' 'tolower($1) == "x-transmission-session-id" { print $2 }' | tr -d '\r')
  curl -s -m 2 -H "X-Transmission-Session-Id: $id" \
    -d '{"method":"torrent-get","arguments":{"fields":["status","percentDone"]}}' "$url" |
    sed -n 's/.*"status":\([0-9]*\).*/\1/p'
}

# --- aria2c ----------------------------------------------------------------------
# --seed-ratio=0.0 seeds for ever (by default aria2 stops after one upload of
# the torrent); its RPC listens on loopback only.
aria2_port=$(free_port "$aria2_address")
aria2_rpc=$(free_port 127.0.0.1)
timeout "$seed_limit" aria2c --check-integrity=true --bt-seed-unverified=false --seed-ratio=0.0 \
  --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --listen-port="$aria2_port" --interface="$aria2_address" --dir="$data" --file-allocation=none \
  --enable-rpc --rpc-listen-port="$aria2_rpc" --rpc-listen-all=false --console-log-level=warn \
  --summary-interval=0 --bt-max-peers=0 "$torrent" >"$work/aria2.out" 2>&1 &
pids+=($!)

aria2_seeding() {
  curl -s -m 2 -d '{"jsonrpc":"2.0","id":"q","method":"aria2.tellActive","params":[["seeder"]]}' \
    "http://127.0.0.1:$aria2_rpc/jsonrpc" | grep -q '"seeder":"true"'
}

for _ in $(seq 1 240); do
  [ "$(transmission_status)" = 6 ] && aria2_seeding && break
  sleep 0.5
done
[ "$(transmission_status)" = 6 ] || die "transmission-daemon does not seed: $(tail -5 "$work/transmission/log")"
aria2_seeding || die "aria2c does not seed: $(tail -5 "$work/aria2.out")"
echo "realseeds: $((size / 1048576)) MiB, 256 KiB pieces; $(transmission-daemon --version 2>&1 | head -1) on $transmission_address:$transmission_port, aria2 $(aria2c --version | awk 'NR == 1 { print $3 }') on $aria2_address:$aria2_port; python3-libtorrent $("$python" -c 'import libtorrent; print(libtorrent.__version__)')"
echo "realseeds: load $(load)"

# --- The runs ----------------------------------------------------------------------
results="$work/results.txt"
: >"$results"

run_one() { # SEED ADDRESS:PORT CLIENT INDEX
  local seed=$1 from=$2 client=$3 index=$4
  local dir="$work/$seed-$client-$index" stats="$work/$seed-$client-$index.stats"
  local log="$work/$seed-$client-$index.log"
  rm -rf "$dir"
  mkdir -p "$dir"
  case $client in
  fetch)
    measure "$stats" timeout -k 5 "$run_limit" "$fetch" --trace-requests 0.25 --listen "$fetch_prefix$index:0" \
      "$torrent" "$dir" "$from" >"$log" 2>&1
    ;;
  libtorrent)
    measure "$stats" timeout -k 5 "$((run_limit + 10))" "$python" "$helper" leech --trace-requests 0.25 \
      --torrent "$torrent" --data "$dir" --listen "$leech_prefix$index:0" --peer "$from" \
      --time-limit "$run_limit" >"$log" 2>&1
    ;;
  esac
  judge "$stats" "$data/$name" "$dir/$name"
  printf '%-12s %-3s %-10s %8s %8s %10s  %s\n' "$seed" "$index" "$client" "$wall" "$cpu" "$((rss / 1024))" "$ok"
  echo "$seed-$client $wall $cpu $rss $([ "$ok" = ok ] && echo 1 || echo 0)" >>"$results"
  rm -rf "$dir"
}

# trace SEED CLIENT STEP COUNT: the requests outstanding in the first run
# (sampled every quarter second), every STEP seconds, COUNT of them.
trace() {
  awk -v step="$3" -v count="$4" '$1 == "requests" {
    k = int($2 / step + 0.5)
    if (k > last && ($2 - k * step) ^ 2 < 0.02) { printf " %s", $3; last = k; if (++n == count) exit }
  }' "$work/$1-$2-1.log"
}

printf '%-12s %-3s %-10s %8s %8s %10s  %s\n' seed run client wall_s cpu_s maxrss_MiB result
for seed in transmission aria2; do
  case $seed in
  transmission) from="$transmission_address:$transmission_port" ;;
  aria2) from="$aria2_address:$aria2_port" ;;
  esac
  for index in $(seq 1 "$runs"); do
    run_one "$seed" "$from" fetch "$index"
    run_one "$seed" "$from" libtorrent "$index"
  done
done

# --- Summary -------------------------------------------------------------------------
for seed in transmission aria2; do
  f=$(median "$results" "$seed-fetch" 2)
  l=$(median "$results" "$seed-libtorrent" 2)
  echo "$seed: median fetch $f s (cpu $(median "$results" "$seed-fetch" 3) s, $(mib "$(median "$results" "$seed-fetch" 4)") MiB)," \
    "libtorrent $l s (cpu $(median "$results" "$seed-libtorrent" 3) s, $(mib "$(median "$results" "$seed-libtorrent" 4)") MiB)"
  echo "$seed: speed ratio fetch:libtorrent $(ratio "$l" "$f")"
  case $seed in
  transmission) step=1 count=20 ;;
  aria2) step=0.25 count=8 ;; # it is over in a second or two
  esac
  echo "$seed: requests out every $step s from the start, fetch:     $(trace "$seed" fetch $step $count)"
  echo "$seed: requests out every $step s from the start, libtorrent:$(trace "$seed" libtorrent $step $count)"
done
echo "realseeds: load $(load)"
