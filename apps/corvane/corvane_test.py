#!/usr/bin/env python3
"""End-to-end tests of corvane: the program runs on real files in a temporary
directory, and what it made is read back here from the file layouts
(independently of the library's readers).

Usage: corvane_test.py PATH_TO_CORVANE [PATH_TO_SORREL]
"""

import os
import re
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from caseRunner import check, run_cases  # noqa: E402

CORVANE = os.path.abspath(sys.argv[1])
# sorrel writes a disk while corvane tries to use it.
SORREL = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
SECTOR = 512

USAGE = (
    "Tarnex disk creation tool.\n"
    "Usage: %s OPTIONS diskName\n"
    " Options:\n"
    "   -a <string>     : adapter type (ide, buslogic or lsilogic) [ide]\n"
    "   -A <str or id>  : disk allocation type (mono or 2 GB plain disk only)\n"
    "   -c              : clean up newly created files\n"
    "   -C <fileName>   : clone from disk\n"
    "   -d <number>     : modifies diskLibMiscOptions.twoGBSparseExtentSize\n"
    "   -D <device>     : device (for fullDevice disks)\n"
    "   -E data         : encrypt data (default) (also use -K at least once)\n"
    "   -E descriptor   : encrypt descriptor (insecure -- do not use)\n"
    "   -E compress:<alg> : create compressed (default algorithm: 'deflate')\n"
    "   -f <fileName>   : create child link from this disk\n"
    "   -g <number>     : grain size in sectors [128]\n"
    "   -h              : this message\n"
    "   -K pw           : use password read from console as key\n"
    "   -K pub:<file>   : use public key from file as key\n"
    "   -K test         : use the test passphrase (setting corvane.testPw; for tests only)\n"
    "   -M <cipher>     : cipher to use for encryption\n"
    "   -p              : print partition info and exit\n"
    "   -q              : quiet\n"
    "   -Q              : super quiet\n"
    "   -o (genlink)    : other create options\n"
    "   -s <number>     : size in sectors (or Kb, Mb, Gb or Tb) [1008 sectors]\n"
    "   -t <str or id>  : disk type or id [monoSparse, 0]\n"
    "   -v level        : verbosity level\n"
    " Allocation types:\n"
    "  0 zeroPreAlloc   : zeroed pre allocated disk\n"
    "  1 onDemandAlloc  : allocate on demand\n"
    "  2 zorbNonzeroPreAlloc: pre allocated disk not zeroed (zorb only)\n"
    "  3 zorbScrubPreAlloc  : pre allocated disk, zeroed at first write (zorb only)\n"
    " Disk types:\n"
    "  0 monoSparse     : single sparse file with embedded descriptor file\n"
    "  1 twoGBSparse    : descriptor file with 1 or more <= 2 GB sparse extent files\n"
    "  2 monoFlat       : descriptor file and single flat file\n"
    "  3 twoGBFlat      : descriptor file with 1 or more <= 2 GB flat extent files\n"
    "  4 legacySparse   : NYX3.x, VYR2.x disk\n"
    "  5 dynamicAllocGT : NYX3.x, VYR2.x disk, but don't preallocate grain tables\n"
    "  6 fullDevice     : device backed disks\n"
    "  7 partitionedDevice: device backed disks using partitions\n"
    "  8 zorb           : zorb file.  only available on kyo\n"
    "  9 zorbsparse     : sparse zorb file.  only available on kyo\n"
    "  10 zorbrdm       : a zorb raw disk map (aka symlink).  only available on kyo\n"
    "  11 zorbrdmpassthru: a zorb raw disk map (aka symlink) in passthrough mode.  "
    "only available on kyo\n"
    "  12 zorbraw       : an kyo raw disk. only available on kyo\n"
    "  13 zorbflatdelta : an kyo flat delta disk. only available on kyo\n"
) % CORVANE

INVALID_DEVICE = "The specified device is not a valid physical disk device (21)"
NOT_FOUND = "The system cannot find the file specified"
INVALID = "One of the parameters supplied is invalid (1)"
NOT_SUPPORTED = "The specified feature isn't supported by this version (26)"
LOCK_FAILED = "Failed to lock the file"
NO_KEY = "No key was given to encrypt the new disk; nothing is created.\n"
NO_PASSWORD = "No password or key file was given for the new disk; nothing is created.\n"
PROGRESS = re.compile(r"\r  (Create|Clone|CreateChild): (\d+)% done\.")
# A run of progress lines and what follows it.
PROGRESS_RUN = re.compile(r"(?:\r  (?:Create|Clone|CreateChild): \d+% done\.)+(\n?)")


