#!/usr/bin/env python3
"""End-to-end tests of VHD images: images made by another tool that writes
the published format (qemu-img and qemu-io) are cloned by corvane into
monolithic flat disks, which must hold what that tool's own raw conversion
of the image holds. Images this library cannot read are refused.

Usage: corvane_vhd_test.py PATH_TO_CORVANE
Exits 77 (skipped) when qemu-img or qemu-io is missing.
"""

import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from caseRunner import check, run_cases  # noqa: E402

CORVANE = os.path.abspath(sys.argv[1])
SECTOR = 512
BLOCK = 2 * 1024 * 1024
NOT_A_DISK = "DiskLib_Open() failed. The file specified is not a virtual disk (16).\n"


def tool(tmp, *args):
    proc = subprocess.run(list(args), cwd=tmp, capture_output=True, timeout=120)
    check(proc.returncode == 0, "%s failed: %s" % (" ".join(args), proc.stderr.decode()))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_image(tmp, name, subformat, size, writes):
    """A VHD image of `size` bytes with `writes` (pattern byte, offset,
    length) placed by qemu-io."""
    tool(tmp, "qemu-img", "create", "-q", "-f", "vpc", "-o",
         "subformat=%s,force_size=on" % subformat, name, str(size))
    commands = []
    for pattern, offset, length in writes:
        commands += ["-c", "write -P 0x%x %d %d" % (pattern, offset, length)]
    if commands:
        tool(tmp, "qemu-io", "-f", "vpc", *commands, name)


def raw_of(tmp, name):
    tool(tmp, "qemu-img", "convert", "-f", "vpc", "-O", "raw", name, name + ".raw")
    return read(os.path.join(tmp, name + ".raw"))


def clone(tmp, name):
    """Clones `name` into out.dsk as a monolithic flat disk; its data."""
    proc = subprocess.run([CORVANE, "-q", "-C", name, "-t", "monoFlat", "out.dsk"], cwd=tmp,
                          capture_output=True, timeout=120)
    check(proc.returncode == 0, "clone failed (%d): %r" % (proc.returncode, proc.stdout))
    return read(os.path.join(tmp, "out-flat.dsk"))


def clone_is_refused(tmp, name):
    proc = subprocess.run([CORVANE, "-q", "-C", name, "-t", "monoFlat", "out.dsk"], cwd=tmp,
                          capture_output=True, timeout=120)
    check(proc.returncode == 1, "exit status %d" % proc.returncode)
    check(proc.stdout.decode().endswith(NOT_A_DISK), "stdout %r" % proc.stdout)
    check(not os.path.exists(os.path.join(tmp, "out-flat.dsk")), "a clone was made")


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


# --- Cases -------------------------------------------------------------------

def fixed_case(tmp):
    make_image(tmp, "f.vhd", "fixed", 3 * 1024 * 1024,
               [(0x5a, 512, 3072), (0x11, 3 * 1024 * 1024 - 4096, 4096), (0xc3, 1000448, 65536)])
    want = raw_of(tmp, "f.vhd")
    check(len(want) == 3 * 1024 * 1024, "raw size %d" % len(want))
    check(clone(tmp, "f.vhd") == want, "fixed clone differs from the raw conversion")
    text = read(os.path.join(tmp, "out.dsk")).decode()
    check('RW %d FLAT "out-flat.dsk" 0' % (len(want) // SECTOR) in text, "descriptor %r" % text)


def dynamic_case(tmp):
    # Three blocks: data in the first, across the first two, and in the
    # last; the middle of the second block is never written.
    make_image(tmp, "d.vhd", "dynamic", 3 * BLOCK,
               [(0xab, 0, 4096), (0xcd, BLOCK - 4096, 8192), (0xef, 3 * BLOCK - 512, 512)])
    want = raw_of(tmp, "d.vhd")
    check(clone(tmp, "d.vhd") == want, "dynamic clone differs from the raw conversion")


def unwritten_dynamic_case(tmp):
    make_image(tmp, "e.vhd", "dynamic", BLOCK, [])
    check(clone(tmp, "e.vhd") == bytes(BLOCK), "an empty image does not read as zeros")


def cleared_bitmap_bit_case(tmp):
    make_image(tmp, "d.vhd", "dynamic", 2 * BLOCK, [(0x77, 0, 16 * SECTOR)])
    want = bytearray(raw_of(tmp, "d.vhd"))
    path = os.path.join(tmp, "d.vhd")
    image = read(path)
    table = struct.unpack(">Q", image[528:536])[0]
    bitmap_sector = struct.unpack(">I", image[table:table + 4])[0]
    check(bitmap_sector != 0xFFFFFFFF, "block 0 not allocated")
    # Sector 9 of block 0: bit 6 of byte 1 of the bitmap.
    byte = bitmap_sector * SECTOR + 1
    patch(path, byte, bytes([image[byte] & ~0x40 & 0xFF]))
    want[9 * SECTOR:10 * SECTOR] = bytes(SECTOR)
    got = clone(tmp, "d.vhd")
    check(got[9 * SECTOR:10 * SECTOR] == bytes(SECTOR), "a cleared sector reads as data")
    check(got == bytes(want), "the other sectors differ")


def differencing_type_case(tmp):
    make_image(tmp, "f.vhd", "fixed", 1024 * 1024, [(0x5a, 0, 512)])
    path = os.path.join(tmp, "f.vhd")
    patch(path, os.path.getsize(path) - SECTOR + 60, struct.pack(">I", 4))
    clone_is_refused(tmp, "f.vhd")


def short_file_case(tmp):
    with open(os.path.join(tmp, "s.vhd"), "wb") as f:
        f.write(b"conectix" + bytes(503))
    clone_is_refused(tmp, "s.vhd")


def other_block_size_case(tmp):
    make_image(tmp, "d.vhd", "dynamic", 2 * BLOCK, [(0x12, 0, 512)])
    patch(os.path.join(tmp, "d.vhd"), 544, struct.pack(">I", BLOCK // 2))
    clone_is_refused(tmp, "d.vhd")


def table_entry_past_the_end_case(tmp):
    make_image(tmp, "d.vhd", "dynamic", 2 * BLOCK, [(0x12, 0, 512)])
    patch(os.path.join(tmp, "d.vhd"), 1536 + 4, struct.pack(">I", 0x00100000))
    clone_is_refused(tmp, "d.vhd")


CASES = [
    ("FixedImageClonesToItsRawConversion", fixed_case),
    ("DynamicImageClonesToItsRawConversion", dynamic_case),
    ("UnwrittenDynamicImageIsZeros", unwritten_dynamic_case),
    ("ClearedBitmapBitReadsAsZeros", cleared_bitmap_bit_case),
    ("DifferencingImageIsRefused", differencing_type_case),
    ("FileShorterThanAFooterIsRefused", short_file_case),
    ("OtherBlockSizeIsRefused", other_block_size_case),
    ("TableEntryPastTheEndIsRefused", table_entry_past_the_end_case),
]


def main():
    missing = [t for t in ("qemu-img", "qemu-io") if shutil.which(t) is None]
    if missing:
        print("SKIP: %s not found (install qemu-utils)" % ", ".join(missing))
        return 77
    return run_cases(CASES)


if __name__ == "__main__":
    sys.exit(main())
