#!/usr/bin/env bash
# The torrent list with 1,000 torrents: one refresh of every row on the GUI
# thread, busy (every figure moves) and quiet (nothing moves), target under
# 5 ms; and the list page scrolled offscreen with the software renderer while
# it refreshes, frame times (wall and the GUI thread's processor time: median,
# 95th percentile, worst), target 60 frames per second (under 16.7 ms).
# Usage: bench/scripts/gui-list.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software \
  "$build/bench/halvorn_gui_bench" --benchmark_counters_tabular=true