def run(tmp, *args):
    # Bytes, decoded here: text mode would turn the progress lines' carriage
    # returns into line feeds.
    # Standard input is no terminal: a password prompt gets no answer.
    proc = subprocess.run([CORVANE] + list(args), cwd=tmp, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def expect(tmp, args, rc, stdout, stderr=""):
    got_rc, got_out, got_err = run(tmp, *args)
    check(got_rc == rc, "exit status %d, expected %d (stdout %r)" % (got_rc, rc, got_out))
    check(got_out == stdout, "stdout %r, expected %r" % (got_out, stdout))
    check(got_err == stderr, "stderr %r, expected %r" % (got_err, stderr))


def without_progress(out):
    """The output with the progress lines taken out; checks their form: each
    is printed only when its whole percentage changes, and a line end ends
    them once the work is done."""
    last = {}
    for m in PROGRESS.finditer(out):
        op, pct = m.group(1), int(m.group(2))
        check(0 <= pct <= 100, "progress %d%%" % pct)
        check(last.get(op) != pct, "progress %d%% printed twice in a row" % pct)
        last[op] = pct
    for m in PROGRESS_RUN.finditer(out):
        check(m.group(1) == "\n", "progress not ended by a line end: %r" % out)
    return PROGRESS_RUN.sub("", out)


def expect_success(tmp, args, stdout):
    rc, out, err = run(tmp, *args)
    check(rc == 0, "exit status %d (stdout %r, stderr %r)" % (rc, out, err))
    check(without_progress(out) == stdout, "stdout %r, expected %r" % (out, stdout))
    check(err == "", "stderr %r" % err)


# --- Reading the files ------------------------------------------------------

def read(path):
    with open(path, "rb") as f:
        return f.read()


def descriptor_fields(text):
    fields, extents = {}, []
    for line in text.splitlines():
        m = re.match(r'^(RW|RDONLY|NOACCESS) (\d+) (\w+)(?: "([^"]*)"(?: (\d+))?)?$', line)
        if m:
            extents.append((m.group(1), int(m.group(2)), m.group(3), m.group(4),
                            int(m.group(5) or 0)))
        elif "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            fields[k.strip()] = v.strip().strip('"')
    return fields, extents


class Sparse:
    """A current-format sparse extent: header, directories and tables."""

    def __init__(self, path):
        self.path = path
        self.data = read(path)
        d = self.data
        check(len(d) >= SECTOR and len(d) % SECTOR == 0, "%s: size %d" % (path, len(d)))
        (magic, self.version, self.flags, self.capacity, self.grain, self.desc_offset,
         self.desc_size, self.gtes, self.rgd, self.gd, self.overhead, self.unclean, lines,
         self.compress) = struct.unpack_from("<4sIIQQQQIQQQB4sH", d, 0)
        check(magic == b"OMUL", "%s: magic %r" % (path, magic))
        check(lines == b"\n \r\n", "%s: line-end bytes %r" % (path, lines))
        check(self.flags & 0x1, "%s: flags %#x" % (path, self.flags))
        want_version = 3 if self.flags >> 16 else 2 if self.flags & 0x4 else 1
        check(self.version == want_version, "%s: version %d" % (path, self.version))
        check(self.unclean == 0, "%s: not closed cleanly" % path)
        check(d[79:SECTOR] == bytes(SECTOR - 79), "%s: header pad" % path)
        check(self.gtes == 512, "%s: %d entries per table" % (path, self.gtes))
        check(self.grain >= 8 and self.grain & (self.grain - 1) == 0, "%s: grain" % path)
        per_gt = self.gtes * self.grain
        self.num_gdes = (self.capacity + per_gt - 1) // per_gt
        gd_sectors = (self.num_gdes * 4 + SECTOR - 1) // SECTOR
        gt_sectors = (self.gtes * 4 + SECTOR - 1) // SECTOR
        meta = gd_sectors + self.num_gdes * gt_sectors
        check(self.rgd == 1 + self.desc_size, "%s: rgdOffset %d" % (path, self.rgd))
        check(self.gd == self.rgd + meta, "%s: gdOffset %d" % (path, self.gd))
        raw = 1 + self.desc_size + 2 * meta
        check(self.overhead == (raw + self.grain - 1) // self.grain * self.grain,
              "%s: overHead %d" % (path, self.overhead))
        check(len(d) >= self.overhead * SECTOR, "%s: shorter than its metadata" % path)
        self.gde = self.u32s(self.gd, self.num_gdes)
        rgde = self.u32s(self.rgd, self.num_gdes)
        self.gt = []
        for i in range(self.num_gdes):
            check(self.gde[i] == self.gd + gd_sectors + i * gt_sectors,
                  "%s: GD[%d] = %d" % (path, i, self.gde[i]))
            check(rgde[i] == self.gde[i] + self.rgd - self.gd, "%s: RGD[%d]" % (path, i))
            table = self.u32s(self.gde[i], self.gtes)
            # The redundant tables are kept only while flag 0x2 says so.
            check(not self.flags & 0x2 or table == self.u32s(rgde[i], self.gtes),
                  "%s: GT[%d] differs from its copy" % (path, i))
            self.gt.append(table)

    def u32s(self, sector, n):
        return list(struct.unpack_from("<%dI" % n, self.data, sector * SECTOR))

    def embedded_descriptor(self):
        area = self.data[self.desc_offset * SECTOR:(self.desc_offset + self.desc_size) * SECTOR]
        return area.split(b"\0", 1)[0].decode()

    def logical(self):
        """The extent's data; unallocated and zero grains read as zeros."""
        out = bytearray(self.capacity * SECTOR)
        gbytes = self.grain * SECTOR
        for d, table in enumerate(self.gt):
            for t, entry in enumerate(table):
                g = d * self.gtes + t
                if entry < 2:
                    continue
                check(g * self.grain < self.capacity, "%s: grain beyond capacity" % self.path)
                if self.flags & 0x10000:
                    (length,) = struct.unpack_from("<I", self.data, entry * SECTOR)
                    start = entry * SECTOR + 4
                    grain = zlib.decompress(self.data[start:start + length])
                else:
                    grain = self.data[entry * SECTOR:entry * SECTOR + gbytes]
                check(len(grain) == gbytes, "%s: short grain" % self.path)
                end = min(len(out), (g + 1) * gbytes)
                out[g * gbytes:end] = grain[:end - g * gbytes]
        return bytes(out)


def put_grain(path, index, contents):
    """Writes one grain of a monolithic sparse file by hand: appended at the end,
    entered in the table and in its redundant copy."""
    s = Sparse(path)
    gbytes = s.grain * SECTOR
    check(len(contents) == gbytes, "grain size")
    d, t = divmod(index, s.gtes)
    end = len(s.data)
    with open(path, "r+b") as f:
        f.seek(end)
        f.write(contents)
        for table in (s.gde[d], s.gde[d] + s.rgd - s.gd):
            f.seek(table * SECTOR + 4 * t)
            f.write(struct.pack("<I", end // SECTOR))


def pattern(n, seed):
    return bytes((i * 7 + seed * 13 + i // 512) & 0xFF for i in range(n))


def set_gte(path, index, value):
    """Points grain `index` of a monolithic sparse file (both table copies)
    at sector `value`."""
    s = Sparse(path)
    d, t = divmod(index, s.gtes)
    with open(path, "r+b") as f:
        for table in (s.gde[d], s.gde[d] + s.rgd - s.gd):
            f.seek(table * SECTOR + 4 * t)
            f.write(struct.pack("<I", value))


def legacy_logical(path):
    """The data of a legacy sparse file: grains of 128 sectors found through
    the root directory at sector 4 and its tables of 512 entries."""
    d = read(path)
    (magic, _, _, num_sectors, grain, root, entries) = struct.unpack_from("<4sIIIIII", d, 0)
    check(magic == b"COWD" and grain == 128, "legacy header of %s" % path)
    out = bytearray(num_sectors * SECTOR)
    gbytes = grain * SECTOR
    for i, table in enumerate(struct.unpack_from("<%dI" % entries, d, root * SECTOR)):
        if table == 0:
            continue
        for t, entry in enumerate(struct.unpack_from("<512I", d, table * SECTOR)):
            if entry == 0:
                continue
            g = i * 512 + t
            end = min(len(out), (g + 1) * gbytes)
            out[g * gbytes:end] = d[entry * SECTOR:entry * SECTOR + end - g * gbytes]
    return num_sectors, bytes(out)


def hold_lock(tmp, disk, kind):
    """Makes a process of another host hold the lock of `disk`: "S" shared
    (a reader), "X" exclusive (a writer). Records of other hosts are never
    taken for dead."""
    d = os.path.join(tmp, disk + ".lck")
    os.mkdir(d)
    record = ("uuid=another-host-of-the-test 4242 1 %s " % kind).encode()
    with open(os.path.join(d, "M00001.lck"), "wb") as f:
        f.write(record + bytes(512 - len(record)))


# --- Cases ------------------------------------------------------------------

def usage_case(args, prefix="", stderr=""):
    def case(tmp):
        expect(tmp, args, 1, prefix + USAGE, stderr)
    return case


def create_fails_case(args, stdout):
    def case(tmp):
        expect(tmp, args, 1, stdout)
        check(os.listdir(tmp) == [], "files left: %s" % os.listdir(tmp))
    return case


def size_line_case(size, sectors, error=NOT_SUPPORTED):
    return create_fails_case(
        ["-t", "zorb", "-s", size, "z.dsk"],
        "Creating Zorb disk z.dsk() size=%d\nFailed to create disk: %s.\n"
        % (sectors, error))


def mono_sparse_case(args, capacity, grain=128, compressed=False):
    def case(tmp):
        expect_success(tmp, args + ["m.dsk"], "Creating MonoSparse m.dsk size=%d grainSize=%d\n"
                       % (capacity, grain))
        s = Sparse(os.path.join(tmp, "m.dsk"))
        check(s.capacity == capacity and s.grain == grain, "capacity/grain %d/%d"
              % (s.capacity, s.grain))
        check(s.desc_offset == 1 and s.desc_size == 20, "embedded descriptor area")
        check(s.flags == (0x10001 if compressed else 0x3) and s.compress == int(compressed),
              "flags %#x, compression %d" % (s.flags, s.compress))
        fields, extents = descriptor_fields(s.embedded_descriptor())
        check(fields.get("createType") == "monolithicSparse", "createType %r" % fields)
        check(fields.get("parentCID") == "ffffffff", "parentCID %r" % fields.get("parentCID"))
        check("keyID" not in fields and "encryptionKeys" not in fields, "encrypted: %r" % fields)
        check(extents == [("RW", capacity, "SPARSE", "m.dsk", 0)], "extents %r" % extents)
        check(all(e == 0 for t in s.gt for e in t), "a new disk has grains")
    return case


def encrypted_mono_sparse_case(tmp):
    expect_success(tmp, ["-K", "test", "m.dsk"], "Creating MonoSparse m.dsk size=1008 grainSize=128\n")
    fields, _ = descriptor_fields(Sparse(os.path.join(tmp, "m.dsk")).embedded_descriptor())
    check(fields.get("version") == "2", "version %r" % fields.get("version"))
    check(re.fullmatch("[0-9a-f]{8}", fields.get("keyID", "")), "keyID %r" % fields.get("keyID"))
    check(fields.get("encryptionKeys", "").startswith("tarnex:key/list/"),
          "encryptionKeys %r" % fields.get("encryptionKeys"))


def data_without_key_case(tmp):
    """-E data says what the keys of -K encrypt: without -K the disk is made
    unencrypted."""
    expect_success(tmp, ["-E", "data", "m.vd"], "Creating MonoSparse m.vd size=1008 grainSize=128\n")
    fields, _ = descriptor_fields(Sparse(os.path.join(tmp, "m.vd")).embedded_descriptor())
    check(fields.get("version") == "1", "version %r" % fields.get("version"))
    check("keyID" not in fields and "encryptionKeys" not in fields, "fields %r" % fields)


def encrypted_descriptor_case(tmp):
    """-E descriptor stores three packages: the 24-byte clear header, the key
    safe text with its NUL, and the encrypted text; a clone opens it with the
    same key."""
    expect_success(tmp, ["-K", "test", "-E", "descriptor", "-t", "monoFlat", "-s", "1Mb", "f.dsk"],
                   "Creating MonoFlat f.dsk size=2048 alloc=1\n")
    d = read(os.path.join(tmp, "f.dsk"))
    (header_size,) = struct.unpack_from("<I", d, 0)
    check(header_size == 24, "first package of %d bytes" % header_size)
    adapter, hw_version, _cid = struct.unpack_from("<16sII", d, 4)
    check(adapter == b"ide" + bytes(13), "adapter %r" % adapter)
    check(hw_version == 3, "hardware version %d" % hw_version)
    (safe_size,) = struct.unpack_from("<I", d, 28)
    safe = d[32:32 + safe_size]
    check(safe.startswith(b"tarnex:key/") and safe.endswith(b"\0") and b"\0" not in safe[:-1],
          "key safe %r" % safe[:40])
    (cipher_size,) = struct.unpack_from("<I", d, 32 + safe_size)
    check(len(d) == 36 + safe_size + cipher_size, "%d bytes after the packages"
          % (len(d) - 36 - safe_size - cipher_size))
    check(b"createType" not in d and b"f-flat.dsk" not in d, "descriptor text in the clear")
    rc, out, err = run(tmp, "-K", "test", "-C", "f.dsk", "-t", "monoFlat", "c.dsk")
    check(rc == 0 and err == "", "clone: exit status %d (stdout %r, stderr %r)" % (rc, out, err))
    fields, _ = descriptor_fields(read(os.path.join(tmp, "c.dsk")).decode())
    check(fields.get("createType") == "monolithicFlat", "clone %r" % fields)


def flat_case(args, line, descriptor_type, extent_names, capacity):
    def case(tmp):
        expect_success(tmp, args + ["f.dsk"], line)
        fields, extents = descriptor_fields(read(os.path.join(tmp, "f.dsk")).decode())
        check(fields.get("createType") == descriptor_type, "createType %r" % fields)
        check([e[3] for e in extents] == extent_names, "extents %r" % extents)
        check(sum(e[1] for e in extents) == capacity, "extent lengths %r" % extents)
        for _, length, kind, name, _ in extents:
            check(kind == "FLAT", "kind %s" % kind)
            check(os.path.getsize(os.path.join(tmp, name)) == length * SECTOR, "%s size" % name)
            check(read(os.path.join(tmp, name)) == bytes(length * SECTOR), "%s not zero" % name)
    return case


def two_gb_sparse_case(tmp):
    expect_success(tmp, ["-t", "twoGBSparse", "-d", "1Mb", "-s", "5000", "t.dsk"],
                   "Using 2048 sectors big extents.\n"
                   "Creating TwoGBSparse t.dsk size=5000 grain=128\n")
    fields, extents = descriptor_fields(read(os.path.join(tmp, "t.dsk")).decode())
    check(fields.get("createType") == "twoGbMaxExtentSparse", "createType %r" % fields)
    check(extents == [("RW", 2048, "SPARSE", "t-s001.dsk", 0),
                      ("RW", 2048, "SPARSE", "t-s002.dsk", 0),
                      ("RW", 904, "SPARSE", "t-s003.dsk", 0)], "extents %r" % extents)
    for _, length, _, name, _ in extents:
        s = Sparse(os.path.join(tmp, name))
        check(s.capacity == length and s.desc_size == 0, "%s header" % name)


def legacy_case(type_word, dynamic):
    def case(tmp):
        # The disk takes the whole IDE cylinders (16 heads of 63 sectors)
        # that fit in -s, and its line says so.
        expect_success(tmp, ["-t", type_word, "-s", "20000", "l.dsk"],
                       "Creating LegacySparse l.dsk size=19152\n")
        d = read(os.path.join(tmp, "l.dsk"))
        magic, version, flags, num_sectors, grain, root, entries = struct.unpack_from(
            "<4sIIIIII", d, 0)
        check(magic == b"COWD" and version == 3 and flags == 0x1B, "legacy header")
        check(grain == 128 and root == 4, "legacy grain/root")
        cyl, heads, sectors = struct.unpack_from("<III", d, 32)
        check(num_sectors == cyl * heads * sectors == 19 * 16 * 63,
              "legacy capacity %d" % num_sectors)
        gdes = struct.unpack_from("<%dI" % entries, d, root * SECTOR)
        check(all(e == 0 for e in gdes) == dynamic, "root entries %r" % (gdes[:4],))
    return case


def clean_up_case(tmp):
    expect_success(tmp, ["-c", "-t", "monoFlat", "c.dsk"],
                   "Creating MonoFlat c.dsk size=1008 alloc=1\nCleaning newly created files.\n")
    check(os.listdir(tmp) == [], "files left: %s" % os.listdir(tmp))


def parent_with_data(tmp):
    """A monolithic sparse disk of 8 grains (the smallest size is one
    cylinder); grains 0 and 2 hold patterns."""
    expect_success(tmp, ["-s", "1024", "p.dsk"],
                   "Creating MonoSparse p.dsk size=1024 grainSize=128\n")
    path = os.path.join(tmp, "p.dsk")
    put_grain(path, 0, pattern(128 * SECTOR, 1))
    put_grain(path, 2, pattern(128 * SECTOR, 2))
    want = (pattern(128 * SECTOR, 1) + bytes(128 * SECTOR) + pattern(128 * SECTOR, 2) +
            bytes(5 * 128 * SECTOR))
    check(Sparse(path).logical() == want, "hand-written grains do not read back")
    return want


def clone_to_flat(tmp, source, want):
    # The clone takes the source's capacity, whatever -s says, and its line
    # shows it.
    expect_success(tmp, ["-C", source, "-s", "5000", "-t", "monoFlat", "-A", "0", "out.dsk"],
                   "Creating MonoFlat out.dsk size=%d alloc=0\n" % (len(want) // SECTOR))
    _, extents = descriptor_fields(read(os.path.join(tmp, "out.dsk")).decode())
    check(extents == [("RW", len(want) // SECTOR, "FLAT", "out-flat.dsk", 0)],
          "extents %r" % extents)
    check(read(os.path.join(tmp, "out-flat.dsk")) == want, "flat clone differs")


def clone_case(tmp):
    clone_to_flat(tmp, "p.dsk", parent_with_data(tmp))


def clone_to_compressed_case(tmp):
    want = parent_with_data(tmp)
    expect_success(tmp, ["-C", "p.dsk", "-E", "compress", "-s", "1024", "z.dsk"],
                   "Creating MonoSparse z.dsk size=1024 grainSize=128\n")
    s = Sparse(os.path.join(tmp, "z.dsk"))
    check(s.flags & 0x10000 and s.compress == 1, "not compressed")
    check(s.logical() == want, "compressed clone differs")


def child_case(tmp):
    want = parent_with_data(tmp)
    parent_cid = descriptor_fields(Sparse(os.path.join(tmp, "p.dsk"))
                                   .embedded_descriptor())[0]["CID"]
    expect_success(tmp, ["-f", "p.dsk", "c.dsk"], "")
    child = Sparse(os.path.join(tmp, "c.dsk"))
    fields, _ = descriptor_fields(child.embedded_descriptor())
    check(fields.get("parentCID") == parent_cid and fields.get("CID") == parent_cid,
          "child ids %r, parent %s" % (fields, parent_cid))
    check(fields.get("parentFileNameHint") == "p.dsk", "hint %r" % fields)
    check(child.capacity == 1024 and all(e == 0 for t in child.gt for e in t), "child header")
    clone_to_flat(tmp, "c.dsk", want)


def split_child_case(tmp):
    expect_success(tmp, ["-q", "p.dsk"], "Creating MonoSparse p.dsk size=1008 grainSize=128\n")
    expect_success(tmp, ["-Q", "-f", "p.dsk", "-t", "1", "c.dsk"], "")
    fields, extents = descriptor_fields(read(os.path.join(tmp, "c.dsk")).decode())
    check(fields.get("createType") == "twoGbMaxExtentSparse", "createType %r" % fields)
    check(fields.get("parentFileNameHint") == "p.dsk", "hint %r" % fields)
    check(extents == [("RW", 1008, "SPARSE", "c-s001.dsk", 0)], "extents %r" % extents)
    Sparse(os.path.join(tmp, "c-s001.dsk"))


def generation_child_without_generation_file_case(tmp):
    expect_success(tmp, ["p.dsk"], "Creating MonoSparse p.dsk size=1008 grainSize=128\n")
    expect(tmp, ["-o", "GENLINK", "-f", "p.dsk", "c.dsk"], 1,
           "Failed to create child disk: Unsupported number of genlinks in the chain. (55).\n")
    check(sorted(os.listdir(tmp)) == ["p.dsk"], "files: %s" % os.listdir(tmp))


def child_of_wrong_type_case(tmp):
    expect_success(tmp, ["p.dsk"], "Creating MonoSparse p.dsk size=1008 grainSize=128\n")
    expect(tmp, ["-f", "p.dsk", "-t", "monoFlat", "c.dsk"], 1,
           "A child disk cannot be of type 'monoFlat'.\n")


def parent_missing_case(tmp):
    expect(tmp, ["-f", "none.dsk", "c.dsk"], 1,
           "none.dsk: DiskLib_Open failed to open parent disk: %s.\n" % NOT_FOUND)


def regular_file_device_case(args, stdout):
    def case(tmp):
        open(os.path.join(tmp, "plain"), "w").close()
        expect(tmp, args, 1, stdout)
    return case


def child_of_written_parent_case(tmp):
    expect_success(tmp, ["p.dsk"], "Creating MonoSparse p.dsk size=1008 grainSize=128\n")
    hold_lock(tmp, "p.dsk", "X")
    expect(tmp, ["-f", "p.dsk", "c.dsk"], 1,
           "p.dsk: DiskLib_Open failed to open parent disk: %s.\n" % LOCK_FAILED)
    check(sorted(os.listdir(tmp)) == ["p.dsk", "p.dsk.lck"], "files: %s" % os.listdir(tmp))


def while_sorrel_writes(tmp, attempt):
    """Runs attempt() while sorrel holds p.dsk open for writing, then lets
    sorrel write one sector. The files of tmp and the disk's bytes are as
    sorrel's open left them until sorrel writes."""
    expect_success(tmp, ["p.dsk"], "Creating MonoSparse p.dsk size=1008 grainSize=128\n")
    fifo = os.path.join(tmp, "replay")
    os.mkfifo(fifo)
    writer = subprocess.Popen([SORREL, fifo, "p.dsk"], cwd=tmp, stdout=subprocess.DEVNULL)
    try:
        # sorrel opens its replay file once it holds the disk.
        with open(fifo, "w") as replay:
            files = sorted(os.listdir(tmp))
            before = open(os.path.join(tmp, "p.dsk"), "rb").read()
            attempt()
            check(sorted(os.listdir(tmp)) == files, "files: %s" % os.listdir(tmp))
            check(open(os.path.join(tmp, "p.dsk"), "rb").read() == before, "p.dsk changed")
            replay.write("TRACE: write s: 0 n: 1 : 1\nTRACE: vlen: 512\n")
    finally:
        check(writer.wait(timeout=60) == 0, "sorrel failed")


def child_while_sorrel_writes_case(tmp):
    if SORREL is None:
        return
    while_sorrel_writes(tmp, lambda: expect(
        tmp, ["-f", "p.dsk", "c.dsk"], 1,
        "p.dsk: DiskLib_Open failed to open parent disk: %s.\n" % LOCK_FAILED))
    check(not os.path.exists(os.path.join(tmp, "c.dsk")), "child made")


def clone_while_sorrel_writes_case(tmp):
    if SORREL is None:
        return
    while_sorrel_writes(tmp, lambda: expect(
        tmp, ["-C", "p.dsk", "-t", "monoFlat", "out.dsk"], 1,
        "DiskLib_Open() failed. %s (16392).\n" % LOCK_FAILED))


def second_sorrel_writer_case(tmp):
    if SORREL is None:
        return

    def second_writer():
        replay = os.path.join(tmp, "second")
        with open(replay, "w") as f:
            f.write("TRACE: write s: 8 n: 1 : 1\nTRACE: vlen: 512\n")
        p = subprocess.run([SORREL, replay, "p.dsk"], cwd=tmp, capture_output=True, text=True)
        os.unlink(replay)
        check(p.returncode == 16392 % 256 and
              p.stdout.startswith("DiskLib_Open() failed. %s (16392).\n" % LOCK_FAILED),
              "second writer: %d %r" % (p.returncode, p.stdout))

    while_sorrel_writes(tmp, second_writer)


def clone_of_written_source_case(tmp):
    expect_success(tmp, ["p.dsk"], "Creating MonoSparse p.dsk size=1008 grainSize=128\n")
    hold_lock(tmp, "p.dsk", "X")
    expect(tmp, ["-C", "p.dsk", "-t", "monoFlat", "out.dsk"], 1,
           "DiskLib_Open() failed. %s (16392).\n" % LOCK_FAILED)
    check(sorted(os.listdir(tmp)) == ["p.dsk", "p.dsk.lck"], "files: %s" % os.listdir(tmp))


def clone_and_child_of_read_source_case(tmp):
    want = parent_with_data(tmp)
    hold_lock(tmp, "p.dsk", "S")
    clone_to_flat(tmp, "p.dsk", want)
    expect_success(tmp, ["-f", "p.dsk", "c.dsk"], "")


def failed_flat_clone_case(type_word, alloc, line):
    def case(tmp):
        parent_with_data(tmp)
        # Grain 2 points past the end of the file: the copy fails there,
        # as a disk that needs repair.
        set_gte(os.path.join(tmp, "p.dsk"), 2, 10 ** 7)
        rc, out, _ = run(tmp, "-C", "p.dsk", "-t", type_word, "-A", alloc, "out.dsk")
        check(rc == 1, "exit status %d" % rc)
        check(without_progress(out) == line + "DiskLib_Clone() failed%sThe specified virtual "
              "disk needs repair (15).\n" % (" : " if type_word == "monoFlat" else " :"),
              "stdout %r" % out)
        check(os.listdir(tmp) == ["p.dsk"], "files left: %s" % os.listdir(tmp))
    return case


def legacy_clone_case(tmp):
    want = parent_with_data(tmp)
    # 1024 sectors are more than one IDE cylinder (1008): the clone takes two.
    expect_success(tmp, ["-C", "p.dsk", "-t", "legacySparse", "l.dsk"],
                   "Creating LegacySparse l.dsk size=2016\n")
    capacity, data = legacy_logical(os.path.join(tmp, "l.dsk"))
    check(capacity == 2016, "legacy capacity %d" % capacity)
    check(data == want + bytes((capacity - 1024) * SECTOR), "legacy clone differs")


def legacy_clone_without_legacy_geometry_case(tmp):
    expect_success(tmp, ["-a", "lsilogic", "-s", "2048", "p.dsk"],
                   "Creating MonoSparse p.dsk size=2048 grainSize=128\n")
    expect(tmp, ["-C", "p.dsk", "-t", "4", "l.dsk"], 1,
           "Creating LegacySparse l.dsk size=2048\n"
           "A legacy sparse disk with the adapter of p.dsk cannot hold its capacity.\n")
    check(os.listdir(tmp) == ["p.dsk"], "files left: %s" % os.listdir(tmp))


CASES = [
    # Usage and option errors.
    ("HelpPrintsUsage", usage_case(["-h"])),
    ("NoDiskNamePrintsUsage", usage_case([])),
    ("SecondDiskNamePrintsUsage", usage_case(["a.dsk", "b.dsk"])),
    ("UnknownOptionPrintsUsage", usage_case(["-Z", "a.dsk"])),
    ("CipherOptionIsNotAccepted", usage_case(["-M", "AES-128", "a.dsk"])),
    ("ZeroSizeIsRefused", usage_case(["-s", "0", "a.dsk"], "Invalid size.\n")),
    ("NegativeSizeIsRefused", usage_case(["-s", "-5", "a.dsk"], "Invalid size.\n")),
    ("SizeThatIsNoNumberIsRefused", usage_case(["-s", "big", "a.dsk"], "Invalid size.\n")),
    ("OverflowingSizeIsRefused",
     usage_case(["-s", "9000000000000000000Tb", "a.dsk"], "Invalid size.\n")),
    ("SizeWithUnknownSuffixIsRefused", usage_case(["-s", "10X", "a.dsk"], "Invalid size.\n")),
    ("SizeWithSuffixOfOneLetterIsRefused",
     usage_case(["-s", "2048M", "a.dsk"], "Invalid size.\n")),
    ("SizeWithFractionIsRefused", usage_case(["-s", "1.5Gb", "a.dsk"], "Invalid size.\n")),
    ("SizeWithBlankBeforeSuffixIsRefused",
     usage_case(["-s", "5 Mb", "a.dsk"], "Invalid size.\n")),
    ("SizeWithTwoSuffixesIsRefused", usage_case(["-s", "1KbKb", "a.dsk"], "Invalid size.\n")),
    ("SuffixAloneIsRefused", usage_case(["-s", "Gb", "a.dsk"], "Invalid size.\n")),
    ("EmptySizeIsRefused", usage_case(["-s", "", "a.dsk"], "Invalid size.\n")),
    ("SizeWithSignIsRefused", usage_case(["-s", "+5", "a.dsk"], "Invalid size.\n")),
    ("ExtentSizeWithUnknownSuffixIsRefused",
     usage_case(["-d", "1Mbx", "a.dsk"], "Invalid size.\n")),
    ("UnknownCompressionPrintsOnlyUsage", usage_case(["-E", "compress:zip", "a.dsk"])),
    ("UnknownEncryptFlag",
     usage_case(["-E", "everything", "a.dsk"], "Invalid -E flag 'everything'\n")),
    ("UnknownAdapter", usage_case(["-a", "scsi", "a.dsk"], "Invalid adapter type: 'scsi'\n")),
    ("ClusteredAllocationIsRefused",
     usage_case(["-A", "2", "a.dsk"], "Allocate type '2' valid only on ZORB.\n")),
    ("ClusteredAllocationWordIsRefused", usage_case(["-A", "ZORBSCRUBPREALLOC", "a.dsk"],
                "Allocate type 'ZORBSCRUBPREALLOC' valid only on ZORB.\n")),
    ("UnknownAllocation", usage_case(["-A", "lazy", "a.dsk"], "Invalid Allocate type 'lazy'.\n")),
    ("UnknownDiskType", usage_case(["-t", "floppy", "a.dsk"],
                                         "Invalid disk type 'floppy'.\n")),
    ("UnknownDiskTypeNumber", usage_case(["-t", "14", "a.dsk"],
                                               "Invalid disk type '14'.\n")),
    # Key options that give no key end in the usage.
    ("KeyOptionWithoutWord", usage_case(["-K", "", "a.dsk"])),
    ("KeyOptionOfColonsOnly", usage_case(["-K", "::", "a.dsk"])),
    ("PublicKeyWithoutFile", usage_case(["-K", "pub", "a.dsk"])),
    # The usage follows the reason, on standard error.
    ("PublicKeyFileThatCannotBeRead",
     usage_case(["-K", "pub:none.key", "a.dsk"], stderr="none.key: read: I/O error.\n")),
    # The test passphrase enters the ring: the data is encrypted.
    ("TestPassphraseEncryptsTheData", encrypted_mono_sparse_case),
    ("EncryptedDescriptorIsThreePackages", encrypted_descriptor_case),
    ("EncryptDataWithoutKeyMakesAPlainDisk", data_without_key_case),
    # Keys asked for that do not come, and an encrypted descriptor without
    # a key: nothing is made unencrypted.
    ("PasswordThatCannotBeReadCreatesNothing",
     create_fails_case(["-K", "pw", "a.dsk"], NO_PASSWORD)),
    ("PasswordThatCannotBeReadBesideAnotherKeyCreatesNothing",
     create_fails_case(["-K", "test", "-K", "pw", "a.dsk"], NO_PASSWORD)),
    ("KeyWordInOtherCaseCreatesNothing",
     create_fails_case(["-K", "PW", "-E", "data", "-o", "fast", "a.dsk"], NO_KEY)),
    ("UnknownKeyWordCreatesNothing", create_fails_case(["-K", "none:x", "a.dsk"], NO_KEY)),
    ("EncryptDescriptorWithoutKeyCreatesNothing",
     create_fails_case(["-E", "descriptor", "a.dsk"], NO_KEY)),
    # A descriptor that cannot be encrypted: the disk made for it is
    # removed again.
    ("DescriptorThatCannotBeEncryptedLeavesNothing", create_fails_case(
        ["-K", "test", "-E", "descriptor", "-t", "legacySparse", "l.dsk"],
        "Creating LegacySparse l.dsk size=1008\nl.dsk: DiskLib_ReencryptDescriptor: Only sparse "
        "extents with embedded descriptors may be encrypted.\n")),
    ("ChildWithEncryptedDescriptorCreatesNothing", create_fails_case(
        ["-K", "test", "-E", "descriptor", "-f", "p.dsk", "c.dsk"],
        "The descriptor of a child disk cannot be encrypted; nothing is created.\n")),
    ("ChildWithPasswordCreatesNothing",
     create_fails_case(["-K", "pw", "-f", "p.dsk", "c.dsk"], NO_PASSWORD)),
    ("CloneWithPasswordCreatesNothing",
     create_fails_case(["-K", "pw", "-C", "p.dsk", "c.dsk"], NO_PASSWORD)),
    # Devices.
    ("PartitionListWithoutDevice", regular_file_device_case(
        ["-p", "a.dsk"],
        "DiskLib_GetPartitionListFromDevice() failed. %s.\n" % INVALID_DEVICE)),
    ("PartitionListOfRegularFile", regular_file_device_case(
        ["-p", "-D", "plain", "a.dsk"],
        "DiskLib_GetPartitionListFromDevice() failed. %s.\n" % INVALID_DEVICE)),
    ("PartitionedDeviceWithoutDevice", create_fails_case(
        ["-t", "partitionedDevice", "a.dsk"],
        "Creating PartitionedDevice a.dsk device=\n"
        "DiskLib_GetPartitionListFromDevice() failed: %s.\n" % INVALID_DEVICE)),
    ("FullDeviceByNumberWithoutDevice", create_fails_case(
        ["-t", "6", "a.dsk"],
        "Creating FullDevice a.dsk device=\n"
        "DiskLib_GetPartitionListFromDevice() failed: %s.\n" % INVALID_DEVICE)),
    # Sources that do not exist.
    ("CloneSourceMissing", create_fails_case(
        ["-C", "none.dsk", "a.dsk"], "DiskLib_Open() failed. %s (27).\n" % NOT_FOUND)),
    ("ParentMissing", parent_missing_case),
    # Sizes with suffixes, shown by a clustered disk that the host refuses.
    ("SizeInSectors", size_line_case("10", 10, INVALID)),
    ("SizeInKb", size_line_case("1kb", 2, INVALID)),
    ("SizeInMbAnyCase", size_line_case("3MB", 6144)),
    ("SizeInGb", size_line_case("2Gb", 4194304)),
    ("SizeInTb", size_line_case("1tB", 2147483648)),
    ("ClusteredKindsAreRefusedByNumber", create_fails_case(
        ["-t", "13", "-D", "/dev/null", "a.dsk"],
        "Creating Zorb disk a.dsk(/dev/null) size=1008\nFailed to create disk: %s.\n"
        % INVALID)),
    ("DiskTooSmallForOneCylinderIsRefused", create_fails_case(
        ["-t", "0", "-s", "1KB", "a.dsk"],
        "Creating MonoSparse a.dsk size=2 grainSize=128\nFailed to create disk: %s.\n"
        % INVALID)),
    # Creation.
    ("MonoSparseByDefault", mono_sparse_case([], 1008)),
    ("MonoSparseOf2Gb", mono_sparse_case(["-s", "2Gb"], 4194304)),
    ("MonoSparseOf1MbByNumber", mono_sparse_case(["-t", "0", "-s", "1mb"], 2048)),
    ("MonoSparseWithGrainSize", mono_sparse_case(["-g", "64"], 1008, 64)),
    ("MonoSparseCompressed", mono_sparse_case(["-E", "compress"], 1008, compressed=True)),
    ("MonoSparseCompressedDeflate",
     mono_sparse_case(["-E", "Compress:deflate"], 1008, compressed=True)),
    ("MonoSparseCompressNone", mono_sparse_case(["-E", "compress:none"], 1008)),
    ("MonoSparseOtherOptionIsIgnored", mono_sparse_case(["-o", "fast"], 1008)),
    ("TwoGBSparseWithSmallExtents", two_gb_sparse_case),
    ("MonoFlat", flat_case(
        ["-t", "MONOFLAT", "-A", "zeroPreAlloc"], "Creating MonoFlat f.dsk size=1008 alloc=0\n",
        "monolithicFlat", ["f-flat.dsk"], 1008)),
    ("TwoGBFlatAnyCase", flat_case(
        ["-t", "TWOGBFLAT", "-s", "1Mb"], "Creating TwoGBFlat f.dsk size=2048 alloc=0\n",
        "twoGbMaxExtentFlat", ["f-f001.dsk"], 2048)),
    ("TwoGBFlatByNumber", flat_case(
        ["-t", "3", "-A", "0"], "Creating TwoGBFlat f.dsk size=1008 alloc=1\n",
        "twoGbMaxExtentFlat", ["f-f001.dsk"], 1008)),
    ("LegacySparse", legacy_case("legacySparse", False)),
    ("LegacySparseDynamicTables", legacy_case("5", True)),
    ("CleanUpRemovesTheNewDisk", clean_up_case),
    # Clone and children.
    ("CloneToFlatCopiesTheData", clone_case),
    ("CloneToCompressedSparse", clone_to_compressed_case),
    ("ChildReadsItsParentsData", child_case),
    ("SplitSparseChild", split_child_case),
    ("GenerationChildNeedsOneGenerationFile", generation_child_without_generation_file_case),
    ("ChildOfFlatTypeIsRefused", child_of_wrong_type_case),
    ("LegacyCloneTakesWholeCylindersThatHoldTheSource", legacy_clone_case),
    ("LegacyCloneWithoutLegacyGeometryCreatesNothing", legacy_clone_without_legacy_geometry_case),
    ("FailedMonoFlatCloneLeavesNothing", failed_flat_clone_case(
        "monoFlat", "1", "Creating MonoFlat out.dsk size=1024 alloc=1\n")),
    ("FailedPreallocatedMonoFlatCloneLeavesNothing", failed_flat_clone_case(
        "monoFlat", "0", "Creating MonoFlat out.dsk size=1024 alloc=0\n")),
    ("FailedTwoGBFlatCloneLeavesNothing", failed_flat_clone_case(
        "twoGBFlat", "1", "Creating TwoGBFlat out.dsk size=1024 alloc=0\n")),
    # Locks: a disk another process writes is neither cloned nor given a
    # child; one that others only read is.
    ("ChildOfParentHeldByWriterIsRefused", child_of_written_parent_case),
    ("ChildOfParentThatSorrelWritesIsRefused", child_while_sorrel_writes_case),
    ("CloneOfDiskThatSorrelWritesIsRefused", clone_while_sorrel_writes_case),
    ("SecondWriterOfDiskThatSorrelWritesIsRefused", second_sorrel_writer_case),
    ("CloneOfSourceHeldByWriterIsRefused", clone_of_written_source_case),
    ("CloneAndChildOfSourceOthersReadAreMade", clone_and_child_of_read_source_case),
]


def main():
    return run_cases(CASES)


if __name__ == "__main__":
    sys.exit(main())
