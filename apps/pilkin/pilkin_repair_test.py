#!/usr/bin/env python3
"""Damage made with pilkin to a monolithic sparse disk (entries of the
primary or redundant tables and directories changed, bytes cut off the end,
the unclean mark) is found by the disk library's check, classified, and
repaired to a consistent file that reads what survived the damage.

The disk is made with corvane and written (through the library) with
diskCheckTool, which also runs the check, the repair and the reads. The
file's consistency after a repair is judged here from its bytes.

Usage: pilkin_repair_test.py PILKIN CORVANE DISKCHECKTOOL
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from testReport import check, finish  # noqa: E402

PILKIN, CORVANE, TOOL = sys.argv[1:4]
SECTOR = 512
GRAIN = 128
CAPACITY = 4096  # 32 grains, one grain table
# Grains written, in this order (so the file's order is not the logical one).
WRITTEN = [3, 0, 7, 1, 9, 2]
INVAL = 1  # the kind of DISKLIBERR_INVAL: an unrepairable disk

def grain_bytes(seed):
    return bytes((i * 7 + seed * 29 + i // 512) & 0xFF for i in range(GRAIN * SECTOR))


class Sparse:
    """The grain metadata of a current-format file, from its bytes."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        self.flags, = struct.unpack_from("<I", d, 8)
        self.grain, = struct.unpack_from("<Q", d, 20)
        self.gtes, = struct.unpack_from("<I", d, 44)
        self.rgd, self.gd, self.overhead = struct.unpack_from("<QQQ", d, 48)
        self.unclean = d[72]

    def entry(self, directory, d, t):
        gde, = struct.unpack_from("<I", self.data, directory * SECTOR + 4 * d)
        value, = struct.unpack_from("<I", self.data, gde * SECTOR + 4 * t)
        return value

    def gte(self, grain, redundant=False):
        return self.entry(self.rgd if redundant else self.gd, 0, grain)

    def consistent(self):
        """Both copies agree, every grain lies inside the file, each place
        is used once, no place is left unused, the file is whole grains."""
        size = len(self.data) // SECTOR
        if len(self.data) % (self.grain * SECTOR) != 0:
            return "the file is not whole grains"
        used = set()
        for g in range(CAPACITY // self.grain):
            a, b = self.gte(g), self.gte(g, True)
            if a != b:
                return "grain %d: %d / %d" % (g, a, b)
            if a > 1:
                if a % self.grain or a < self.overhead or a + self.grain > size:
                    return "grain %d at %d" % (g, a)
                if a in used:
                    return "place %d used twice" % a
                used.add(a)
        places = set(range(self.overhead, size, self.grain))
        if places != used:
            return "places not used: %s" % sorted(places - used)
        return None


def run(args, cwd=None):
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd)


def make_disk(tmp):
    """The disk, and the bytes every grain should read."""
    path = os.path.join(tmp, "d.dsk")
    result = run([CORVANE, "-s", str(CAPACITY), "d.dsk"], cwd=tmp)
    check(result.returncode == 0, "corvane: %s" % result.stdout)
    want = {}
    for g in WRITTEN:
        data = os.path.join(tmp, "grain")
        with open(data, "wb") as f:
            f.write(grain_bytes(g + 1))
        result = run([TOOL, "write", path, str(g * GRAIN), data])
        check(result.returncode == 0, "write grain %d: %s" % (g, result.stdout))
        want[g] = grain_bytes(g + 1)
    return path, want


def pilkin(path, *args):
    result = run([PILKIN] + list(args) + [path])
    check(result.returncode == 0, "pilkin %s: %d %s" % (" ".join(args), result.returncode,
                                                       result.stdout))


def findings(path):
    result = run([TOOL, "check", path])
    line = result.stdout.split("\n")[0]
    return dict(kv.split("=") for kv in line.split())


