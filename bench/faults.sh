#!/usr/bin/env bash
# Runs the fault tests in full: the matrix of injected I/O faults over the
# sparse disk's operations (every N of every request kind, where CI runs a
# sample), and many more kills than CI makes of sorrel and of defragment,
# shrink, grow, clone, combine, repair and chunk invalidation.
#
#   bench/faults.sh [KILLS [MAINT_KILLS]]
#
# KILLS (sorrel) defaults to 200, MAINT_KILLS (of each maintenance
# operation) to 40. Builds the preset "asan" when needed. VDISK_CRASH_SEED
# repeats the kills of an earlier run. Exit status 1 when a test failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kills=${1:-200}
maintKills=${2:-40}

cd "$top"
if [ ! -d build/asan ]; then
  cmake --preset asan >/dev/null
fi
cmake --build --preset asan --target disklib_sparse_test sorrel corvane diskCheckTool killShim >/dev/null

status=0
echo "fault matrix, every N:"
VDISK_FAULT_MATRIX=full build/asan/lib/disklib/disklib_sparse_test \
  --gtest_filter='Operations/SparseFaultMatrixTest.*' --gtest_brief=1 || status=1
echo "sorrel killed $kills times:"
VDISK_CRASH_RUNS=$kills python3 apps/sorrel/sorrelCrash_test.py "$top/build/asan/apps/sorrel/sorrel" \
  "$top/build/asan/lib/disklib/diskCheckTool" || status=1
echo "defragment, shrink, grow, clone, combine, repair and chunk invalidation killed $maintKills times each:"
VDISK_CRASH_RUNS=$maintKills python3 lib/disklib/testing/tools/maintCrash_test.py \
  "$top/build/asan/lib/disklib/diskCheckTool" "$top/build/asan/apps/corvane/corvane" \
  "$top/build/asan/lib/testSupport/libkillShim.so" || status=1
exit $status
