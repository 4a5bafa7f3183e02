#!/usr/bin/env bash
# Measures the disk library against plain file I/O on one file system, and
# beside a peer's figures where one is measured.
#
#   bench/run.sh [DIR]
#
# Works in a new directory under DIR (default: $TMPDIR or /tmp), removed at
# the end, and builds the release preset first when needed. Each row runs one
# pattern through the library (sorrel replaying a generated replay file
# against a monolithic sparse disk, or corvane cloning a disk), the same
# pattern as the baseline (plain pwrite/pread of the replay on a raw file of
# the same size in the same directory with rawio; `cp --sparse=always` and a
# sync of the copy for clones; zlib's compress2 at level 1 of the same
# grains for compressed writes, with zlibSpeed) and, for some rows, the peer
# (`qemu-img bench` on a new qcow2 image of 64 KiB clusters for sequential
# requests, `qemu-img convert` and a sync of its output for clones; the
# qemu-utils package). Only the requests are timed for sorrel and rawio
# (files are opened and replay files parsed, buffers touched, before the
# clock starts) and only the compression for zlibSpeed; the clone rows time
# the whole command. `sync` runs before every measurement, but the page
# cache cannot be dropped without root: reads may come from it, for every
# side alike.
#
# The library's side runs twice: with the data cache (the default) and
# without it (`sorrel -o cache=0`; corvane has no such option, so the clones
# without it run bench/cloneDisk, which makes the same clones through the
# library with the cache size it is given).
#
# Each measurement runs BENCH_REPEAT times (default 3), the sides taking
# turns (each round starting with another side), and the best time of each
# side counts: other work on the machine only ever slows a run down. BENCH_MIB (span of the disks and raw files,
# default 1024) and BENCH_RANDOM (requests of each random row, default
# 50000) set the main rows; the random rows run again on a disk of
# BENCH_BIG_MIB (default 16384; 0 leaves them out) with BENCH_BIG_RANDOM
# requests (default 30000), so that costs that grow with the disk show.
# BENCH_BIN names a directory whose sorrel and corvane run instead of the
# release build's (to compare two builds).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-${TMPDIR:-/tmp}}
mib=${BENCH_MIB:-1024}
nrandom=${BENCH_RANDOM:-50000}
bigMib=${BENCH_BIG_MIB:-16384}
bigRandom=${BENCH_BIG_RANDOM:-30000}
repeat=${BENCH_REPEAT:-3}
span=$((mib * 1024 * 1024))

bin="$top/build/release"
if [ ! -f "$bin/CMakeCache.txt" ]; then
  (cd "$top" && cmake --preset release >/dev/null)
fi
(cd "$top" && cmake --build --preset release --target sorrel corvane rawio zlibSpeed cloneDisk \
  >/dev/null)
sorrel="${BENCH_BIN:-$bin/apps/sorrel}/sorrel"
corvane="${BENCH_BIN:-$bin/apps/corvane}/corvane"
rawio="$bin/bench/rawio"
zlibSpeed="$bin/bench/zlibSpeed"
cloneDisk="$bin/bench/cloneDisk"
replay="$top/bench/makeReplay.py"
peer=$(command -v qemu-img || true)

