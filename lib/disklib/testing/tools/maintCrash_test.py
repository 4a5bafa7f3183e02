#!/usr/bin/env python3
"""Crash tests of the sparse disk's maintenance: defragment, shrink through a
copy and in place, grow, clone into a new sparse disk, combine a chain of
three sparse links into its base, repair a damaged disk and invalidate
chunks, each killed
(SIGKILL) before a random one of the writes it makes to any file of its
directory (a preloaded library, killShim, counts them; some writes are torn
after their first bytes).

After each kill the file is read byte by byte (independently of the
library): every grain table entry points past the metadata at a whole grain
inside the file that no other entry shares. The disk then opens (after the
check and repair where it asks for one), reads exactly what it held before
the operation, checks clean, and the operation run again completes. A
clone's source is left as it was; its destination, where it opens, holds
sound entries and, in each sector, the source's bytes or zeros. After a
combine every link holds sound entries and recovers, the chain reads as
before, the base alone holds in each sector its own bytes or the chain's,
and the combine run again leaves the base holding what the chain held and
the links' content ids matching. A repair works on a copy of the disk
damaged in its bytes (an entry pair cleared, which leaves a hole that the
last grain fills, a redundant entry cleared and bytes past the last grain):
after the kill the disk reads as the damaged one did. An invalidation drops
some of the chunks that hold data: after the kill each chunk holds what it
held or, if it is one of those, zeros; run again, exactly those are zeros.

Usage: maintCrash_test.py DISKCHECKTOOL CORVANE KILLSHIM
The number of kills per operation is VDISK_CRASH_RUNS (default 2;
bench/faults.sh runs many more); VDISK_CRASH_SEED fixes the random choices.
"""

import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "apps", "common"))
from testReport import check, finish  # noqa: E402

TOOL, CORVANE, SHIM = sys.argv[1:4]
SECTOR = 512
CAPACITY = 16384  # 8 MiB: two grain tables of 512 entries
GRAIN = 16
PIECE = 2 * GRAIN  # sectors of each write that fills the disk
PIECES = 12

# The combine's chain: the disk as its base, then a child and a grandchild.
CHAIN = ["disk.vd", "mid.vd", "top.vd"]

# Each operation: its diskCheckTool arguments after the disk, and what it
# works on: the disk, the disk as the source of a clone (into "copy.vd"),
# or the chain (given its base as the disk).
OPERATIONS = [
    ("defragment", ["defragment"], "disk"),
    ("shrink through a copy", ["shrink", "copy"], "disk"),
    ("shrink in place", ["shrink", "inPlace"], "disk"),
    ("grow", ["grow", str(2 * CAPACITY)], "disk"),
    ("clone", ["clone", "copy.vd", str(GRAIN)], "clone"),
    ("combine", ["combine"] + CHAIN[1:], "chain"),
    ("repair", ["repair"], "damaged"),
    ("chunk invalidation", ["invalidate", str(GRAIN)], "invalidate"),
]


def tool(args, workdir, env=None):
    return subprocess.run([TOOL] + args, cwd=workdir, capture_output=True, text=True, env=env)


def read_disk(disk, workdir):
    """The disk's sectors, or None when it does not open."""
    out = os.path.join(workdir, "content")
    if tool(["read", disk, out], workdir).returncode != 0:
        return None
    with open(out, "rb") as f:
        return f.read()


