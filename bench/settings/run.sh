#!/usr/bin/env bash
# Runs the settings-window benchmarks in a private desktop session (about
# 20 s): the slider drag at 60 and 500 pointer motions a second, the bare
# preference write as the baseline, the controller's action without drawing,
# and open() to the first drawn frame.
# Usage: bench/settings/run.sh [BUILD_DIR] [extra benchmark arguments]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$top/build/default}"
shift || true
cmake --build "$build" --target velmora_settings_bench >/dev/null
exec "$top/scripts/desktop-session" --no-pulse -- \
  "$build/bench/settings/velmora_settings_bench" --benchmark_counters_tabular=true "$@"