work=$(mktemp -d "$base/vdisk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

newDisk() {
  rm -f "$1"
  "$corvane" -q -s "$2Mb" "$1" >/dev/null
}

# Wall-clock milliseconds of a replay: the last of the three numbers that
# `sorrel -Q` and rawio print. ours REPLAY DISK [SORREL OPTIONS]
ours() {
  sync
  local out
  out=$("$sorrel" -Q "${@:3}" "$1" "$2")
  echo "${out##* }"
}

theirs() {
  sync
  local out
  out=$("$rawio" "$@")
  echo "${out##* }"
}

nowMs() {
  echo $(($(date +%s%N) / 1000000))
}

timed() {
  sync
  local start
  start=$(nowMs)
  "$@" >/dev/null
  echo $(($(nowMs) - start))
}

# Milliseconds of a `qemu-img bench` run, from its own report.
peerBench() {
  sync
  "$peer" bench -q -d 1 -t writeback -f qcow2 "$@" >/dev/null 2>&1 || true
  "$peer" bench -d 1 -t writeback -f qcow2 "$@" |
    awk '/Run completed in/ { printf "%d\n", $4 * 1000 }'
}

newPeerImage() {
  rm -f "$1"
  "$peer" create -q -f qcow2 -o cluster_size=65536 "$1" "$2M"
}

# The patterns, one function per side (Ours: the library with its data
# cache, Off: without it, Theirs: the baseline, Peer); a new disk or file
# for each run where the pattern needs one.
off=(-o cache=0)
seqWriteOurs() { newDisk seq.dsk "$mib" && ours seq-write.txt seq.dsk; }
seqWriteOff() { newDisk seq.dsk "$mib" && ours seq-write.txt seq.dsk "${off[@]}"; }
seqWriteTheirs() { theirs -c "$span" seq-write.txt seq.raw; }
seqWritePeer() {
  newPeerImage seq.qcow2 "$mib" && peerBench -w -c $((span / 65536)) -s 65536 -S 65536 seq.qcow2
}
seqReadOurs() { ours seq-read.txt seq.dsk; }
seqReadOff() { ours seq-read.txt seq.dsk "${off[@]}"; }
seqReadTheirs() { theirs seq-read.txt seq.raw; }
seqReadPeer() { peerBench -c $((span / 65536)) -s 65536 -S 65536 seq.qcow2; }
randWriteOurs() { newDisk rand.dsk "$size" && ours "rand-write-$size.txt" rand.dsk; }
randWriteOff() {
  newDisk rand.dsk "$size" && ours "rand-write-$size.txt" rand.dsk "${off[@]}"
}
randWriteTheirs() { theirs -c "$((size * 1048576))" "rand-write-$size.txt" rand.raw; }
randReadOurs() { ours "rand-read-$size.txt" rand.dsk; }
randReadOff() { ours "rand-read-$size.txt" rand.dsk "${off[@]}"; }
randReadTheirs() { theirs "rand-read-$size.txt" rand.raw; }
mixedOurs() { ours "mixed-$size.txt" rand.dsk; }
mixedOff() { ours "mixed-$size.txt" rand.dsk "${off[@]}"; }
mixedTheirs() { theirs "mixed-$size.txt" rand.raw; }
# The baseline of a clone: the copy, then its data on the host's disk.
copyAndSync() {
  cp --sparse=always "$1" "$2" && sync "$2"
}
convertAndSync() {
  "$peer" convert "$@" && sync "${@: -1}"
}
cloneFlatOurs() {
  rm -rf clone.d && mkdir clone.d && timed "$corvane" -q -t monoFlat -C half.dsk clone.d/flat.dsk
}
cloneFlatOff() {
  rm -rf clone.d && mkdir clone.d && timed "$cloneDisk" 0 flat half.dsk clone.d/flat.dsk
}
cloneFlatTheirs() {
  rm -rf clone.d && mkdir clone.d && timed copyAndSync half.raw clone.d/flat.raw
}
cloneFlatPeer() {
  rm -rf clone.d && mkdir clone.d && timed convertAndSync -O raw half.qcow2 clone.d/flat.raw
}
cloneSparseOurs() {
  rm -rf clone.d && mkdir clone.d && timed "$corvane" -q -t monoSparse -C half.dsk clone.d/s.dsk
}
cloneSparseOff() {
  rm -rf clone.d && mkdir clone.d && timed "$cloneDisk" 0 sparse half.dsk clone.d/s.dsk
}
cloneSparseTheirs() { cloneFlatTheirs; }
cloneSparsePeer() {
  rm -rf clone.d && mkdir clone.d &&
    timed convertAndSync -O qcow2 -o cluster_size=65536 half.qcow2 clone.d/s.qcow2
}
compressedOurs() {
  rm -rf clone.d && mkdir clone.d &&
    timed "$corvane" -q -E compress -t monoSparse -C half.dsk clone.d/c.dsk
}
compressedOff() {
  rm -rf clone.d && mkdir clone.d && timed "$cloneDisk" 0 compressed half.dsk clone.d/c.dsk
}
compressedTheirs() {
  local out
  out=$("$zlibSpeed" half.raw 65536)
  echo "${out%% *}"
}

rows=()
# row NAME UNIT AMOUNT PATTERN GOAL: runs PATTERNOurs, PATTERNOff (when the
# pattern has one), PATTERNTheirs and, when it exists and the peer is
# installed, PATTERNPeer in turn, starting with a different one each round
# (a run can find the file system busy with what the run before it left),
# and adds the rate of each side's best run (AMOUNT per second in UNIT), the
# ratios of the cached run over the baseline, over the peer and over the
# uncached run, and the goal of the first.
row() {
  local -A best=([Ours]=999999999 [Off]=999999999 [Theirs]=999999999 [Peer]=999999999)
  local sides=(Ours) i j side ms
  if declare -F "$4Off" >/dev/null; then
    sides+=(Off)
  fi
  sides+=(Theirs)
  if [ -n "$peer" ] && declare -F "$4Peer" >/dev/null; then
    sides+=(Peer)
  fi
  for ((i = 0; i < repeat; i++)); do
    for ((j = 0; j < ${#sides[@]}; j++)); do
      side=${sides[(i + j) % ${#sides[@]}]}
      ms=$("$4$side")
      ((ms < best[$side])) && best[$side]=$ms
    done
  done
  rows+=("$(awk -v n="$1" -v u="$2" -v a="$3" -v o="${best[Ours]}" -v f="${best[Off]}" \
    -v t="${best[Theirs]}" -v p="${best[Peer]}" -v g="$5" 'BEGIN {
    none = 999999999;
    if (o < 1) o = 1; if (f < 1) f = 1; if (t < 1) t = 1; if (p < 1) p = 1;
    ro = a * 1000 / o; rt = a * 1000 / t;
    if (f == none) { off = "-"; onOff = "-" }
    else { rf = a * 1000 / f; off = sprintf("%.0f", rf); onOff = sprintf("%.2f", ro / rf) }
    if (p == none) { peer = "-"; vsPeer = "-" }
    else { rp = a * 1000 / p; peer = sprintf("%.0f", rp); vsPeer = sprintf("%.2f", ro / rp) }
    printf "%-40s %-6s %9.0f %9s %9.0f %9s %6.2f %6s %6s  %s", n, u, ro, off, rt, peer, ro / rt,
      vsPeer, onOff, g
  }')")
}

python3 "$replay" seq write "$span" 65536 >seq-write.txt
python3 "$replay" seq read "$span" 65536 >seq-read.txt
row "64 KiB sequential write, $mib MiB" MiB/s "$mib" seqWrite 0.9
row "64 KiB sequential read, $mib MiB" MiB/s "$mib" seqRead 0.9
rm -f seq.dsk seq.raw seq.qcow2

# randomRows MIB COUNT: the random rows on a disk of MIB MiB.
randomRows() {
  size=$1
  local bytes=$(($1 * 1048576))
  python3 "$replay" rand write "$bytes" 4096 "$2" 1 >"rand-write-$size.txt"
  # Reads and the mixed pattern go to the places written (the same seed).
  python3 "$replay" rand read "$bytes" 4096 "$2" 1 >"rand-read-$size.txt"
  python3 "$replay" mix 70 "$bytes" 4096 "$2" 1 >"mixed-$size.txt"
  row "4 KiB random write, $1 MiB, $2 req" req/s "$2" randWrite 0.7
  row "4 KiB random read, $1 MiB, $2 req" req/s "$2" randRead 0.8
  row "4 KiB random 70 % reads, $1 MiB" req/s "$2" mixed 0.8
  rm -f rand.dsk rand.raw
}
randomRows "$mib" "$nrandom"

# A half-full disk (every other 64 KiB written) and the same data as a raw
# file and as a qcow2 image for the clones.
python3 "$replay" half write "$span" 65536 >half-write.txt
newDisk half.dsk "$mib"
"$sorrel" -Q half-write.txt half.dsk >/dev/null
"$rawio" -c "$span" half-write.txt half.raw >/dev/null
if [ -n "$peer" ]; then
  "$peer" convert -O qcow2 -o cluster_size=65536 half.raw half.qcow2
fi
row "clone of half-full to flat, $mib MiB" MiB/s "$mib" cloneFlat "0.9 of cp, 1.2 of peer"
row "clone of half-full to sparse, $mib MiB" MiB/s "$mib" cloneSparse "1.2 of peer"
row "compressed clone of it vs compress2" MiB/s "$mib" compressed 0.8
rm -rf half.dsk half.raw half.qcow2 clone.d

if ((bigMib > 0)); then
  randomRows "$bigMib" "$bigRandom"
fi

echo "File system: $(df -PT "$work" | awk 'NR == 2 { print $2 " (" $1 ")" }'), in $base"
if [ -z "$peer" ]; then
  echo "No peer column: qemu-img is not installed (apt-get install qemu-utils)."
fi
printf "%-40s %-6s %9s %9s %9s %9s %6s %6s %6s  %s\n" "pattern (best of $repeat)" "unit" \
  "cache on" "off" "baseline" "peer" "/base" "/peer" "on/off" "goal (on/baseline)"
printf '%s\n' "${rows[@]}"
