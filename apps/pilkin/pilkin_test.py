#!/usr/bin/env python3
"""End-to-end tests of pilkin on small extent files made here, byte by byte,
from the sparse file layout (independently of the library's writers).

Usage: pilkin_test.py PATH_TO_PILKIN
"""

import os
import struct
import subprocess
import sys
import tempfile

PILKIN = sys.argv[1]

USAGE = (
    "Tarnex pilkin.\n"
    "Usage: %s <action> <target, [rTarget]> <disk>\n"
    " Actions:\n"
    "    -p                          - Print\n"
    "    -u                          - Mark disk as shutdown uncleanly\n"
    "    -r <value>                  - Truncate extent by <value> bytes\n"
    "    -w <value>                  - Write (only valid for GDE/GTE)\n"
    " Targets:\n"
    "    -d                          - Specify GD\n"
    "    -D                          - Specify RGD\n"
    "    -t <gdIndex>                - Specify GT/GDE by gdIndex\n"
    "    -T <gdIndex>                - Specify RGT/RGDE by gdIndex\n"
    "    -e <gdIndex,gtIndex>        - Specify a GTE by gdIndex,gtIndex\n"
    "    -E <gdIndex,gtIndex>        - Specify a RGTE by gdIndex,gtIndex\n"
) % PILKIN

SECTOR = 512


def gt_value(d, t):
    return 1000 * d + t + 2


def rgt_value(d, t):
    return 1000 * d + t + 502


# The current-format fixture: 10 directory entries, 16 entries per table,
# grains of 8 sectors, a 2-sector embedded descriptor, redundant metadata.
# Header at 0, descriptor at 1-2, RGD at 3 with RGTs at 4-13, GD at 14 with
# GTs at 15-24, zero fill to overHead 32 (whole grains).
CUR = dict(num_gdes=10, gtes=16, grain=8, desc=2, rgd=3, gd=14, overhead=32)


def current_extent(holes=(), gd_offset=None):
    c = CUR
    b = bytearray(c["overhead"] * SECTOR)
    struct.pack_into(
        "<4sIIQQQQIQQQB4sH", b, 0, b"OMUL", 1, 0x3,
        c["num_gdes"] * c["gtes"] * c["grain"], c["grain"], 1, c["desc"], c["gtes"],
        c["rgd"], c["gd"] if gd_offset is None else gd_offset, c["overhead"], 0,
        b"\n \r\n", 0)
    b[SECTOR:SECTOR + 30] = b"# Disk DescriptorFile\nversion=1"[:30]
    for dir_offset, value in ((c["rgd"], rgt_value), (c["gd"], gt_value)):
        for d in range(c["num_gdes"]):
            gde = 0 if d in holes else dir_offset + 1 + d
            struct.pack_into("<I", b, dir_offset * SECTOR + 4 * d, gde)
            for t in range(c["gtes"]):
                struct.pack_into("<I", b, (dir_offset + 1 + d) * SECTOR + 4 * t, value(d, t))
    return bytes(b)


# The legacy fixture: a base disk, 3 root entries at sector 4, tables of 512
# entries at 5, 9 and 13, 17 sectors in all; generation 5.
def legacy_extent():
    b = bytearray(17 * SECTOR)
    struct.pack_into("<4sIIIIIIIIII", b, 0, b"COWD", 3, 0x1B, 3 * 512 * 16, 16, 4, 3, 17,
                     3 * 512 * 16, 1, 1)
    struct.pack_into("<I", b, 1060, 5)
    struct.pack_into("<I", b, 1636, 5)
    b[1640:1643] = b"ide"
    struct.pack_into("<IIIIIIIIII", b, 1648, 0, 1, 0, 0, 0, 0, 0, 0x3FF800, 2, 0)
    for d in range(3):
        struct.pack_into("<I", b, 4 * SECTOR + 4 * d, 5 + 4 * d)
        for t in range(512):
            struct.pack_into("<I", b, (5 + 4 * d) * SECTOR + 4 * t, gt_value(d, t))
    return bytes(b)


def rows(entries):
    text = ""
    for i, e in enumerate(entries):
        if i % 8 == 0:
            text += "\n%4d: " % i
        text += " %8u" % e
    return text + "\n"


def gd_dump(entries):
    return ("DISKLIB-SPUTIL: ****** Dumping Grain Directory ******\n" + rows(entries) +
            "DISKLIB-SPUTIL: ****** End of grain directory dump ******\n")


def gt_dump(gd_index, sector, entries):
    return ("DISKLIB-SPUTIL: ****** Dumping Grain Table (%d @ %d)******\n" % (gd_index, sector) +
            rows(entries) + "DISKLIB-SPUTIL: ****** End of grain table dump ******\n")


def put32(data, offset, value):
    b = bytearray(data)
    struct.pack_into("<I", b, offset, value)
    return bytes(b)


