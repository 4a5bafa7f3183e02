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
# side counts: other work on the machine only ever slows a run down.
# BENCH_MIB (span of the disks and raw files, default 1024) and BENCH_RANDOM
# (requests of each random row, default 50000) set the main rows. Every
# pattern runs again on a large disk, so that costs that grow with the disk
# show; a setting of 0 leaves the rows out: BENCH_BIG_MIB (default 16384)
# with BENCH_BIG_RANDOM requests (default 30000) for the random rows,
# BENCH_BIG_SEQ_MIB (default 16384) for the sequential rows and
# BENCH_BIG_CLONE_MIB (default 16384) for the clone rows. The large
# sequential and clone rows do not fit the disk all sides at once: each
# side runs on its own (BENCH_BIG_REPEAT times, default 1), its files
# deleted as soon as it is measured, and a row whose side needs more free
# space than the file system has is skipped with a line saying so.
# BENCH_BIN names a directory whose sorrel and corvane run instead of the
# release build's (to compare two builds).
set -euo pipefail
shopt -s inherit_errexit  # a failing command inside $(...) fails the run

top=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-${TMPDIR:-/tmp}}
mib=${BENCH_MIB:-1024}
nrandom=${BENCH_RANDOM:-50000}
bigMib=${BENCH_BIG_MIB:-16384}
bigRandom=${BENCH_BIG_RANDOM:-30000}
bigSeqMib=${BENCH_BIG_SEQ_MIB:-16384}
bigCloneMib=${BENCH_BIG_CLONE_MIB:-16384}
repeat=${BENCH_REPEAT:-3}
bigRepeat=${BENCH_BIG_REPEAT:-1}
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

