#!/usr/bin/env bash
# Runs the preference benchmarks: the 1000-update slider burst at 60 and at
# 1000 updates a second (about 18 s in all) and the per-call loops.
# Usage: bench/preferences/run.sh [BUILD_DIR] [extra benchmark arguments]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$top/build/default}"
shift || true
cmake --build "$build" --target velmora_preferences_bench >/dev/null
exec "$build/bench/preferences/velmora_preferences_bench" "$@"
