#!/usr/bin/env bash
# Runs the capsule-window benchmarks in a private desktop session under openbox
# (about 15 s): a cold start to the capsule's first drawn frame against a cold
# start that shows nothing, one second of 60 Hz resizing against the same
# timer with the window at rest, and showing the hidden expanded capsule until
# it is the key window.
# Usage: bench/desktop/run.sh [BUILD_DIR] [extra benchmark arguments]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$top/build/default}"
shift || true
cmake --build "$build" --target velmora_capsule_window_bench >/dev/null
exec "$top/scripts/desktop-session" --no-pulse --wm -- \
  "$build/bench/desktop/velmora_capsule_window_bench" --benchmark_counters_tabular=true "$@"
