#!/usr/bin/env bash
# The main job, on the release build: corvane creates a monolithic sparse
# disk, sorrel replays examples/demo-replay.txt against it, pilkin prints
# its grain directory and first grain table, and corvane clones it into a
# monolithic flat disk, whose data file then holds the replayed bytes.
# Works in a new directory under $TMPDIR (or /tmp), removed at the end.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/release/apps"
work=$(mktemp -d "${TMPDIR:-/tmp}/vdisk-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Shows a command of one of the programs, then runs it.
step() {
  local prog=$1
  shift
  printf '\n$ %s %s\n' "$prog" "$*"
  "$bin/$prog/$prog" "$@"
}

step corvane -s 8Mb demo.dsk
step sorrel "$top/examples/demo-replay.txt" demo.dsk
step pilkin -p -d demo.dsk
# Grain table 0 without its lines of unallocated grains.
step pilkin -p -t 0 demo.dsk |
  awk '!/^ *[0-9]+:/ { print; next } { for (i = 2; i <= NF; i++) if ($i != 0) { print; next } }'
step corvane -t monoFlat -C demo.dsk flat.dsk
printf '\n$ ls -l\n'
ls -l
# Sector 300 was written (bytes 0xFF), sector 200 was not (zeros).
for sector in 200 300; do
  printf '\n$ od -A d -t x1 -j %d -N 16 flat-flat.dsk   # sector %d\n' $((sector * 512)) "$sector"
  od -A d -t x1 -j $((sector * 512)) -N 16 flat-flat.dsk
done