def expect_data(path, want, what):
    out = path + ".data"
    result = run([TOOL, "read", path, out])
    if not check(result.returncode == 0, "%s: read: %s" % (what, result.stdout)):
        return
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    for g in range(CAPACITY // GRAIN):
        got = data[g * GRAIN * SECTOR:(g + 1) * GRAIN * SECTOR]
        check(got == want.get(g, bytes(GRAIN * SECTOR)), "%s: grain %d reads wrong" % (what, g))


# (name, damage(path, sparse) -> how the data changes (grain -> bytes or None
#  for zeros), expected flags (needsRepair, unrepairable, scary)).
def lost(*grains):
    return {g: None for g in grains}


CASES = [
    ("redundant entry cleared",
     lambda p, s: (pilkin(p, "-w", "0", "-E", "0,7"), {})[1], ("1", "0", "1")),
    ("primary entry cleared",
     lambda p, s: (pilkin(p, "-w", "0", "-e", "0,7"), {})[1], ("1", "0", "1")),
    ("redundant entry cleared after an unclean shutdown",
     lambda p, s: (pilkin(p, "-u"), pilkin(p, "-w", "0", "-E", "0,7"), {})[2],
     ("1", "0", "0")),
    ("both entries of a grain cleared",
     lambda p, s: (pilkin(p, "-w", "0", "-e", "0,1"), pilkin(p, "-w", "0", "-E", "0,1"),
                   lost(1))[2], ("1", "0", "1")),
    ("bytes cut off the end",
     lambda p, s: (pilkin(p, "-r", "100"), lost(2))[1], ("1", "0", "1")),
    ("directory entry changed",
     lambda p, s: (pilkin(p, "-w", "999", "-t", "0"), {})[1], ("1", "0", "1")),
    ("redundant directory entry changed",
     lambda p, s: (pilkin(p, "-w", "999", "-T", "0"), {})[1], ("1", "0", "1")),
    ("a grain's entries pointed at another grain",
     lambda p, s: (pilkin(p, "-w", str(s.gte(3)), "-e", "0,9"),
                   pilkin(p, "-w", str(s.gte(3)), "-E", "0,9"), {9: grain_bytes(4)})[2],
     ("1", "0", "1")),
    ("unclean mark alone", lambda p, s: (pilkin(p, "-u"), {})[1], ("0", "0", "0")),
    # The redundant entry points at a grain that another entry holds: the
    # primary one is right.
    ("redundant entry pointed at another entry's grain",
     lambda p, s: (pilkin(p, "-w", str(s.gte(0)), "-E", "0,7"), {})[1], ("1", "0", "1")),
    # Not repairable: the file is left alone.
    ("both directory copies changed",
     lambda p, s: (pilkin(p, "-w", "999", "-t", "0"), pilkin(p, "-w", "990", "-T", "0"),
                   None)[2], ("1", "1", "1")),
    ("two different grains in one entry pair",
     lambda p, s: (pilkin(p, "-w", "0", "-e", "0,1"), pilkin(p, "-w", "0", "-E", "0,1"),
                   pilkin(p, "-w", str(s.gte(1)), "-E", "0,7"), None)[3], ("1", "1", "1")),
]


def run_case(tmp, disk, name, damage, flags):
    path = os.path.join(tmp, "d.dsk")
    shutil.copyfile(disk[0], path)
    want = dict(disk[1])
    change = damage(path, Sparse(path))
    got = findings(path)
    check((got.get("needsRepair"), got.get("unrepairable"), got.get("scary")) == flags,
          "%s: check says %s" % (name, got))
    if change is None:
        with open(path, "rb") as f:
            before = f.read()
        result = run([TOOL, "repair", path])
        check(result.returncode == INVAL, "%s: repair of an unrepairable disk: %d %s"
              % (name, result.returncode, result.stdout))
        with open(path, "rb") as f:
            check(f.read() == before, "%s: an unrepairable disk was changed" % name)
        return
    # The recovery's last line but one is the check after it.
    result = run([TOOL, "recover", path])
    check(result.returncode == 0, "%s: recover: %s" % (name, result.stdout))
    check(result.stdout.rstrip("\n").split("\n")[-2].startswith("needsRepair=0"),
          "%s: still needs repair: %s" % (name, result.stdout))
    problem = Sparse(path).consistent()
    check(problem is None, "%s: inconsistent after repair: %s" % (name, problem))
    for g, data in change.items():
        if data is None:
            want.pop(g, None)
        else:
            want[g] = data
    expect_data(path, want, name)


def main():
    with tempfile.TemporaryDirectory() as made:
        disk = make_disk(made)
        for name, damage, flags in CASES:
            with tempfile.TemporaryDirectory() as tmp:
                run_case(tmp, disk, name, damage, flags)


main()
finish("all %d cases passed" % len(CASES))
