#!/usr/bin/env bash
# The torrent list with 1,000 torrents: one refresh of every row on the GUI
# thread (the target is under 5 ms).
# Usage: bench/scripts/gui-list.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
QT_QPA_PLATFORM=offscreen "$build/bench/halvorn_gui_bench" --benchmark_counters_tabular=true