def put8(data, offset, value):
    b = bytearray(data)
    b[offset] = value
    return bytes(b)


GD = [15 + d for d in range(10)]
RGD = [4 + d for d in range(10)]

# The pinned text of one dump, written out in full.
assert gd_dump(GD) == (
    "DISKLIB-SPUTIL: ****** Dumping Grain Directory ******\n"
    "\n   0:        15       16       17       18       19       20       21       22"
    "\n   8:        23       24\n"
    "DISKLIB-SPUTIL: ****** End of grain directory dump ******\n")

CUR_FILE = current_extent()
HOLES_FILE = current_extent(holes=(5,))
LEGACY_FILE = legacy_extent()
UNFIT_FILE = current_extent(gd_offset=100000)

# (name, file contents or None for no file, arguments (FILE for the file),
#  expected stdout, expected exit status, expected file afterwards or None
#  for unchanged). Output None checks only that something was printed.
CASES = [
    # Printing.
    ("print GD", CUR_FILE, ["-p", "-d", "FILE"], gd_dump(GD), 0, None),
    ("print RGD", CUR_FILE, ["-p", "-D", "FILE"], gd_dump(RGD), 0, None),
    ("print GD and RGD", CUR_FILE, ["-p", "-d", "-D", "FILE"], gd_dump(GD) + gd_dump(RGD), 0,
     None),
    ("print GT", CUR_FILE, ["-p", "-t", "3", "FILE"],
     gt_dump(3, 18, [gt_value(3, t) for t in range(16)]), 0, None),
    ("print RGT", CUR_FILE, ["-p", "-T", "4", "FILE"],
     gt_dump(4, 8, [rgt_value(4, t) for t in range(16)]), 0, None),
    ("print GT and RGT", CUR_FILE, ["-p", "-t", "3", "-T", "4", "FILE"],
     gt_dump(3, 18, [gt_value(3, t) for t in range(16)]) +
     gt_dump(4, 8, [rgt_value(4, t) for t in range(16)]), 0, None),
    ("print GTE", CUR_FILE, ["-p", "-e", "0,5", "FILE"], "GTE[0][5]=7\n", 0, None),
    ("print RGTE", CUR_FILE, ["-p", "-E", "2,1", "FILE"], "RGTE[2][1]=2503\n", 0, None),
    ("print GTE and RGTE", CUR_FILE, ["-p", "-e", "1,2", "-E", "9,15", "FILE"],
     "GTE[1][2]=1004\nRGTE[9][15]=9517\n", 0, None),
    ("last index wins", CUR_FILE, ["-p", "-t", "1", "-t", "3", "FILE"],
     gt_dump(3, 18, [gt_value(3, t) for t in range(16)]), 0, None),
    ("print legacy root directory", LEGACY_FILE, ["-p", "-d", "FILE"], gd_dump([5, 9, 13]), 0,
     None),
    ("print legacy table", LEGACY_FILE, ["-p", "-t", "2", "FILE"],
     gt_dump(2, 13, [gt_value(2, t) for t in range(512)]), 0, None),
    ("print legacy GTE", LEGACY_FILE, ["-p", "-e", "1,511", "FILE"], "GTE[1][511]=1513\n", 0,
     None),
    # Writing.
    ("write GDE", CUR_FILE, ["-w", "99", "-t", "2", "FILE"],
     "Writing 99 to GD[2] (used to be 17)\n", 0, put32(CUR_FILE, 14 * SECTOR + 8, 99)),
    ("write RGDE", CUR_FILE, ["-w", "99", "-T", "2", "FILE"],
     "Writing 99 to RGD[2] (used to be 6)\n", 0, put32(CUR_FILE, 3 * SECTOR + 8, 99)),
    ("write GDE and RGDE", CUR_FILE, ["-w", "98", "-t", "1", "-T", "9", "FILE"],
     "Writing 98 to GD[1] (used to be 16)\nWriting 98 to RGD[9] (used to be 13)\n", 0,
     put32(put32(CUR_FILE, 14 * SECTOR + 4, 98), 3 * SECTOR + 36, 98)),
    ("write GTE", CUR_FILE, ["-w", "77", "-e", "2,3", "FILE"],
     "Writing 77 to GT[2][3] (used to be 2005)\n", 0, put32(CUR_FILE, 17 * SECTOR + 12, 77)),
    ("write RGTE", CUR_FILE, ["-w", "77", "-E", "2,3", "FILE"],
     "Writing 77 to RGT[2][3] (used to be 2505)\n", 0, put32(CUR_FILE, 6 * SECTOR + 12, 77)),
    ("write GTE and RGTE", CUR_FILE, ["-w", "76", "-e", "0,0", "-E", "9,15", "FILE"],
     "Writing 76 to GT[0][0] (used to be 2)\nWriting 76 to RGT[9][15] (used to be 9517)\n", 0,
     put32(put32(CUR_FILE, 15 * SECTOR, 76), 13 * SECTOR + 60, 76)),
    ("write legacy GTE", LEGACY_FILE, ["-w", "5", "-e", "1,7", "FILE"],
     "Writing 5 to GT[1][7] (used to be 1009)\n", 0, put32(LEGACY_FILE, 9 * SECTOR + 28, 5)),
    ("write legacy GDE", LEGACY_FILE, ["-w", "0", "-t", "2", "FILE"],
     "Writing 0 to GD[2] (used to be 13)\n", 0, put32(LEGACY_FILE, 4 * SECTOR + 8, 0)),
    # Unclean marking and truncation.
    ("unclean sets byte 72", CUR_FILE, ["-u", "FILE"], "", 0, put8(CUR_FILE, 72, 1)),
    ("unclean ignores targets and the print", CUR_FILE, ["-u", "-p", "-d", "-t", "1", "FILE"],
     "", 0, put8(CUR_FILE, 72, 1)),
    ("legacy unclean sets the flag and the generation pair", LEGACY_FILE, ["-u", "FILE"], "", 0,
     put32(put32(LEGACY_FILE, 8, 0x1F), 1636, 4)),
    ("truncate", CUR_FILE, ["-r", "512", "FILE"], "", 0, CUR_FILE[:-512]),
    ("truncate ignores the print", CUR_FILE, ["-p", "-r", "512", "FILE"], "", 0,
     CUR_FILE[:-512]),
    ("truncate by 0", CUR_FILE, ["-r", "0", "FILE"], "", 0, None),
    ("a negative count lengthens the file", CUR_FILE, ["-r", "-1024", "FILE"], "", 0,
     CUR_FILE + bytes(1024)),
    ("truncate beyond the size is refused", CUR_FILE, ["-r", "100000", "FILE"],
     "Cannot truncate 100000 bytes off a file of 16384 bytes.\n", 1, None),
    # Validation.
    ("no options", None, [], "No action specified\n" + USAGE, 1, None),
    ("no target", CUR_FILE, ["-p", "FILE"], "No target specified\n" + USAGE, 1, None),
    ("write to GD", CUR_FILE, ["-w", "5", "-d", "FILE"],
     "Invalid request to write to GD/RGD\n" + USAGE, 1, None),
    ("write to RGD", CUR_FILE, ["-w", "5", "-D", "FILE"],
     "Invalid request to write to GD/RGD\n" + USAGE, 1, None),
    ("two target groups", CUR_FILE, ["-p", "-d", "-t", "3", "FILE"],
     "Multiple invalid target specified\n" + USAGE, 1, None),
    ("table and entry groups", CUR_FILE, ["-p", "-T", "3", "-E", "1,1", "FILE"],
     "Multiple invalid target specified\n" + USAGE, 1, None),
    ("entry without table index", CUR_FILE, ["-p", "-e", "3", "FILE"],
     "Invalid index arguments specified\n" + USAGE, 1, None),
    ("redundant entry without table index", CUR_FILE, ["-w", "1", "-E", "3", "FILE"],
     "Invalid index arguments specified\n" + USAGE, 1, None),
    ("print and write at once", CUR_FILE, ["-p", "-w", "24", "-e", "0,1", "FILE"],
     "Invalid request to print and write at once\n" + USAGE, 1, None),
    ("write a negative value", CUR_FILE, ["-w", "-2", "-e", "0,1", "FILE"],
     "Writing -2 to GT[0][1] (used to be 3)\n", 0, put32(CUR_FILE, 15 * SECTOR + 4, 0xFFFFFFFE)),
    ("write the largest value", CUR_FILE, ["-w", "4294967295", "-e", "0,1", "FILE"],
     "Writing -1 to GT[0][1] (used to be 3)\n", 0, put32(CUR_FILE, 15 * SECTOR + 4, 0xFFFFFFFF)),
] + [
    # Values that are not numbers, or not numbers of their range.
    ("%s %r" % (option, value), CUR_FILE, [option, value] + rest + ["FILE"],
     "Invalid value '%s' for %s\n" % (value, option) + USAGE, 1, None)
    for option, value, rest in [
        ("-r", "-2147483649", []), ("-r", "12x", []), ("-r", "-", []), ("-r", "", []), ("-r", "2147483648", []),
        ("-w", "x", ["-e", "0,1"]), ("-w", "4294967296", ["-e", "0,1"]),
        ("-w", "-2147483649", ["-e", "0,1"]), ("-w", "1 ", ["-e", "0,1"]),
        ("-t", "-1", ["-p"]), ("-t", "one", ["-p"]), ("-T", "+1", ["-p"]),
        ("-e", "0,x", ["-p"]), ("-e", "x", ["-p"]), ("-e", "0,", ["-p"]), ("-E", ",1", ["-p"]),
        ("-E", "1,2,3", ["-p"]),
    ]
] + [
    ("no disk", None, ["-p", "-d"], "No disk specified\n" + USAGE, 1, None),
    ("two disks", CUR_FILE, ["-p", "-d", "FILE", "FILE"], "No disk specified\n" + USAGE, 1,
     None),
    ("unclean without disk", None, ["-u"], "No disk specified\n" + USAGE, 1, None),
    ("unknown option", CUR_FILE, ["-x", "FILE"], USAGE, 1, None),
    ("missing option value", None, ["-r"], USAGE, 1, None),
    # Files that cannot be worked on.
    ("missing file", None, ["-p", "-d", "FILE"], "Failed to open FILE, aioErr=", 7, None),
    ("unknown magic", b"ABCD" + bytes(1020), ["-p", "-d", "FILE"], "Invalid magic # 0x44434241\n",
     16, None),
    ("file shorter than a magic", b"OM", ["-p", "-d", "FILE"], "Failed to read magic number: ",
     None, None),
    ("redundant directory of a legacy file", LEGACY_FILE, ["-p", "-D", "FILE"],
     "Can't read redundant grain metadata from legacy disk!\n", 1, None),
    ("redundant table of a legacy file", LEGACY_FILE, ["-w", "1", "-E", "0,0", "FILE"],
     "Can't read redundant grain metadata from legacy disk!\n", 1, None),
    # Indices and directory entries the extent does not have.
    ("directory index beyond the directory", CUR_FILE, ["-p", "-t", "10", "FILE"],
     "Index 10 is outside the GD (10 entries).\n", 1, None),
    ("redundant index beyond the directory", CUR_FILE, ["-w", "1", "-T", "4000000", "FILE"],
     "Index 4000000 is outside the RGD (10 entries).\n", 1, None),
    ("table index beyond the table", CUR_FILE, ["-w", "1", "-e", "0,16", "FILE"],
     "Index 16 is outside the GT (16 entries).\n", 1, None),
    ("redundant table index beyond the table", CUR_FILE, ["-p", "-E", "0,99", "FILE"],
     "Index 99 is outside the RGT (16 entries).\n", 1, None),
    ("legacy directory index", LEGACY_FILE, ["-w", "1", "-e", "3,0", "FILE"],
     "Index 3 is outside the GD (3 entries).\n", 1, None),
    ("print a table that does not exist", HOLES_FILE, ["-p", "-t", "5", "FILE"],
     "GD[5] is 0: there is no grain table.\n", 1, None),
    ("write into a table that does not exist", HOLES_FILE, ["-w", "3", "-e", "5,0", "FILE"],
     "GD[5] is 0: there is no grain table.\n", 1, None),
    ("redundant table that does not exist", HOLES_FILE, ["-p", "-E", "5,1", "FILE"],
     "RGD[5] is 0: there is no grain table.\n", 1, None),
    ("header that does not fit the file", UNFIT_FILE, ["-p", "-d", "FILE"],
     "The header's grain metadata does not fit the file: ", 16, None),
]


