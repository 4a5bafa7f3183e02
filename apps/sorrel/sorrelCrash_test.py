#!/usr/bin/env python3
"""Crash tests of sorrel: a replay of whole-grain writes on a copy of a
monolithic sparse disk is killed (SIGKILL) at a random moment, under a
random grain table write policy. After each kill the file is read byte by
byte (independently of the library): every grain table entry points at a
whole grain of written data inside the file that no other entry shares, and
every redundant entry is the entry itself or not yet written. The data of an
earlier replay that closed the disk reads back, sorrel opens the disk again,
and a further replay takes new grains and closes the disk cleanly.

Usage: sorrelCrash_test.py PATH_TO_SORREL
The number of kills is VDISK_CRASH_RUNS (default 5; bench/faults.sh runs
many more); VDISK_CRASH_SEED fixes the random choices.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from testReport import check, finish  # noqa: E402
import sparseImage  # noqa: E402  (beside this file)

SORREL = sys.argv[1]
# sorrel's exit status when the disk needs repair.
NEEDS_REPAIR = 15
# Checks and repairs a disk whose open asks for it (diskCheckTool recover).
DISK_CHECK_TOOL = sys.argv[2]
SECTOR = 512

# The disk: 16384 sectors, grains of 8 sectors, four tables of 512 entries,
# redundant metadata. Header at 0, descriptor at 1-2, RGD at 3 with its
# tables at 4-19, GD at 20 with its tables at 21-36, zero fill to overHead
# 40.
CAP, GRAIN, GTES = 16384, 8, 512
OVERHEAD = sparseImage.layout(CAP, GRAIN, GTES)[2]
NUM_GRAINS = CAP // GRAIN
FIRST_ROUND = range(0, 128)  # grains the first, completed replay writes

POLICIES = ["noDelay", "delayToGT", "delayToFlush"]


def sparse_disk(name):
    return sparseImage.sparse_disk(name, CAP, GRAIN, GTES)


entry = sparseImage.entry


def whole_grain_writes(grains):
    return "".join("TRACE: write s: %d    n: %d : 1\nTRACE: vlen: %d\n" %
                   (g * GRAIN, GRAIN, GRAIN * SECTOR) for g in grains)


def reads_of_everything():
    step = 256
    return "".join("TRACE: read s: %d    n: %d : 1\nTRACE: vlen: %d\n" % (s, step, step * SECTOR)
                   for s in range(0, CAP, step))


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def sorrel(args, workdir):
    return subprocess.run([SORREL, "-Q"] + args, cwd=workdir, capture_output=True, text=True)


def check_file(data, what, written):
    """The entries of `data` are sound; the grains of `written` are there."""
    sectors = len(data) // SECTOR
    check(data[:4] == b"OMUL", "%s: header magic" % what)
    used = {}
    for g in range(NUM_GRAINS):
        e = entry(data, g)
        r = entry(data, g, True)
        if not check(r in (0, e), "%s: redundant entry %d of grain %d, entry %d" % (what, r, g, e)):
            return
        if e < 2:
            check(g not in written, "%s: grain %d written before is gone" % (what, g))
            continue
        if not check(e >= OVERHEAD and (e - OVERHEAD) % GRAIN == 0 and e + GRAIN <= sectors,
                     "%s: grain %d at %d of %d sectors" % (what, g, e, sectors)):
            return
        if not check(e not in used, "%s: grains %s and %d share %d" % (what, used.get(e), g, e)):
            return
        used[e] = g
        grain = data[e * SECTOR:(e + GRAIN) * SECTOR]
        if not check(grain == b"\xff" * len(grain), "%s: grain %d at %d holds unwritten bytes" %
                     (what, g, e)):
            return


def kill_once(workdir, pristine, rng, label, run):
    disk = os.path.join(workdir, "disk.dsk")
    shutil.copyfile(pristine, disk)
    policy = rng.choice(POLICIES)
    later = [g for g in range(len(FIRST_ROUND), NUM_GRAINS)]
    rng.shuffle(later)
    replay = write_file(os.path.join(workdir, "kill.txt"), whole_grain_writes(later))
    p = subprocess.Popen([SORREL, "-Q", "-o", "gt=%s,rgt=%s" % (policy, policy), replay, disk],
                         cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(rng.uniform(0.0, run))
    p.send_signal(signal.SIGKILL)
    p.wait()
    what = "kill %s (%s)" % (label, policy)
    with open(disk, "rb") as f:
        check_file(f.read(), what, set(FIRST_ROUND))

    # The disk opens and reads; a further replay takes new grains (or
    # rewrites those it had) and closes it cleanly.
    reads = write_file(os.path.join(workdir, "reads.txt"), reads_of_everything())
    p = sorrel([reads, disk], workdir)
    if p.returncode == NEEDS_REPAIR:
        # A kill between two table writes leaves a mismatch that the check
        # at open finds: the disk is repaired, then opens.
        print("%s: repairing" % what)
        r = subprocess.run([DISK_CHECK_TOOL, "recover", disk], cwd=workdir,
                           capture_output=True, text=True)
        check(r.returncode == 0, "%s: repaired: %d %r" % (what, r.returncode, r.stdout))
        p = sorrel([reads, disk], workdir)
    check(p.returncode == 0, "%s: the disk reopens: %d %r" % (what, p.returncode, p.stderr))
    more = write_file(os.path.join(workdir, "more.txt"), whole_grain_writes(range(128, 160)))
    p = sorrel([more, disk], workdir)
    check(p.returncode == 0, "%s: written after the kill: %d %r" % (what, p.returncode, p.stderr))
    with open(disk, "rb") as f:
        data = f.read()
    check(data[72] == 0, "%s: closed cleanly after the kill" % what)
    check_file(data, what + ", written after", set(FIRST_ROUND) | set(range(128, 160)))


def main(seed):
    runs = int(os.environ.get("VDISK_CRASH_RUNS", "5"))
    print("seed %d, %d kills" % (seed, runs))
    with tempfile.TemporaryDirectory() as workdir:
        # Every copy is "disk.dsk", the name its embedded descriptor gives.
        disk = os.path.join(workdir, "disk.dsk")
        with open(disk, "wb") as f:
            f.write(sparse_disk("disk.dsk"))
        # The first replay completes: its grains must survive every kill.
        first = write_file(os.path.join(workdir, "first.txt"), whole_grain_writes(FIRST_ROUND))
        p = sorrel([first, disk], workdir)
        if not check(p.returncode == 0, "first replay: %d %r" % (p.returncode, p.stderr)):
            return
        pristine = os.path.join(workdir, "pristine")
        shutil.copyfile(disk, pristine)
        # How long an undisturbed replay takes: kills fall inside it.
        later = write_file(os.path.join(workdir, "kill.txt"),
                           whole_grain_writes(range(len(FIRST_ROUND), NUM_GRAINS)))
        start = time.monotonic()
        p = sorrel([later, disk], workdir)
        run = time.monotonic() - start
        check(p.returncode == 0, "undisturbed replay: %d %r" % (p.returncode, p.stderr))
        with open(disk, "rb") as f:
            check_file(f.read(), "undisturbed", set(range(NUM_GRAINS)))
        print("an undisturbed replay takes %.2f s" % run)
        for i in range(runs):
            kill_once(workdir, pristine, random.Random(seed * 1000 + i), "%d/%d" % (seed, i), run)


SEED = int(os.environ.get("VDISK_CRASH_SEED", str(int(time.time()))))
main(SEED)
finish("all sorrel crash tests passed", "rerun with VDISK_CRASH_SEED=%d" % SEED)
