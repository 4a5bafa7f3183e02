#!/usr/bin/env bash
# Makes the seed files of fuzz/corpus/ from valid files: disks made by
# corvane and written by sorrel, VHD images made by qemu-img, partition
# tables written by sfdisk (the BSD label by hand), texts, and crypto texts
# made by fuzz/makeCryptoSeeds (built with the preset "fuzz"). Run from the
# repository's top after building the asan (or release) preset:
#
#   fuzz/makeCorpus.sh [build directory]   (default build/asan)
#
# The seeds are committed; run this only to make them anew.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/asan}" && pwd)
corvane=$build/apps/corvane/corvane
sorrel=$build/apps/sorrel/sorrel
out=$top/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

rm -rf "$out"
mkdir -p "$out"/{sparse,descriptor,vhd,partition,dictionary,replay}

# Replay files: writes into three grains, reads, comments, vectors.
cat >"$out/replay/writes.txt" <<'TXT'
# three writes and two reads
TRACE: write s: 0 n: 16 : 1
TRACE: vlen: 8192
TRACE: write s: 100 n: 8 : 2
TRACE: vlen: 1024
TRACE: vlen: 3072
TRACE: write s: 1500 n: 1 : 1
TRACE: vlen: 512
TRACE: read s: 0 n: 16 : 1
TRACE: vlen: 8192
TRACE: READ s: 96 n: 4 : 4
TRACE: vlen: 512
TRACE: vlen: 512
TRACE: vlen: 512
TRACE: vlen: 512
TXT
cp "$top/examples/sorrel-replay.txt" "$out/replay/example.txt"

# Sparse extents: current format (grain 16), compressed, legacy, and the
# extent of a split disk; each written by sorrel first.
"$corvane" -Q -s 2048 -g 16 mono.vd
"$corvane" -Q -s 2048 -g 16 -E compress:deflate comp.vd
"$corvane" -Q -s 2048 -t 4 legacy.vd
"$corvane" -Q -s 2048 -g 16 -t 1 split.vd
for d in mono comp legacy split; do
  "$sorrel" -Q "$out/replay/writes.txt" $d.vd >/dev/null
done
cp mono.vd "$out/sparse/current.vd"
cp comp.vd "$out/sparse/compressed.vd"
cp legacy.vd "$out/sparse/legacy.vd"
cp split-s001.vd "$out/sparse/extentOnly.vd"

# Descriptors over the files that the descriptor target makes (flat.img,
# sparse.img, parent.vd), and legacy text forms.
cat >"$out/descriptor/flat.vd" <<'TXT'
# Disk DescriptorFile
version=1
CID=fffffffe
parentCID=ffffffff
createType="monolithicFlat"

# Extent description
RW 32 FLAT "flat.img" 0
RW 32 FLAT "flat.img" 32
RDONLY 16 ZERO

# The Disk Data Base
#DDB

ddb.virtualHWVersion = "4"
ddb.geometry.cylinders = "1"
ddb.geometry.heads = "16"
ddb.geometry.sectors = "63"
ddb.adapterType = "ide"
TXT
cat >"$out/descriptor/sparse.vd" <<'TXT'
# Disk DescriptorFile
version=1
CID=12345678
parentCID=ffffffff
createType="twoGbMaxExtentSparse"

# Extent description
RW 4096 SPARSE "sparse.img"

#DDB

ddb.adapterType = "lsilogic"
ddb.uuid = "60 00 c2 9a 1b 2c 3d 4e-5f 60 71 82 93 a4 b5 c6"
TXT
cat >"$out/descriptor/child.vd" <<'TXT'
# Disk DescriptorFile
version=1
CID=00000001
parentCID=0000002a
createType="twoGbMaxExtentSparse"
parentFileNameHint="parent.vd"

# Extent description
RW 64 SPARSE "sparse.img"

#DDB

ddb.adapterType = "buslogic"
TXT
printf '#vm|VERSION 3\nDRIVETYPE ide\nCYLINDERS 1\nHEADS 16\nSECTORS 63\nACCESS "flat.img" 0 64\n' \
  >"$out/descriptor/legacyPlain.vd"
printf 'DEVICE flat.img\nACCESS 0 64\n' >"$out/descriptor/legacyRaw.vd"
cp split.vd "$out/descriptor/split.vd"
# An extent line that ends after its kind (once read through a null name).
cat >"$out/descriptor/extentWithoutName.vd" <<'TXT'
# Disk DescriptorFile
version=1
CID=12345678
parentCID=ffffffff
createType="twoGbMaxExtentSparse"

# Extent description
RW 4096 SPARSE

#DDB

ddb.adapterType = "lsilogic"
TXT

# VHD images: dynamic (empty) and fixed.
qemu-img create -q -f vpc -o subformat=dynamic dynamic.vhd 4M
qemu-img create -q -f vpc -o subformat=fixed fixed.vhd 64K
cp dynamic.vhd fixed.vhd "$out/vhd/"

# Partition tables: primaries, an extended partition with two logical
# ones, and a BSD slice whose label (sector 17) holds three partitions.
truncate -s 12K parts.img
printf 'label: dos\nunit: sectors\nstart=1, size=3, type=83\nstart=4, size=12, type=5\nstart=16, size=8, type=a5\nstart=6, size=2, type=83\nstart=10, size=3, type=7\n' |
  sfdisk -q parts.img
python3 - parts.img <<'PY'
import struct, sys
path = sys.argv[1]
label = bytearray(512)
struct.pack_into('<I', label, 0, 0x82564557)
struct.pack_into('<I', label, 132, 0x82564557)
struct.pack_into('<HHII', label, 136, 0, 3, 8192, 8192)
for i, (size, start, fstype) in enumerate([(2, 18, 7), (2, 20, 1), (8, 16, 0)]):
    struct.pack_into('<IIIBBH', label, 148 + 16 * i, size, start, 0, fstype, 0, 0)
with open(path, 'r+b') as f:
    f.seek(17 * 512)
    f.write(label)
PY
cp parts.img "$out/partition/mbrExtendedBsd.img"
truncate -s 2K primaries.img
printf 'label: dos\nunit: sectors\nstart=1, size=1, type=7, bootable\nstart=2, size=1, type=b\nstart=3, size=1, type=82\n' |
  sfdisk -q primaries.img
cp primaries.img "$out/partition/primaries.img"

# Configuration dictionaries.
cat >"$out/dictionary/settings" <<'TXT'
# settings
libdir = "/Library/Application Support/Tarnex Pellix"
msg.autoAnswer = "TRUE"
answer.msg.id = "Retry"
numbers = 42
quoted = "a \"b\" |22c|7C"
TXT
printf 'a=1\r\nb = "two"\n\n   # note\nc="x|0Ay"\n' >"$out/dictionary/crlf"
# Crypto dictionaries, key texts, key locators, key caches, key safes, user
# rings and encrypted dictionaries, for the fuzz support's fixed key and
# passphrase.
(cd "$top" && { [ -d build/fuzz ] || cmake --preset fuzz >/dev/null; } &&
  cmake --build --preset fuzz --target makeCryptoSeeds >/dev/null)
"$top/build/fuzz/fuzz/makeCryptoSeeds" "$out"
echo "seeds written to $out"
