#!/usr/bin/env python3
"""sorrel killed with SIGKILL in the middle of a replay, at many points: the
disk opens again (after a repair where its check asks for one) and reads
back every request that completed before the kill.

A preloaded library (killShim) logs sorrel's transfers to the disk file and
kills it just before its Nth write, letting part of that write through for
some points. Each write request of the replay is followed by a read of a
marker grain that was written beforehand: a read of the marker's place in
the log shows that the write before it completed (sorrel runs its requests
one after the other, each waited for). The same runs on a compressed disk whose
grains are written a part at a time: every part after a grain's first
rewrites the grain's record, the last one of the file, so that kills fall
inside rewrites (a record torn there must not lose the grain's earlier
parts). Last, a write of the close that fails (the shim fails it with EIO)
is reported by the exit status.

Usage: sorrel_kill_test.py SORREL CORVANE DISKCHECKTOOL KILLSHIM

CI tries a sample of the kill points; VDISK_FULL_FAULT_RUN=1 in the
environment tries every write of every replay.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from testReport import check, finish  # noqa: E402

SORREL, CORVANE, TOOL, SHIM = sys.argv[1:5]
SECTOR = 512
CAPACITY = 8192  # 64 grains of 128 sectors
GRAIN = 128
MARKER = CAPACITY - GRAIN  # the last grain
FULL = os.environ.get("VDISK_FULL_FAULT_RUN") == "1"
# Each write policy with the share of the sampled kill points it gets in CI.
POLICIES = [("gt=noDelay,rgt=noDelay", (1, 3, 5)), ("gt=delayToFlush,rgt=delayToFlush", (2, 4)),
            ("gt=delayToGT,rgt=noDelay", (3,))]

def run(args, env=None):
    return subprocess.run(args, capture_output=True, text=True, env=env)


def request(kind, start, vectors):
    lines = ["TRACE: %s s: %d n: %d : %d" % (kind, start, sum(vectors) // SECTOR, len(vectors))]
    lines += ["TRACE: vlen: %d" % v for v in vectors]
    return lines


def write_requests():
    """Disjoint writes of several shapes over grains 0 to 62: whole grains,
    parts of a grain, runs across a grain boundary, two grains at once,
    requests of two vectors."""
    shapes = [(0, 128, 1), (5, 17, 1), (100, 60, 1), (0, 256, 2), (64, 64, 2), (3, 1, 1)]
    out = []
    grain = 0
    k = 0
    while True:
        offset, n, vectors = shapes[k % len(shapes)]
        grains = (offset + n + GRAIN - 1) // GRAIN
        if grain + grains > 62:
            return out
        start = grain * GRAIN + offset
        size = n * SECTOR
        vlens = [size] if vectors == 1 else [size // 2 - SECTOR, size // 2 + SECTOR]
        out.append((start, n, vlens))
        grain += grains
        k += 1


def part_requests():
    """Writes of grains 0 and 1 a part at a time: four parts of 32 sectors
    each, in an order of their own per grain, every other one of two
    vectors."""
    orders = [(0, 1, 2, 3), (3, 2, 1, 0)]
    out = []
    for grain in range(2):
        for k, part in enumerate(orders[grain % len(orders)]):
            start = grain * GRAIN + part * 32
            size = 32 * SECTOR
            vlens = [size] if k % 2 == 0 else [size // 2 - SECTOR, size // 2 + SECTOR]
            out.append((start, 32, vlens))
    return out


def marker_place(path):
    """File byte offset of the marker grain, from the file's own tables."""
    with open(path, "rb") as f:
        data = f.read()
    grain_size, = struct.unpack_from("<Q", data, 20)
    gtes, = struct.unpack_from("<I", data, 44)
    gd_offset, = struct.unpack_from("<Q", data, 56)
    index = MARKER // grain_size
    d, t = divmod(index, gtes)
    gde, = struct.unpack_from("<I", data, gd_offset * SECTOR + 4 * d)
    gte, = struct.unpack_from("<I", data, gde * SECTOR + 4 * t)
    return gte * SECTOR


def sorrel(dir, replay, options, at=None, tear=0, errno=None):
    env = dict(os.environ)
    env["LD_PRELOAD"] = SHIM
    env["KILLSHIM_FILE"] = os.path.join(dir, "base.dsk")
    env["KILLSHIM_LOG"] = os.path.join(dir, "transfers.log")
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    if at is not None:
        env["KILLSHIM_AT"] = str(at)
        env["KILLSHIM_TEAR"] = str(tear)
    if errno is not None:
        env["KILLSHIM_ERRNO"] = str(errno)
    # No data cache: every marker read reaches the file, where the shim
    # counts it.
    result = subprocess.run([SORREL, "-o", options + ",cache=0", "-q", replay,
                             os.path.join(dir, "base.dsk")],
                            capture_output=True, text=True, env=env, cwd=dir)
    with open(env["KILLSHIM_LOG"]) as f:
        log = f.read().split("\n")
    return result, log


