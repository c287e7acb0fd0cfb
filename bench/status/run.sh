#!/usr/bin/env bash
# Runs the status-menu benchmarks in a private desktop session (a few
# seconds): updateMenu when every dynamic item changes against one that
# changes nothing, and a dbusmenu click on "Hide Capsule" to the hide
# (median of 20) against a plain layout read over the same bus.
# Usage: bench/status/run.sh [BUILD_DIR] [extra benchmark arguments]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$top/build/default}"
shift || true
cmake --build "$build" --target velmora_status_menu_bench >/dev/null
exec "$top/scripts/desktop-session" --no-pulse -- \
  "$build/bench/status/velmora_status_menu_bench" --benchmark_counters_tabular=true "$@"
