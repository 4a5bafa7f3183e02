#!/usr/bin/env python3
"""End-to-end tests of corvane on host devices: loop devices over images
that sfdisk partitions. What corvane makes is checked against what is
computed here from the images (with a table reader of this file's own).
Needs the super user and loop devices: without them every case is skipped
(exit status 77).

Usage: corvane_device_test.py PATH_TO_CORVANE
"""

import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from caseRunner import Failure, check  # noqa: E402

CORVANE = os.path.abspath(sys.argv[1])
SECTOR = 512
SKIP = 77
MIB = 1 << 20

PARTMISMATCH = ("The partition table on the physical disk has changed since the disk was "
                "created. Remove the physical disk from the virtual machine, then add it "
                "again (22)")
INVALID_DEVICE = "The specified device is not a valid physical disk device (21)"
HEADER = ("Nr      Start       Size Sytem                   \n"
          "-- ---------- ---------- ------------------------\n")
NAMES = {0x83: "Linux", 0x82: "Linux swap", 0x07: "HPFS/NTFS"}


class Skip(Exception):
    pass


def run(cwd, *args):
    proc = subprocess.run([CORVANE] + list(args), cwd=cwd, capture_output=True, timeout=300)
    # Progress lines, which a line end closes once the work is done.
    out = re.sub(r"(?:\r  (?:Create|Clone): \d+% done\.)+\n", "", proc.stdout.decode())
    return proc.returncode, out, proc.stderr.decode()


def expect(cwd, args, rc, stdout):
    got_rc, out, err = run(cwd, *args)
    check(got_rc == rc, "%s: exit status %d, expected %d (stdout %r, stderr %r)"
          % (args, got_rc, rc, out, err))
    check(out == stdout, "%s: stdout %r, expected %r" % (args, out, stdout))


def tool(*args, stdin=None):
    proc = subprocess.run(list(args), input=stdin, capture_output=True)
    check(proc.returncode == 0, "%s failed: %s" % (args, proc.stderr.decode()))
    return proc.stdout.decode()


def make_image(path, sectors, script, patterns=()):
    with open(path, "wb") as f:
        f.truncate(sectors * SECTOR)
    tool("sfdisk", "--no-reread", "--no-tell-kernel", path, stdin=script.encode())
    with open(path, "r+b") as f:
        for sector, data in patterns:
            f.seek(sector * SECTOR)
            f.write(data)


def read(path, sector=0, count=None):
    with open(path, "rb") as f:
        f.seek(sector * SECTOR)
        return f.read() if count is None else f.read(count * SECTOR)


def tables(image):
    """The partitions (start, size, type byte, kernel number) and the
    table sectors of an image: the master boot record and its chain of
    extended boot records."""
    def entries(sector):
        data = read(image, sector, 1)
        check(data[510:512] == b"\x55\xaa", "no table at sector %d" % sector)
        for slot in range(4):
            e = data[446 + 16 * slot:462 + 16 * slot]
            start, size = struct.unpack_from("<II", e, 8)
            if e[4]:
                yield slot, e[4], start, size
    parts, table_starts, logical = [], [0], 5
    for slot, kind, start, size in entries(0):
        if kind in (0x05, 0x0F, 0x85):
            ebr = start
            while ebr is not None:
                table_starts.append(ebr)
                link = None
                for _, k, s, n in entries(ebr):
                    if k in (0x05, 0x0F, 0x85):
                        link = start + s
                    else:
                        parts.append((ebr + s, n, k, logical))
                        logical += 1
                ebr = link
        else:
            parts.append((start, size, kind, slot + 1))
    return sorted(parts), table_starts


def layout(dev, image, capacity, track):
    """The extents of a partitioned-device disk of every partition:
    (sectors, kind, file, offset)."""
    parts, table_starts = tables(image)
    copies = sorted((s, k) for k, s in enumerate(table_starts))
    extents, offset = [], 0
    while offset < capacity:
        copies = [c for c in copies if c[0] >= offset]
        if not parts:
            extents.append((capacity - offset, "ZERO", None, 0))
            break
        start, size, _, number = parts[0]
        if start == offset:
            node = "%sp%d" % (dev, number)
            if os.path.exists(node):
                extents.append((size, "FLAT", node, 0))
            else:
                extents.append((size, "FLAT", dev, start))
            offset += size
            parts.pop(0)
        elif copies and copies[0][0] == offset:
            n = min(start - offset, track)
            extents.append((n, "FLAT", "pd-pt.vd", 63 * copies[0][1]))
            offset += n
            copies.pop(0)
        else:
            end = min([start] + [c[0] for c in copies[:1]])
            extents.append((end - offset, "ZERO", None, 0))
            offset = end
    return extents


def extent_lines(descriptor):
    lines = []
    for line in read(descriptor).decode().splitlines():
        m = re.match(r'^RW (\d+) (FLAT|ZERO)(?: "([^"]*)" (\d+))? *$', line)
        if m:
            lines.append((int(m.group(1)), m.group(2), m.group(3), int(m.group(4) or 0)))
    return lines


class Loop:
    def __init__(self, image):
        proc = subprocess.run(["losetup", "--show", "-f", image], capture_output=True)
        if proc.returncode != 0:
            raise Skip("losetup failed: " + proc.stderr.decode().strip())
        self.dev = proc.stdout.decode().strip()

    def write(self, sector, data):
        fd = os.open(self.dev, os.O_WRONLY)
        try:
            os.pwrite(fd, data, sector * SECTOR)
            os.fsync(fd)
        finally:
            os.close(fd)

    def close(self):
        subprocess.run(["losetup", "-d", self.dev], capture_output=True)