def read_disk(dir):
    out = os.path.join(dir, "data.bin")
    result = run([TOOL, "read", os.path.join(dir, "base.dsk"), out])
    if not check(result.returncode == 0, "read: %s" % result.stdout):
        return None
    with open(out, "rb") as f:
        return f.read()


def sector_is(data, s, byte):
    return data[s * SECTOR:(s + 1) * SECTOR] == bytes([byte]) * SECTOR


def verify(dir, writes, completed, what, without_repair=False):
    """The disk opens, is consistent and holds the completed writes; with
    `without_repair`, its first open asks for no repair."""
    disk = os.path.join(dir, "base.dsk")
    result = run([TOOL, "recover", disk])
    if not check(result.returncode == 0, "%s: recover: %s" % (what, result.stdout)):
        return
    if without_repair and not check(not result.stdout.startswith("open: "),
                                    "%s: the open asks for a repair: %s" % (what, result.stdout)):
        return
    check(result.stdout.rstrip("\n").split("\n")[-2].startswith("needsRepair=0"),
          "%s: still needs repair: %s" % (what, result.stdout))
    data = read_disk(dir)
    if data is None:
        return
    written = set()
    for i, (start, n, _) in enumerate(writes):
        for s in range(start, start + n):
            written.add(s)
            if i < completed:
                if not check(sector_is(data, s, 0xFF), "%s: request %d (completed) lost sector %d"
                             % (what, i, s)):
                    return
            elif i > completed:
                if not check(sector_is(data, s, 0), "%s: request %d (never sent) shows at %d"
                             % (what, i, s)):
                    return
            elif not check(sector_is(data, s, 0) or sector_is(data, s, 0xFF),
                           "%s: request %d (cut off) left mixed bytes at %d" % (what, i, s)):
                return
    for s in range(CAPACITY):
        if s >= MARKER:
            if not check(sector_is(data, s, 0xFF), "%s: marker lost at %d" % (what, s)):
                return
        elif s not in written and not check(sector_is(data, s, 0),
                                            "%s: sector %d was never written" % (what, s)):
            return


def make_base(tmp, name, corvane_options):
    """A new disk "base.dsk" in directory `name` of `tmp` whose marker grain
    is written; the directory and the file offset of the marker."""
    base = os.path.join(tmp, name)
    os.mkdir(base)
    result = subprocess.run([CORVANE] + corvane_options + ["-s", str(CAPACITY), "base.dsk"],
                            capture_output=True, text=True, cwd=base)
    if not check(result.returncode == 0, "corvane: %s" % result.stdout):
        return None, None
    marker_replay = os.path.join(tmp, "marker.txt")
    with open(marker_replay, "w") as f:
        f.write("\n".join(request("write", MARKER, [GRAIN * SECTOR])) + "\n")
    result = run([SORREL, "-q", marker_replay, os.path.join(base, "base.dsk")])
    if not check(result.returncode == 0, "marker: %s" % result.stdout):
        return None, None
    return base, marker_place(os.path.join(base, "base.dsk"))


def marker_reads(log, marker_read):
    """The reads of the marker once the replay has started writing (the
    check of a compressed disk at open reads its last record, the
    marker)."""
    first = next((i for i, line in enumerate(log) if line.startswith("W ")), len(log))
    return sum(1 for line in log[first:] if line.startswith(marker_read))


