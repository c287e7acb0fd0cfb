#!/usr/bin/env bash
# Runs the web-view benchmarks in a private desktop session (about 10 s): a
# 30 kB state packet evaluated into a loaded page and a message from the page
# through our web-process extension, against a trivial evaluation's round
# trip, as medians and 95th percentiles.
# Usage: bench/web/run.sh [BUILD_DIR] [extra benchmark arguments]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$top/build/default}"
shift || true
cmake --build "$build" --target velmora_web_view_bench >/dev/null
exec "$top/scripts/desktop-session" --no-pulse -- \
  "$build/bench/web/velmora_web_view_bench" --benchmark_counters_tabular=true "$@"