def run_case(tmp, case):
    name, contents, args, expected_out, expected_rc, expected_file = case
    path = os.path.join(tmp, "extent.img")
    if os.path.exists(path):
        os.unlink(path)
    if contents is not None:
        with open(path, "wb") as f:
            f.write(contents)
    argv = [PILKIN] + [path if a == "FILE" else a for a in args]
    proc = subprocess.run(argv, capture_output=True, text=True)
    failures = []
    out = proc.stdout
    expected_out = expected_out.replace("FILE", path)
    if expected_out.endswith("\n") or expected_out == "":
        if out != expected_out:
            failures.append("stdout %r, expected %r" % (out[:2000], expected_out[:2000]))
    elif not out.startswith(expected_out):
        failures.append("stdout %r does not start with %r" % (out, expected_out))
    if expected_rc is None:
        if proc.returncode in (0, 1):
            failures.append("exit status %d, expected a disk library error" % proc.returncode)
    elif proc.returncode != expected_rc:
        failures.append("exit status %d, expected %d" % (proc.returncode, expected_rc))
    if proc.stderr:
        failures.append("stderr %r" % proc.stderr)
    if contents is not None:
        with open(path, "rb") as f:
            after = f.read()
        want = contents if expected_file is None else expected_file
        if after != want:
            diff = [i for i in range(min(len(after), len(want))) if after[i] != want[i]]
            failures.append("file differs: sizes %d/%d, bytes %s" % (len(after), len(want),
                                                                    diff[:10]))
    return ["%s: %s" % (name, f) for f in failures]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for case in CASES:
            failures += run_case(tmp, case)
    for f in failures:
        print("FAIL " + f)
    print("%d cases, %d failures" % (len(CASES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
