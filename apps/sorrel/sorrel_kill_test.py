#!/usr/bin/env python3
"""sorrel killed with SIGKILL in the middle of a replay, at many points: the
disk opens again (after a repair where its check asks for one) and reads
back every request that completed before the kill.

A preloaded library (killShim) logs sorrel's transfers to the disk file and
kills it just before its Nth write, letting part of that write through for
some points. Each write request of the replay is followed by a read of a
marker grain that was written beforehand: a read of the marker's place in
the log shows that the write before it completed (sorrel runs its requests
one after the other, each waited for). Last, a write of the close that
fails (the shim fails it with EIO) is reported by the exit status.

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


def verify(dir, writes, completed, what):
    """The disk opens, is consistent and holds the completed writes."""
    disk = os.path.join(dir, "base.dsk")
    result = run([TOOL, "recover", disk])
    if not check(result.returncode == 0, "%s: recover: %s" % (what, result.stdout)):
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


def main():
    writes = write_requests()
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "base")
        os.mkdir(base)
        result = subprocess.run([CORVANE, "-s", str(CAPACITY), "base.dsk"], capture_output=True,
                                text=True, cwd=base)
        if not check(result.returncode == 0, "corvane: %s" % result.stdout):
            return
        marker_replay = os.path.join(tmp, "marker.txt")
        with open(marker_replay, "w") as f:
            f.write("\n".join(request("write", MARKER, [GRAIN * SECTOR])) + "\n")
        result = run([SORREL, "-q", marker_replay, os.path.join(base, "base.dsk")])
        if not check(result.returncode == 0, "marker: %s" % result.stdout):
            return
        marker = marker_place(os.path.join(base, "base.dsk"))
        replay = os.path.join(tmp, "replay.txt")
        with open(replay, "w") as f:
            for start, n, vlens in writes:
                f.write("\n".join(request("write", start, vlens)) + "\n")
                f.write("\n".join(request("read", MARKER, [SECTOR])) + "\n")
        marker_read = "R %d %d" % (marker, SECTOR)
        points = 0
        for policy, sample in POLICIES:
            whole = os.path.join(tmp, "whole")
            shutil.copytree(base, whole)
            result, log = sorrel(whole, replay, policy)
            check(result.returncode == 0, "%s: replay: %s" % (policy, result.stdout))
            total = sum(1 for line in log if line.startswith("W "))
            check(sum(1 for line in log if line == marker_read) == len(writes),
                  "%s: one marker read per write" % policy)
            if FULL or policy == POLICIES[0][0]:
                verify(whole, writes, len(writes), "%s, whole replay" % policy)
            shutil.rmtree(whole)
            if FULL:
                ats = range(1, total + 1)
            else:
                ats = sorted({max(1, total * k // 6) for k in sample})
            for at in ats:
                tear = (at * 4099) % (64 * 1024) if at % 2 == 1 else 0
                what = "%s, killed before write %d of %d (torn after %d bytes)" % (
                    policy, at, total, tear)
                dir = os.path.join(tmp, "run")
                shutil.copytree(base, dir)
                result, log = sorrel(dir, replay, policy, at, tear)
                check(result.returncode == -9, "%s: not killed: %d %s" % (
                    what, result.returncode, result.stdout))
                completed = sum(1 for line in log if line == marker_read)
                verify(dir, writes, completed, what)
                shutil.rmtree(dir)
                points += 1
        print("%d requests, %d kill points" % (len(writes), points))
        failed_close(tmp, base, replay)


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