# Milliseconds of a `qemu-img bench` run, from its own report. A run of one
# request first loads the program (and leaves a new image nearly new).
peerBench() {
  sync
  "$peer" bench -q -d 1 -t writeback -f qcow2 "$@" -c 1 >/dev/null 2>&1 || true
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
# The sequential patterns run on $size MiB ($bytes bytes).
seqWriteOurs() { newDisk seq.dsk "$size" && ours "seq-write-$size.txt" seq.dsk; }
seqWriteOff() { newDisk seq.dsk "$size" && ours "seq-write-$size.txt" seq.dsk "${off[@]}"; }
seqWriteTheirs() { theirs -c "$bytes" "seq-write-$size.txt" seq.raw; }
seqWritePeer() {
  newPeerImage seq.qcow2 "$size" && peerBench -w -c $((bytes / 65536)) -s 65536 -S 65536 seq.qcow2
}
seqReadOurs() { ours "seq-read-$size.txt" seq.dsk; }
seqReadOff() { ours "seq-read-$size.txt" seq.dsk "${off[@]}"; }
seqReadTheirs() { theirs "seq-read-$size.txt" seq.raw; }
seqReadPeer() { peerBench -c $((bytes / 65536)) -s 65536 -S 65536 seq.qcow2; }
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
# Clones of flat sources into a flat disk: a half-full one (the same data as
# half.dsk, its empty half holes) and an empty one, against the copy of the
# raw file of the same bytes and the peer's conversion of it.
cloneFlatSource() {
  rm -rf clone.d && mkdir clone.d && timed "$corvane" -q -t monoFlat -C "$1" clone.d/flat.dsk
}
cloneFlatSourceOff() {
  rm -rf clone.d && mkdir clone.d && timed "$cloneDisk" 0 flat "$1" clone.d/flat.dsk
}
cloneHalfFlatOurs() { cloneFlatSource halfflat.dsk; }
cloneHalfFlatOff() { cloneFlatSourceOff halfflat.dsk; }
cloneHalfFlatTheirs() { cloneFlatTheirs; }
cloneHalfFlatPeer() {
  rm -rf clone.d && mkdir clone.d && timed convertAndSync -f raw -O raw half.raw clone.d/flat.raw
}
cloneEmptyFlatOurs() { cloneFlatSource emptyflat.dsk; }
cloneEmptyFlatOff() { cloneFlatSourceOff emptyflat.dsk; }
cloneEmptyFlatTheirs() {
  rm -rf clone.d && mkdir clone.d && timed copyAndSync empty.raw clone.d/flat.raw
}
cloneEmptyFlatPeer() {
  rm -rf clone.d && mkdir clone.d && timed convertAndSync -f raw -O raw empty.raw clone.d/flat.raw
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
skipped=()
none=999999999

# addRow NAME UNIT AMOUNT GOAL OURS OFF THEIRS PEER: adds the rate of each
# side's best milliseconds (AMOUNT per second in UNIT; `-` for a side that
# did not run), the ratios of the cached run over the baseline, over the
# peer and over the uncached run, and the goal of the first.
addRow() {
  rows+=("$(awk -v n="$1" -v u="$2" -v a="$3" -v g="$4" -v o="$5" -v f="$6" -v t="$7" \
    -v p="$8" -v none="$none" 'function rate(ms) { return ms == none ? -1 : a * 1000 / (ms < 1 ? 1 : ms) }
    function show(r) { return r < 0 ? "-" : sprintf(r < 10 ? "%.2f" : "%.0f", r) }
    function ratio(x, y) { return x < 0 || y < 0 ? "-" : sprintf("%.2f", x / y) }
    BEGIN {
    ro = rate(o); rf = rate(f); rt = rate(t); rp = rate(p);
    printf "%-40s %-6s %9s %9s %9s %9s %6s %6s %6s  %s", n, u, show(ro), show(rf), show(rt),
      show(rp), ratio(ro, rt), ratio(ro, rp), ratio(ro, rf), g
  }')")
}

# row NAME UNIT AMOUNT PATTERN GOAL: runs PATTERNOurs, PATTERNOff (when the
# pattern has one), PATTERNTheirs and, when it exists and the peer is
# installed, PATTERNPeer in turn, starting with a different one each round
# (a run can find the file system busy with what the run before it left),
# and adds the row of each side's best run.
row() {
  local -A best=([Ours]=$none [Off]=$none [Theirs]=$none [Peer]=$none)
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
  addRow "$1" "$2" "$3" "$5" "${best[Ours]}" "${best[Off]}" "${best[Theirs]}" "${best[Peer]}"
}

# room MIB WHAT: whether MIB MiB and a margin of 1 GiB are free where the
# bench works; if not, says that WHAT is skipped (now and above the table).
room() {
  local have
  have=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
  if ((have >= $1 + 1024)); then
    return 0
  fi
  skipped+=("Skipped: $2 (needs $(($1 + 1024)) MiB free, $have MiB free).")
  echo "${skipped[-1]}" >&2
  return 1
}

# best KEY COMMAND...: runs COMMAND BENCH_BIG_REPEAT times and keeps its
# least milliseconds in big[KEY].
declare -A big
best() {
  local i ms
  for ((i = 0; i < bigRepeat; i++)); do
    ms=$("${@:2}")
    ((ms < big[$1])) && big[$1]=$ms
  done
  return 0
}

# bigSeqBoth SIDE: the sequential write then read of one side, each time on
# a new disk or file, deleted when measured.
bigSeqBoth() {
  local i w r kw="write$1" kr="read$1"
  for ((i = 0; i < bigRepeat; i++)); do
    w=$("seqWrite$1")
    r=$("seqRead$1")
    rm -f seq.dsk seq.raw seq.qcow2
    ((w < big[$kw])) && big[$kw]=$w
    ((r < big[$kr])) && big[$kr]=$r
  done
  return 0
}

# bigSeqRows MIB: the sequential rows on MIB MiB, one side at a time.
bigSeqRows() {
  size=$1
  bytes=$(($1 * 1048576))
  python3 "$replay" seq write "$bytes" 65536 >"seq-write-$size.txt"
  python3 "$replay" seq read "$bytes" 65536 >"seq-read-$size.txt"
  big=()
  local side
  for side in Ours Off Theirs Peer; do
    big[write$side]=$none
    big[read$side]=$none
    if [ "$side" = Peer ] && [ -z "$peer" ]; then
      continue
    fi
    if room "$size" "the sequential rows' $side side at $size MiB"; then
      bigSeqBoth "$side"
    fi
  done
  addRow "64 KiB sequential write, $size MiB" MiB/s "$size" 0.9 "${big[writeOurs]}" \
    "${big[writeOff]}" "${big[writeTheirs]}" "${big[writePeer]}"
  addRow "64 KiB sequential read, $size MiB" MiB/s "$size" 0.9 "${big[readOurs]}" \
    "${big[readOff]}" "${big[readTheirs]}" "${big[readPeer]}"
}

size=$mib
bytes=$span
python3 "$replay" seq write "$span" 65536 >"seq-write-$size.txt"
python3 "$replay" seq read "$span" 65536 >"seq-read-$size.txt"
row "64 KiB sequential write, $mib MiB" MiB/s "$mib" seqWrite 0.9
row "64 KiB sequential read, $mib MiB" MiB/s "$mib" seqRead 0.9
rm -f seq.dsk seq.raw seq.qcow2

# randomRows MIB COUNT WRITEGOAL: the random rows on a disk of MIB MiB.
randomRows() {
  size=$1
  local bytes=$(($1 * 1048576))
  python3 "$replay" rand write "$bytes" 4096 "$2" 1 >"rand-write-$size.txt"
  # Reads and the mixed pattern go to the places written (the same seed).
  python3 "$replay" rand read "$bytes" 4096 "$2" 1 >"rand-read-$size.txt"
  python3 "$replay" mix 70 "$bytes" 4096 "$2" 1 >"mixed-$size.txt"
  row "4 KiB random write, $1 MiB, $2 req" req/s "$2" randWrite "$3"
  row "4 KiB random read, $1 MiB, $2 req" req/s "$2" randRead 0.8
  row "4 KiB random 70 % reads, $1 MiB" req/s "$2" mixed 0.8
  rm -f rand.dsk rand.raw
}
randomRows "$mib" "$nrandom" 0.7

# A half-full disk (every other 64 KiB written) and the same data as a raw
# file and as a qcow2 image for the clones.
python3 "$replay" half write "$span" 65536 >"half-write-$mib.txt"
newDisk half.dsk "$mib"
"$sorrel" -Q "half-write-$mib.txt" half.dsk >/dev/null
"$rawio" -c "$span" "half-write-$mib.txt" half.raw >/dev/null
if [ -n "$peer" ]; then
  "$peer" convert -O qcow2 -o cluster_size=65536 half.raw half.qcow2
fi
row "clone of half-full to flat, $mib MiB" MiB/s "$mib" cloneFlat "0.9 of cp, 1.2 of peer"
row "clone of half-full to sparse, $mib MiB" MiB/s "$mib" cloneSparse "1.2 of peer"
row "compressed clone vs compress2, $mib MiB" MiB/s "$mib" compressed 0.8
# The flat sources: split flat disks allocated on demand (holes), one with
# the half-full data written by the same replay, one left empty; the empty
# raw file of the same size.
"$corvane" -q -t twoGBFlat -s "${mib}Mb" halfflat.dsk >/dev/null
"$sorrel" -Q "half-write-$mib.txt" halfflat.dsk >/dev/null
"$corvane" -q -t twoGBFlat -s "${mib}Mb" emptyflat.dsk >/dev/null
truncate -s "$span" empty.raw
row "clone of half-full flat to flat, $mib MiB" MiB/s "$mib" cloneHalfFlat "0.9 of cp"
row "clone of empty flat to flat, $mib MiB" MiB/s "$mib" cloneEmptyFlat "0.33 of cp"
rm -rf half.dsk half.raw half.qcow2 halfflat*.dsk emptyflat*.dsk empty.raw clone.d

# bigCloneRows MIB: the clone rows on a half-full disk of MIB MiB. The
# sources and copies of one side at a time are on the disk (at most the
# source and one copy, each half of MIB): first the raw file with the copy
# and compress2 beside it, then the qcow2 image made from it with the
# peer's conversions, then the library's disk with its clones, then the
# flat sources (a half-full and an empty split flat disk) with theirs.
bigCloneRows() {
  local size=$1 bytes=$(($1 * 1048576)) key
  python3 "$replay" half write "$bytes" 65536 >"half-write-$size.txt"
  big=()
  for key in flatOurs flatOff flatTheirs flatPeer sparseOurs sparseOff sparsePeer \
    compressedOurs compressedOff compressedTheirs halfFlatOurs halfFlatOff halfFlatPeer \
    emptyFlatOurs emptyFlatOff emptyFlatTheirs emptyFlatPeer; do
    big[$key]=$none
  done
  if room "$size" "the clone rows' baseline at $size MiB"; then
    "$rawio" -c "$bytes" "half-write-$size.txt" half.raw >/dev/null
    best flatTheirs cloneFlatTheirs
    rm -rf clone.d
    best compressedTheirs compressedTheirs
    truncate -s "$bytes" empty.raw
    best emptyFlatTheirs cloneEmptyFlatTheirs
    rm -rf clone.d
    if [ -n "$peer" ]; then
      best emptyFlatPeer cloneEmptyFlatPeer
      rm -rf clone.d
      best halfFlatPeer cloneHalfFlatPeer
      rm -rf clone.d
      "$peer" convert -O qcow2 -o cluster_size=65536 half.raw half.qcow2
      rm -f half.raw
      best flatPeer cloneFlatPeer
      rm -rf clone.d
      best sparsePeer cloneSparsePeer
      rm -rf clone.d half.qcow2
    fi
    rm -f half.raw empty.raw
  fi
  if room "$size" "the clone rows' library side at $size MiB"; then
    newDisk half.dsk "$size"
    "$sorrel" -Q "half-write-$size.txt" half.dsk >/dev/null
    best flatOurs cloneFlatOurs
    rm -rf clone.d
    best flatOff cloneFlatOff
    rm -rf clone.d
    best sparseOurs cloneSparseOurs
    rm -rf clone.d
    best sparseOff cloneSparseOff
    rm -rf clone.d
    best compressedOurs compressedOurs
    rm -rf clone.d
    best compressedOff compressedOff
    rm -rf clone.d half.dsk
  fi
  if room "$size" "the flat-source clone rows' library side at $size MiB"; then
    "$corvane" -q -t twoGBFlat -s "${size}Mb" halfflat.dsk >/dev/null
    "$sorrel" -Q "half-write-$size.txt" halfflat.dsk >/dev/null
    best halfFlatOurs cloneHalfFlatOurs
    rm -rf clone.d
    best halfFlatOff cloneHalfFlatOff
    rm -rf clone.d halfflat*.dsk
    "$corvane" -q -t twoGBFlat -s "${size}Mb" emptyflat.dsk >/dev/null
    best emptyFlatOurs cloneEmptyFlatOurs
    rm -rf clone.d
    best emptyFlatOff cloneEmptyFlatOff
    rm -rf clone.d emptyflat*.dsk
  fi
  addRow "clone of half-full to flat, $size MiB" MiB/s "$size" "0.9 of cp, 1.2 of peer" \
    "${big[flatOurs]}" "${big[flatOff]}" "${big[flatTheirs]}" "${big[flatPeer]}"
  addRow "clone of half-full to sparse, $size MiB" MiB/s "$size" "1.2 of peer" \
    "${big[sparseOurs]}" "${big[sparseOff]}" "${big[flatTheirs]}" "${big[sparsePeer]}"
  addRow "compressed clone vs compress2, $size MiB" MiB/s "$size" 0.8 "${big[compressedOurs]}" \
    "${big[compressedOff]}" "${big[compressedTheirs]}" "$none"
  addRow "clone of half-full flat to flat, $size MiB" MiB/s "$size" "0.9 of cp" \
    "${big[halfFlatOurs]}" "${big[halfFlatOff]}" "${big[flatTheirs]}" "${big[halfFlatPeer]}"
  addRow "clone of empty flat to flat, $size MiB" MiB/s "$size" "0.33 of cp" \
    "${big[emptyFlatOurs]}" "${big[emptyFlatOff]}" "${big[emptyFlatTheirs]}" "${big[emptyFlatPeer]}"
}

# The create of an empty sparse disk of the largest size (2047 GiB): the
# library's monolithic sparse disk, a plain file of that size (truncate) as
# the baseline, and the peer's qcow2 image.
createOurs() { rm -f create.vd && timed "$corvane" -q -t monoSparse -s 2047Gb create.vd; }
createTheirs() { rm -f create.raw && timed truncate -s 2047G create.raw; }
createPeer() { rm -f create.qcow2 && timed "$peer" create -q -f qcow2 create.qcow2 2047G; }
row "create of an empty 2047 GiB sparse disk" disk/s 1 create "5 (0.2 s)"
rm -f create.vd create.raw create.qcow2

if ((bigMib > 0)); then
  # Nearly every write of the larger disk takes a new grain.
  randomRows "$bigMib" "$bigRandom" 0.5
fi
if ((bigSeqMib > 0)); then
  bigSeqRows "$bigSeqMib"
fi
if ((bigCloneMib > 0)); then
  bigCloneRows "$bigCloneMib"
fi

echo "File system: $(df -PT "$work" | awk 'NR == 2 { print $2 " (" $1 ")" }'), in $base"
if [ -z "$peer" ]; then
  echo "No peer column: qemu-img is not installed (apt-get install qemu-utils)."
fi
if ((${#skipped[@]} > 0)); then
  printf '%s\n' "${skipped[@]}"
fi
if ((bigSeqMib > 0 || bigCloneMib > 0)); then
  echo "The large sequential and clone rows: best of $bigRepeat, one side at a time."
fi
printf "%-40s %-6s %9s %9s %9s %9s %6s %6s %6s  %s\n" "pattern (best of $repeat)" "unit" \
  "cache on" "off" "baseline" "peer" "/base" "/peer" "on/off" "goal (on/baseline)"
printf '%s\n' "${rows[@]}"
