#!/bin/sh
# One briefing of 200 unread messages against the Gmail emulator with 100 ms per call and
# Gmail's per-user quota enforced; prints the wall time beside the quota-bound minimum.
# Usage: bench/briefing/run.sh [BUILD_DIR] [MESSAGES] [LATENCY_MS] [ACCOUNTS]
set -eu
build=${1:-build/release}
program="$build/bench/briefing_wall_time"
if [ ! -x "$program" ]; then
  echo "missing $program: build it with -DNIMBAL_BUILD_BENCH=ON (target briefing_wall_time)" >&2
  exit 1
fi
# The run's own log lines go to standard error; the figures to standard output.
"$program" "${2:-200}" "${3:-100}" "${4:-1}" 2>/dev/null
