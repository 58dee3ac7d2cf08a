# Shared by the end-to-end benchmark scripts (sourced, not run; each sets
# $bench to its name first): measuring a command and judging its run, medians,
# the benchmark data, waiting for a peer's "ready PORT" line, and stopping
# every process the script started when it exits.

# measure OUT CMD...: runs CMD and writes "wall user sys maxrss_kib exit" to OUT.
measure() {
  local out=$1
  shift
  local code=0
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%e %U %S %M' -o "$out.time" "$@" || code=$?
    # GNU time puts a "Command exited with non-zero status" line first on failure.
    echo "$(tail -n 1 "$out.time") $code" >"$out"
  else
    /usr/bin/python3 - "$out" "$@" <<'PYTHON'
import resource, subprocess, sys, time
out, command = sys.argv[1], sys.argv[2:]
start = time.monotonic()
code = subprocess.call(command)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(out, "w") as f:
    f.write(f"{wall:.2f} {usage.ru_utime:.2f} {usage.ru_stime:.2f} {usage.ru_maxrss} {code}\n")
PYTHON
  fi
}

# median FILE KEY COLUMN: the median of COLUMN over the lines of FILE whose
# first field is KEY and whose last field is 1 (a good run), or "none".
median() {
  awk -v key="$2" -v column="$3" '$1 == key && $NF == 1 { print $column }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "none"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B to two places, or "-" when either is missing.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "none" || b == "none" || b <= 0) print "-"; else printf "%.2f\n", a / b }'
}

# wait_ready FILE PID SECONDS: the PORT of the first "ready PORT" line of
# FILE, once the process PID writes it; empty when it exits or time runs out.
wait_ready() {
  local file=$1 pid=$2 limit=$3 port=
  for _ in $(seq 1 $((limit * 4))); do
    port=$(awk '$1 == "ready" { print $2; exit }' "$file" 2>/dev/null)
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  echo "$port"
}

# free_port ADDRESS: a TCP port free on ADDRESS now.
free_port() {
  /usr/bin/python3 -c 'import socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
print(s.getsockname()[1])' "$1"
}

# die TEXT, skip TEXT: stop, naming the script ($bench must be set).
die() {
  echo "$bench: $*" >&2
  exit 1
}
skip() {
  echo "$bench: skipped: $*"
  exit 0
}

# Every process a script starts goes into pids; on exit each is stopped by
# its pid and $work (when set) is removed.
pids=()
stop_started() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ -z "${work:-}" ] || rm -rf "$work"
}
trap stop_started EXIT
trap 'exit 130' INT TERM

# judge STATS SOURCE COPY: reads what measure wrote to STATS and sets wall,
# cpu (user + sys), rss (KiB) and ok ("ok", "exit N" or "data differs").
judge() {
  local user sys code
  read -r wall user sys rss code <"$1"
  ok=ok
  if [ "$code" != 0 ]; then
    ok="exit $code"
  elif ! cmp -s "$2" "$3"; then
    ok="data differs"
  fi
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}

# make_data DATA NAME SIZE SEED: the deterministic NAME of SIZE bytes
# (256 KiB pieces) and NAME.torrent under DATA, made once; first checks that
# DATA has room for it and NEED_KIB more.
make_data() {
  local data=$1 name=$2 size=$3 seed=$4 need_kib=${5:-0}
  mkdir -p "$data"
  local cached=1
  [ -e "$data/$name.ready" ] && [ -e "$data/$name.torrent" ] && [ -e "$data/$name" ] || cached=0
  local free_kib
  free_kib=$(df -Pk "$data" | awk 'NR == 2 { print $4 }')
  [ "$free_kib" -gt $(((1 - cached) * size / 1024 + need_kib + 65536)) ] ||
    die "not enough free space under $data (HALVORN_BENCH_DATA may name a tmpfs)"
  if [ "$cached" = 0 ]; then
    echo "$bench: generating $name ($size bytes) under $data"
    rm -f "$data/$name.ready"
    timeout 900 /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../../../tests/support/lt_peer.py" make \
      --dir "$data" --name "$name" --piece-size 262144 --file "$size" --seed "$seed" >/dev/null
    touch "$data/$name.ready"
  fi
}

# needs_libtorrent: skips the benchmark without python3-libtorrent.
needs_libtorrent() {
  /usr/bin/python3 -c 'import libtorrent' 2>/dev/null || skip "python3-libtorrent is not installed for /usr/bin/python3"
}

# load: the machine's load averages, for the record.
load() { uptime | sed 's/.*load average: //'; }

# mib KIB: KiB as whole MiB, "-" for "none".
mib() { awk -v k="$1" 'BEGIN { if (k == "none") print "-"; else printf "%d", k / 1024 }'; }
