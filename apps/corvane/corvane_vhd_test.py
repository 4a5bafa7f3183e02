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


def put_checksum(path, offset, size, field):
    """Stores the format's checksum of the `size`-byte structure at `offset`
    (the ones' complement of the sum of its bytes, its 4-byte field at
    `field` taken as zero)."""
    with open(path, "r+b") as f:
        f.seek(offset)
        data = bytearray(f.read(size))
        data[field:field + 4] = bytes(4)
        f.seek(offset + field)
        f.write(struct.pack(">I", ~sum(data) & 0xFFFFFFFF))


def block_entries(path):
    image = read(path)
    table = struct.unpack(">Q", image[528:536])[0]
    count = struct.unpack(">I", image[540:544])[0]
    return table, list(struct.unpack(">%dI" % count, image[table:table + 4 * count]))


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


def guest_text_is_no_descriptor_case(tmp):
    # The guest's disk holds a descriptor naming a host file, then comment
    # lines up to a last one that the footer ends without a line end: the
    # whole file reads as text. The image is still read as a VHD image, the
    # text as its data.
    secret = os.path.join(tmp, "secret-flat.vd")
    with open(secret, "wb") as f:
        f.write(b"L" * BLOCK)
    make_image(tmp, "f.vd", "fixed", BLOCK, [])
    path = os.path.join(tmp, "f.vd")
    # No line end in the footer: its unique id is chosen so that neither it
    # nor the checksum holds one.
    footer = os.path.getsize(path) - SECTOR
    for first in range(1, 256):
        patch(path, footer + 68, bytes([first]) + b"\x11" * 15)
        put_checksum(path, footer, SECTOR, 64)
        if b"\n" not in read(path)[footer:]:
            break
    for text in ('# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n'
                 'createType="monolithicFlat"\nRW %d FLAT "%s" 0\n' % (BLOCK // SECTOR, secret),
                 'DRIVETYPE ide\nACCESS "%s" 0 %d\n' % (secret, BLOCK // SECTOR)):
        data = text.encode()
        while len(data) < BLOCK - 400:
            data += b"#" * 300 + b"\n"
        patch(path, 0, data.ljust(BLOCK, b"#"))
        want = raw_of(tmp, "f.vd")
        check(want.startswith(text.encode()), "the raw conversion lacks the text")
        check(clone(tmp, "f.vd") == want, "the clone holds other bytes than the image")
        os.remove(os.path.join(tmp, "out.dsk"))
        os.remove(os.path.join(tmp, "out-flat.dsk"))


def damaged_footer_copy_case(tmp):
    # The footer copy says 4 MiB where the image holds 16 MiB, with the
    # checksum of the 16 MiB copy: damaged, so the image is refused.
    make_image(tmp, "d.vd", "dynamic", 16 * 1024 * 1024, [(0x44, 15 * 1024 * 1024, 4096)])
    patch(os.path.join(tmp, "d.vd"), 48, struct.pack(">Q", 4 * 1024 * 1024))
    clone_is_refused(tmp, "d.vd")


def damaged_fixed_footer_case(tmp):
    make_image(tmp, "f.vd", "fixed", 4 * BLOCK, [(0x45, 0, 4096)])
    path = os.path.join(tmp, "f.vd")
    patch(path, os.path.getsize(path) - SECTOR + 48, struct.pack(">Q", BLOCK))
    clone_is_refused(tmp, "f.vd")


def damaged_dynamic_header_case(tmp):
    # One block fewer in the header, its checksum left as it was.
    make_image(tmp, "d.vd", "dynamic", 2 * BLOCK, [(0x46, 0, 4096)])
    patch(os.path.join(tmp, "d.vd"), 540, struct.pack(">I", 1))
    clone_is_refused(tmp, "d.vd")


def clone_with_footer_size(tmp, field, size, writes):
    """A 16 MiB dynamic image with `writes` whose footers (copy and end)
    hold `size` in their size field at `field`, their checksums made anew;
    checks that its clone holds what the raw conversion does, and returns
    that."""
    make_image(tmp, "d.vd", "dynamic", 16 * 1024 * 1024, writes)
    path = os.path.join(tmp, "d.vd")
    for offset in (0, os.path.getsize(path) - SECTOR):
        patch(path, offset + field, struct.pack(">Q", size))
        put_checksum(path, offset, SECTOR, 64)
    want = raw_of(tmp, "d.vd")
    check(clone(tmp, "d.vd") == want, "the clone differs from the raw conversion")
    return want


def sound_checksums_after_a_change_case(tmp):
    # The same change of the current size with checksums made anew is read:
    # the checksums are what refused the images above.
    want = clone_with_footer_size(tmp, 48, 4 * 1024 * 1024, [(0x47, 0, 4096)])
    check(len(want) == 4 * 1024 * 1024, "raw size %d" % len(want))


def block_entry_into_metadata_case(tmp):
    # Entries that point into the footer copy (sector 0), the dynamic header
    # (sectors 1 and 2), the table (sector 3), at another block or into its
    # data: metadata or another block would be read as the block's data.
    make_image(tmp, "base.vd", "dynamic", 3 * BLOCK, [(0x51, 0, 4096), (0x52, 2 * BLOCK, 4096)])
    table, entries = block_entries(os.path.join(tmp, "base.vd"))
    check(table == 1536 and entries[0] != 0xFFFFFFFF and entries[1] == 0xFFFFFFFF,
          "layout %d %r" % (table, entries))
    for sector in (0, 1, 2, 3, entries[0], entries[0] + 1):
        shutil.copy(os.path.join(tmp, "base.vd"), os.path.join(tmp, "d.vd"))
        patch(os.path.join(tmp, "d.vd"), table + 4, struct.pack(">I", sector))
        clone_is_refused(tmp, "d.vd")


def resized_image_capacity_case(tmp):
    # A tool that resizes an image keeps the size it was made with in the
    # original size field (bytes 40-47) and the disk's size in the current
    # size field (bytes 48-55). qemu-img cannot resize VHD images, so the
    # 4 MiB image grown to 16 MiB is made as 16 MiB with the original size
    # of 4 MiB: the capacity is the current size, as the raw conversion and
    # qemu-img info say.
    want = clone_with_footer_size(tmp, 40, 4 * 1024 * 1024,
                                  [(0x61, 0, 4096), (0x62, 12 * 1024 * 1024, 4096)])
    check(len(want) == 16 * 1024 * 1024, "raw size %d" % len(want))


CASES = [
    ("FixedImageClonesToItsRawConversion", fixed_case),
    ("DynamicImageClonesToItsRawConversion", dynamic_case),
    ("UnwrittenDynamicImageIsZeros", unwritten_dynamic_case),
    ("ClearedBitmapBitReadsAsZeros", cleared_bitmap_bit_case),
    ("DifferencingImageIsRefused", differencing_type_case),
    ("FileShorterThanAFooterIsRefused", short_file_case),
    ("OtherBlockSizeIsRefused", other_block_size_case),
    ("TableEntryPastTheEndIsRefused", table_entry_past_the_end_case),
    ("GuestTextIsNoDescriptor", guest_text_is_no_descriptor_case),
    ("DamagedFooterCopyIsRefused", damaged_footer_copy_case),
    ("DamagedFixedFooterIsRefused", damaged_fixed_footer_case),
    ("DamagedDynamicHeaderIsRefused", damaged_dynamic_header_case),
    ("SoundChecksumsAfterAChangeAreRead", sound_checksums_after_a_change_case),
    ("BlockEntryIntoMetadataIsRefused", block_entry_into_metadata_case),
    ("ResizedImageHasItsCurrentSize", resized_image_capacity_case),
]


def main():
    missing = [t for t in ("qemu-img", "qemu-io") if shutil.which(t) is None]
    if missing:
        print("SKIP: %s not found (install qemu-utils)" % ", ".join(missing))
        return 77
    return run_cases(CASES)


if __name__ == "__main__":
    sys.exit(main())