def sampled_points(writes, sample):
    """The kill points of a policy: every write, or in CI the sample."""
    total = len(writes)
    if FULL:
        return range(1, total + 1)
    return sorted({max(1, total * k // 6) for k in sample})


def grain_writes(base):
    """The kill points of a compressed disk's replay (`writes`, the lines of
    its writes): every write in full runs, else the writes of grain records
    (past the metadata), where a torn write could cost a grain."""
    with open(os.path.join(base, "base.dsk"), "rb") as f:
        overhead, = struct.unpack_from("<Q", f.read(SECTOR), 64)

    def points(writes, _):
        if FULL:
            return range(1, len(writes) + 1)
        return [i + 1 for i, line in enumerate(writes)
                if int(line.split()[1]) >= overhead * SECTOR]
    return points


def some_bytes(at):
    """What of the write at a kill point gets through: nothing, or for
    every other point a part that ends inside a grain."""
    return (at * 4099) % (64 * 1024) if at % 2 == 1 else 0


def kill_runs(tmp, base, marker, writes, policies, label, points_of=sampled_points,
              tear_of=some_bytes):
    """Replays `writes` (each followed by a read of the marker) on copies of
    `base` under each policy, whole and killed at points of the replay
    (points_of(the lines of its writes, sample)), with tear_of(point) bytes
    of the write at the point let through. The replay file and the number of
    kill points."""
    replay = os.path.join(tmp, "replay-%s.txt" % label)
    with open(replay, "w") as f:
        for start, n, vlens in writes:
            f.write("\n".join(request("write", start, vlens)) + "\n")
            f.write("\n".join(request("read", MARKER, [SECTOR])) + "\n")
    # A read of a compressed record reads as much of the file as its
    # longest record may take: only its place is known.
    marker_read = "R %d " % marker
    points = 0
    for policy, sample in policies:
        whole = os.path.join(tmp, "whole")
        shutil.copytree(base, whole)
        result, log = sorrel(whole, replay, policy)
        check(result.returncode == 0, "%s%s: replay: %s" % (label, policy, result.stdout))
        written = [line for line in log if line.startswith("W ")]
        total = len(written)
        check(marker_reads(log, marker_read) == len(writes),
              "%s%s: one marker read per write" % (label, policy))
        if FULL or policy == policies[0][0]:
            verify(whole, writes, len(writes), "%s%s, whole replay" % (label, policy))
        shutil.rmtree(whole)
        for at in points_of(written, sample):
            tear = tear_of(at)
            what = "%s%s, killed before write %d of %d (torn after %d bytes)" % (
                label, policy, at, total, tear)
            dir = os.path.join(tmp, "run")
            shutil.copytree(base, dir)
            result, log = sorrel(dir, replay, policy, at, tear)
            check(result.returncode == -9, "%s: not killed: %d %s" % (
                what, result.returncode, result.stdout))
            completed = marker_reads(log, marker_read)
            verify(dir, writes, completed, what)
            shutil.rmtree(dir)
            points += 1
    return replay, points


def stops_between_requests(tmp, base, marker, replay, writes):
    """Kills (nothing of the write let through) just before the data write
    of a request, in the first policy: every request before it wrote its
    grains and both copies of its tables, and the new grains that follow
    have their place reserved ahead, so the disk opens without a repair.
    Every such write in full runs, else four spread over the replay. The
    number of kill points."""
    with open(os.path.join(base, "base.dsk"), "rb") as f:
        overhead, = struct.unpack_from("<Q", f.read(SECTOR), 64)
    policy = POLICIES[0][0]
    whole = os.path.join(tmp, "whole")
    shutil.copytree(base, whole)
    _, log = sorrel(whole, replay, policy)
    shutil.rmtree(whole)
    written = [line for line in log if line.startswith("W ")]
    data = [i + 1 for i, line in enumerate(written) if int(line.split()[1]) >= overhead * SECTOR]
    if not FULL:
        data = [data[len(data) * k // 4] for k in range(4)]
    for at in data:
        what = "%s, killed before data write %d" % (policy, at)
        dir = os.path.join(tmp, "run")
        shutil.copytree(base, dir)
        result, log = sorrel(dir, replay, policy, at, 0)
        check(result.returncode == -9, "%s: not killed: %d" % (what, result.returncode))
        verify(dir, writes, marker_reads(log, "R %d " % marker), what, without_repair=True)
        shutil.rmtree(dir)
    return len(data)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        base, marker = make_base(tmp, "base", [])
        if base is None:
            return
        writes = write_requests()
        replay, points = kill_runs(tmp, base, marker, writes, POLICIES, "")
        print("%d requests, %d kill points" % (len(writes), points))
        points = stops_between_requests(tmp, base, marker, replay, writes)
        print("%d kill points between requests" % points)
        # Compressed: the writes of records (the first policy only in CI),
        # torn after the record's length field and the start of its stream
        # (the records are short: the grains hold 0xFF and zeros), or every
        # write, every other one torn so.
        base, marker = make_base(tmp, "compressed", ["-E", "compress"])
        if base is None:
            return
        parts = part_requests()
        _, points = kill_runs(tmp, base, marker, parts, POLICIES if FULL else POLICIES[:1],
                              "compressed, ", grain_writes(base),
                              lambda at: 20 if at % 2 == 1 or not FULL else 0)
        print("compressed: %d requests, %d kill points" % (len(parts), points))
        failed_close(tmp, os.path.join(tmp, "base"), replay)


EIO = 5
FILE_IO = 9  # the error kind of a failed file transfer


def failed_close(tmp, base, replay):
    """A write of the close that fails (here its last, the clean shutdown
    mark) is reported: a warning and the error kind as the exit status."""
    dir = os.path.join(tmp, "close")
    shutil.copytree(base, dir)
    result, log = sorrel(dir, replay, "gt=delayToFlush,rgt=delayToFlush")
    total = sum(1 for line in log if line.startswith("W "))
    shutil.rmtree(dir)
    shutil.copytree(base, dir)
    result, log = sorrel(dir, replay, "gt=delayToFlush,rgt=delayToFlush", total, errno=EIO)
    check(result.returncode == FILE_IO and
          result.stderr.endswith("DiskLib_Close failed: Input/output error.\n"),
          "failed close: %d %r" % (result.returncode, result.stderr))
    shutil.rmtree(dir)


main()
finish("all passed")