SCRIPT = "label: dos\n,20M,83\n,,5\n,8M,82\n,,83\n"
CAPACITY = 64 * MIB // SECTOR
PATTERNS = [(100, b"boot area " * 40), (2048 + 5, b"first " * 200),
            (45056 + 7, b"swap " * 300), (131071, b"last sector".ljust(SECTOR, b"!"))]


def listing_case(tmp, loop, image):
    parts, _ = tables(image)
    want = HEADER + "".join("%2d %10d %10d %s\n" % (i, s, n, NAMES[k])
                            for i, (s, n, k, _) in enumerate(parts))
    expect(tmp, ["-p", "-D", loop.dev, "a.dsk"], 1, want)


def full_device_case(tmp, loop, image):
    expect(tmp, ["-t", "fullDevice", "-D", loop.dev, "ide.vd"], 1,
           "Creating FullDevice ide.vd device=%s\nFailed to create disk: %s.\n"
           % (loop.dev, INVALID_DEVICE))
    expect(tmp, ["-t", "fullDevice", "-a", "lsilogic", "-D", loop.dev, "full.vd"], 0,
           "Creating FullDevice full.vd device=%s\n" % loop.dev)
    check(extent_lines(os.path.join(tmp, "full.vd")) == [(CAPACITY, "FLAT", loop.dev, 0)],
          "extents %r" % extent_lines(os.path.join(tmp, "full.vd")))
    text = read(os.path.join(tmp, "full.vd")).decode()
    check('createType="fullDevice"' in text, text)
    check('ddb.geometry.biosHeads = "255"' in text, text)
    expect(tmp, ["-C", "full.vd", "-t", "monoFlat", "clone.vd"], 0,
           "Creating MonoFlat clone.vd size=%d alloc=1\n" % CAPACITY)
    check(read(os.path.join(tmp, "clone-flat.vd")) == read(image),
          "the clone differs from the image")


def partitioned_device_case(tmp, loop, image):
    expect(tmp, ["-t", "partitionedDevice", "-a", "lsilogic", "-D", loop.dev, "pd.vd"], 0,
           "Creating PartitionedDevice pd.vd device=%s\n" % loop.dev)
    want = layout(loop.dev, image, CAPACITY, 32)
    got = extent_lines(os.path.join(tmp, "pd.vd"))
    check(got == want, "extents %r, expected %r" % (got, want))
    _, table_starts = tables(image)
    pt = os.path.join(tmp, "pd-pt.vd")
    check(read(pt) == b"".join(read(image, s, 63) for s in table_starts),
          "the table copy differs from the tables")
    # A clone reads the tables from the copy, the partitions from the
    # device and zeros elsewhere.
    expect(tmp, ["-C", "pd.vd", "-t", "monoFlat", "clone.vd"], 0,
           "Creating MonoFlat clone.vd size=%d alloc=1\n" % CAPACITY)
    expected = b""
    for sectors, kind, name, offset in want:
        if kind == "ZERO":
            expected += bytes(sectors * SECTOR)
        else:
            source = os.path.join(tmp, name) if name == "pd-pt.vd" else image
            expected += read(source, offset, sectors)
    check(read(os.path.join(tmp, "clone-flat.vd")) == expected,
          "the clone differs from the mapped sectors")
    # The device gains a partition: the disk no longer opens.
    mbr = bytearray(read(image, 0, 1))
    mbr[446 + 48:446 + 64] = bytes([0, 0, 0, 0, 0x07, 0, 0, 0]) + struct.pack("<II", 1024, 512)
    loop.write(0, bytes(mbr))
    expect(tmp, ["-C", "pd.vd", "-t", "monoFlat", "again.vd"], 1,
           "DiskLib_Open() failed. %s.\n" % PARTMISMATCH)


def large_sector_case(tmp, _loop, _image):
    # Starts and sizes of 2^31 sectors and above are printed unsigned.
    image = os.path.join(tmp, "large.img")
    sectors = (1 << 31) + 8192
    try:
        make_image(image, sectors, "label: dos\n2048,2048,83\n%d,4096,07\n" % ((1 << 31) + 2048))
    except (Failure, OSError) as e:
        raise Skip("no sparse image of 1 TiB here: %s" % e)
    loop = Loop(image)
    try:
        expect(tmp, ["-p", "-D", loop.dev, "a.dsk"], 1,
               HEADER + " 0       2048       2048 Linux\n"
                        " 1 2147485696       4096 HPFS/NTFS\n")
    finally:
        loop.close()


CASES = [
    ("PartitionListing", listing_case),
    ("FullDeviceCloneEqualsTheDevice", full_device_case),
    ("PartitionedDeviceTablesExtentsAndChangedTable", partitioned_device_case),
    ("LargeSectorNumbersPrintUnsigned", large_sector_case),
]


def main():
    if os.geteuid() != 0:
        print("skipped: loop devices need the super user")
        return SKIP
    failures, skipped = [], []
    for name, case in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "dev.img")
            loop = None
            try:
                make_image(image, CAPACITY, SCRIPT, PATTERNS)
                loop = Loop(image)
                case(tmp, loop, image)
            except Skip as s:
                skipped.append("%s: %s" % (name, s))
            except Failure as f:
                failures.append("%s: %s" % (name, f))
            finally:
                if loop is not None:
                    loop.close()
    for s in skipped:
        print("SKIP " + s)
    for f in failures:
        print("FAIL " + f)
    print("%d passed, %d failed, %d skipped"
          % (len(CASES) - len(failures) - len(skipped), len(failures), len(skipped)))
    if failures:
        return 1
    return SKIP if len(skipped) == len(CASES) else 0


if __name__ == "__main__":
    sys.exit(main())
