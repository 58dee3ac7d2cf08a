#!/usr/bin/env bash
# The app shell with 1,000 saved torrents: restore, save, idle memory and CPU.
# Targets: restore under 1 s with no hash check, a full save under 200 ms that
# never holds the engine loop 10 ms at a time, idle under 150 MiB and 1% of a core.
# The saved torrents go under $HALVORN_BENCH_DATA when set, else /tmp.
set -euo pipefail
build=${1:-build/release}
"$build/bench/shell-scale" 1000 10