def entry_problem(data):
    """What is wrong with the primary grain entries of the sparse file
    `data` (None when nothing): each points past the metadata at a whole
    grain inside the file, and no two grains overlap."""
    magic, _, _, capacity, grain, _, _, gtes, _, gd, overhead = struct.unpack_from(
        "<4sIIQQQQIQQQ", data, 0)
    if magic != b"OMUL":
        return "magic %r" % magic
    sectors = len(data) // SECTOR
    places = []
    for d in range((capacity + grain * gtes - 1) // (grain * gtes)):
        table = struct.unpack_from("<I", data, gd * SECTOR + 4 * d)[0]
        if table == 0:
            continue
        if table * SECTOR + 4 * gtes > len(data):
            return "table %d at %d past the end" % (d, table)
        for t in range(gtes):
            e = struct.unpack_from("<I", data, table * SECTOR + 4 * t)[0]
            if e < 2:
                continue
            if e < overhead or e + grain > sectors:
                return "grain %d at %d of %d sectors (metadata ends at %d)" % (
                    d * gtes + t, e, sectors, overhead)
            places.append((e, d * gtes + t))
    places.sort()
    for (a, ga), (b, gb) in zip(places, places[1:]):
        if b < a + grain:
            return "grains %d and %d share sector %d" % (ga, gb, b)
    return None


def expect_sound(path, what):
    with open(path, "rb") as f:
        problem = entry_problem(f.read())
    return check(problem is None, "%s: %s" % (what, problem))


def recover(disk, workdir, what):
    """Opens the disk writable, repairing it where its open asks; then the
    check finds it clean."""
    r = tool(["recover", disk], workdir)
    return check(r.returncode == 0 and "needsRepair=0" in r.stdout,
                 "%s: recovered: %d %r" % (what, r.returncode, r.stdout))


def make_disk(workdir, rng):
    """A disk whose grains were written out of order (later places first),
    some holding zeros (which a shrink drops)."""
    disk = os.path.join(workdir, "disk.vd")
    r = subprocess.run([CORVANE, "-Q", "-s", str(CAPACITY), "-g", str(GRAIN), disk],
                       cwd=workdir, capture_output=True, text=True)
    check(r.returncode == 0, "create: %d %r" % (r.returncode, r.stderr))
    piece = os.path.join(workdir, "piece")
    for i in range(PIECES):
        start = (PIECES - 1 - i) * (CAPACITY // PIECES) // GRAIN * GRAIN + (i % 3) * 5
        # Zeros written over data leave allocated grains of zeros.
        for data in [rng.randbytes(PIECE * SECTOR)] + ([bytes(PIECE * SECTOR)] if i % 4 == 1 else []):
            with open(piece, "wb") as f:
                f.write(data)
            r = tool(["write", disk, str(start), piece], workdir)
            check(r.returncode == 0, "fill: %d %r" % (r.returncode, r.stdout))
    return disk


def write_piece(disk, workdir, start, data):
    piece = os.path.join(workdir, "piece")
    with open(piece, "wb") as f:
        f.write(data)
    r = tool(["write", disk, str(start), piece], workdir)
    check(r.returncode == 0, "write %s: %d %r" % (disk, r.returncode, r.stdout))


def make_chain(workdir, rng):
    """Links the child and the grandchild above the disk (whatever it holds),
    each written in places of its own and over the data below, partly in
    part grains and partly with zeros; keeps a copy of each link as
    "pristine-<link>"."""
    for parent, child in zip(CHAIN, CHAIN[1:]):
        r = tool(["child", parent, child], workdir)
        check(r.returncode == 0, "child %s: %d %r" % (child, r.returncode, r.stdout))
        for i in range(4):
            start = rng.randrange(CAPACITY - PIECE)
            n = rng.randint(1, PIECE)
            data = bytes(n * SECTOR) if i == 3 else rng.randbytes(n * SECTOR)
            write_piece(os.path.join(workdir, child), workdir, start, data)
    for link in CHAIN:
        shutil.copyfile(os.path.join(workdir, link), os.path.join(workdir, "pristine-" + link))


def restore(workdir, pristine, kind):
    if kind == "chain":
        for link in CHAIN:
            shutil.copyfile(os.path.join(workdir, "pristine-" + link), os.path.join(workdir, link))
    elif kind == "damaged":
        shutil.copyfile(os.path.join(workdir, "pristine-damaged"), os.path.join(workdir, "disk.vd"))
    else:
        shutil.copyfile(pristine, os.path.join(workdir, "disk.vd"))


def put32(data, offset, value):
    struct.pack_into("<I", data, offset, value)


def make_damaged(workdir, pristine):
    """A copy of the disk ("pristine-damaged") whose lowest grain lost both
    its entries (a hole that the repair fills with the last grain), whose
    next grain lost its redundant entry, and that holds 100 bytes past its
    last grain."""
    with open(pristine, "rb") as f:
        data = bytearray(f.read())
    _, _, _, capacity, grain, _, _, gtes, rgd, gd, _ = struct.unpack_from(
        "<4sIIQQQQIQQQ", data, 0)
    entries = []
    for d in range((capacity + grain * gtes - 1) // (grain * gtes)):
        table = struct.unpack_from("<I", data, gd * SECTOR + 4 * d)[0]
        rtable = struct.unpack_from("<I", data, rgd * SECTOR + 4 * d)[0]
        for t in range(gtes):
            e = struct.unpack_from("<I", data, table * SECTOR + 4 * t)[0]
            if e >= 2:
                entries.append((e, table * SECTOR + 4 * t, rtable * SECTOR + 4 * t))
    entries.sort()
    _, lowest, lowest_r = entries[0]
    put32(data, lowest, 0)
    put32(data, lowest_r, 0)
    put32(data, entries[1][2], 0)
    data += b"\xab" * 100
    with open(os.path.join(workdir, "pristine-damaged"), "wb") as f:
        f.write(data)


def chunks_of(data):
    """The chunks (of a grain) of a disk's content."""
    size = GRAIN * SECTOR
    return [data[i:i + size] for i in range(0, len(data), size)]


def check_invalidated(workdir, what, before, args):
    """After an invalidation killed: every chunk holds what it held or, if
    it is to be dropped, zeros; then the invalidation runs again to its
    end."""
    disk = os.path.join(workdir, "disk.vd")
    dropped = {int(c) for c in args[2:]}
    zero = bytes(GRAIN * SECTOR)
    expect_sound(disk, what)
    if not recover(disk, workdir, what):
        return
    got = read_disk(disk, workdir)
    old = chunks_of(before)
    if not check(got is not None and len(got) == len(before) and all(
            c == old[i] or (i in dropped and c == zero) for i, c in enumerate(chunks_of(got))),
                 "%s: the disk holds bytes it did not" % what):
        return
    r = tool([args[0], disk] + args[1:], workdir)
    check(r.returncode == 0, "%s: run again: %d %r" % (what, r.returncode, r.stdout))
    want = b"".join(zero if i in dropped else c for i, c in enumerate(old))
    check(read_disk(disk, workdir) == want, "%s: run again: not exactly the chunks dropped" % what)
    recover(disk, workdir, what + ", run again")


def shim_env(**settings):
    """The environment of a run under killShim (which the sanitizer
    runtime lets come first)."""
    env = dict(os.environ, LD_PRELOAD=SHIM, **settings)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def writes_of(args, workdir):
    """How many writes the operation makes to the files of its directory."""
    log = os.path.join(workdir, "writes.log")
    r = tool(args, workdir, shim_env(KILLSHIM_DIR=workdir, KILLSHIM_LOG=log))
    check(r.returncode == 0, "%s undisturbed: %d %r" % (args[0], r.returncode, r.stdout))
    with open(log) as f:
        n = sum(1 for line in f if line.startswith("W"))
    os.unlink(log)
    return n


def content_ids(path):
    """The content id and the parent's of the sparse file's embedded
    descriptor."""
    with open(path, "rb") as f:
        head = f.read(64 * 1024)
    ids = dict(re.findall(rb"^(CID|parentCID)=([0-9a-fA-F]+)", head, re.M))
    return ids.get(b"CID"), ids.get(b"parentCID")


def check_combine(workdir, what, base_before, before):
    """After a combine killed: the links, the chain and the base alone as
    they must be; then the combine runs again to its end."""
    links = [os.path.join(workdir, link) for link in CHAIN]
    top = links[-1]
    for link in links:
        expect_sound(link, "%s, %s" % (what, os.path.basename(link)))
        if not recover(link, workdir, "%s, %s" % (what, os.path.basename(link))):
            return
    got = read_disk(top, workdir)
    if not check(got == before, "%s: the chain's data changed" % what):
        return
    base = read_disk(links[0], workdir)
    check(base is not None and len(base) == len(before) and all(
        base[s:s + SECTOR] in (base_before[s:s + SECTOR], before[s:s + SECTOR])
        for s in range(0, len(base), SECTOR)), "%s: the base holds bytes of neither" % what)
    r = tool(["combine"] + links, workdir)
    check(r.returncode == 0, "%s: run again: %d %r" % (what, r.returncode, r.stdout))
    check(read_disk(links[0], workdir) == before, "%s: run again: the base is not combined" % what)
    check(read_disk(top, workdir) == before, "%s: run again: the chain's data changed" % what)
    # Even when killed between the two content id writes that end it, the
    # combine run again leaves the base's child naming the base's id.
    check(content_ids(links[1])[1] == content_ids(links[0])[0],
          "%s: run again: the parent ids do not match" % what)
    for link in links:
        recover(link, workdir, "%s, %s, run again" % (what, os.path.basename(link)))


def kill_once(workdir, pristine, before, op, at, tear):
    name, args, kind = op
    disk = os.path.join(workdir, "disk.vd")
    copy = os.path.join(workdir, "copy.vd")
    # What the last run left goes (a lock of a killed run stays: it must not
    # keep the next run out).
    for f in os.listdir(workdir):
        path = os.path.join(workdir, f)
        if not f.startswith("pristine") and f not in ("content", "piece") \
                and not os.path.isdir(path):
            os.unlink(path)
    restore(workdir, pristine, kind)
    r = tool([args[0], disk] + args[1:], workdir,
             shim_env(KILLSHIM_DIR=workdir, KILLSHIM_AT=str(at), KILLSHIM_TEAR=str(tear)))
    what = "%s killed before write %d (%d bytes through)" % (name, at, tear)
    check(r.returncode == -9, "%s: killed: %d %r" % (what, r.returncode, r.stdout))
    if kind == "chain":
        return check_combine(workdir, what, before["disk"], before["chain"])
    if kind == "invalidate":
        return check_invalidated(workdir, what, before["disk"], args)
    before = before["damaged" if kind == "damaged" else "disk"]
    if kind == "clone":
        with open(disk, "rb") as f, open(pristine, "rb") as p:
            check(f.read() == p.read(), "%s: the source changed" % what)
        if os.path.exists(copy) and read_disk(copy, workdir) is not None:
            expect_sound(copy, what + ", destination")
            if recover(copy, workdir, what + ", destination"):
                got = read_disk(copy, workdir)
                zero = bytes(SECTOR)
                check(got is not None and len(got) == len(before) and all(
                    got[s:s + SECTOR] in (before[s:s + SECTOR], zero)
                    for s in range(0, len(got), SECTOR)),
                      "%s: destination holds bytes the source does not" % what)
        return
    expect_sound(disk, what)
    if not recover(disk, workdir, what):
        return
    got = read_disk(disk, workdir)
    if not check(got is not None and got[:len(before)] == before and not any(got[len(before):]),
                 "%s: the disk's data changed" % what):
        return
    expect_sound(disk, what + ", recovered")
    if name == "grow" and len(got) > len(before):
        return  # killed after the grown copy took the disk's place
    # The operation completes when run again, whatever the kill left.
    r = tool([args[0], disk] + args[1:], workdir)
    check(r.returncode == 0, "%s: run again: %d %r" % (what, r.returncode, r.stdout))
    got = read_disk(disk, workdir)
    check(got is not None and got[:len(before)] == before and not any(got[len(before):]),
          "%s: the disk's data changed when run again" % what)
    recover(disk, workdir, what + ", run again")


def main():
    runs = int(os.environ.get("VDISK_CRASH_RUNS", "2"))
    seed = int(os.environ.get("VDISK_CRASH_SEED", str(int(time.time()))))
    print("seed %d, %d kills per operation" % (seed, runs))
    with tempfile.TemporaryDirectory() as workdir:
        rng = random.Random(seed)
        disk = make_disk(workdir, rng)
        before = read_disk(disk, workdir)
        if not check(before is not None and len(before) == CAPACITY * SECTOR, "disk made"):
            finish("")
        pristine = os.path.join(workdir, "pristine")
        shutil.copyfile(disk, pristine)
        make_chain(workdir, rng)
        chain = read_disk(os.path.join(workdir, CHAIN[-1]), workdir)
        if not check(chain is not None and chain != before and read_disk(disk, workdir) == before,
                     "chain made"):
            finish("")
        make_damaged(workdir, pristine)
        restore(workdir, pristine, "damaged")
        damaged = read_disk(disk, workdir)
        if not check(damaged is not None and len(damaged) == len(before), "damaged disk made"):
            finish("")
        befores = {"disk": before, "chain": chain, "damaged": damaged}
        # A third of the chunks that hold data are dropped.
        held = [i for i, c in enumerate(chunks_of(before)) if any(c)]
        dropped = sorted(rng.sample(held, len(held) // 3))
        for op in list(OPERATIONS):
            name, args, kind = op
            if kind == "invalidate":
                op = (name, args + [str(c) for c in dropped], kind)
                args = op[1]
            restore(workdir, pristine, kind)
            total = writes_of([args[0], disk] + args[1:], workdir)
            if kind == "chain":
                check(read_disk(disk, workdir) == chain, "combine undisturbed: the base")
            print("%s: %d writes" % (name, total))
            if os.path.exists(os.path.join(workdir, "copy.vd")):
                os.unlink(os.path.join(workdir, "copy.vd"))
            for _ in range(runs):
                at = rng.randint(1, max(total, 1))
                tear = rng.choice([0, 0, SECTOR, 100])
                kill_once(workdir, pristine, befores, op, at, tear)
    finish("all maintenance crash tests passed (seed %d)" % seed)


main()
