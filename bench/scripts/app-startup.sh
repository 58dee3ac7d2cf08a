#!/usr/bin/env bash
# The desktop app's start: from process start (main) to its first frame,
# offscreen with the software renderer, on an empty data folder; five runs.
# Usage: bench/scripts/app-startup.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
work=$(mktemp -d /tmp/halvorn-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software HALVORN_DATA_DIR="$work/data" HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/run" HALVORN_REPORT_STARTUP=1 HALVORN_OFFLINE=1 HALVORN_LISTEN_ADDRESS=127.0.0.91 \
    timeout -s TERM 3 "$build/app/halvorn" 2>&1 | grep "first frame" | sed "s/^/run $i: /" || true
done
