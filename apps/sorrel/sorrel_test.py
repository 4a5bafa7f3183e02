#!/usr/bin/env python3
"""End-to-end tests of sorrel on a small monolithic sparse disk made here,
byte by byte, from the sparse file layout (independently of the library's
writers).

Usage: sorrel_test.py PATH_TO_SORREL
"""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from testReport import check, finish  # noqa: E402
import sparseImage  # noqa: E402  (beside this file)

SORREL = sys.argv[1]
SECTOR = 512

USAGE = (
    "Usage: %s [options] <replay file> <diskName>\n"
    "   Options:\n"
    "   -o <o1>,<o2>,...  : set miscellanous disklib options:\n"
    "      cache=<N>      : sets max cache size to <N> sectors\n"
    "      ra=<N>         : sets max read ahead size to <N> sectors\n"
    "      gt=<policy>    : sets gt write policy (below):\n"
    "      rgt=<policy>   : sets rgt write policy (below):\n"
    "         noDelay     : update GT (RGT) on every change\n"
    "         delayToGT   : update GT (RGT) on GT change\n"
    "         delayToFlush: update GT (RGT) on Flush\n"
    "   -q                : quiet\n"
    "   -Q                : super quiet\n"
) % SORREL

# The disk: 4096 sectors, grains of 8 sectors, one table of 512 entries,
# redundant metadata. Header at 0, descriptor at 1-2, RGD at 3 with its table
# at 4-7, GD at 8 with its table at 9-12, zero fill to overHead 16.
CAP, GRAIN, GTES = 4096, 8, 512
RGD, GD, OVERHEAD = sparseImage.layout(CAP, GRAIN, GTES)


def sparse_disk(name):
    return sparseImage.sparse_disk(name, CAP, GRAIN, GTES)


gte = sparseImage.entry


def request(direction, start, sectors, vectors):
    lines = ["TRACE: %s s: %d    n: %d : %d" % (direction, start, sectors, len(vectors))]
    lines += ["TRACE: vlen: %d" % v for v in vectors]
    return "\n".join(lines) + "\n"


def run(args, workdir):
    p = subprocess.run([SORREL] + args, cwd=workdir, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


SUMMARY = re.compile(r"^Performed (\d+) reads and (\d+) writes\nTimes: kernel \d+, user \d+, "
                     r"wall \d+\n$")


def counts(out):
    m = SUMMARY.match(out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def fresh(workdir):
    path = os.path.join(workdir, "disk.dsk")
    with open(path, "wb") as f:
        f.write(sparse_disk("disk.dsk"))
    return path


def replay(workdir, text, name="replay.txt"):
    path = os.path.join(workdir, name)
    with open(path, "w", newline="") as f:
        f.write(text)
    return path


def test_usage(d):
    for args in ([], ["only-one"], ["a", "b", "c"], ["-x", "a", "b"]):
        rc, out, _ = run(args, d)
        check(rc == 1 and out == USAGE, "usage for %r: %d %r" % (args, rc, out))


def test_writes_and_reads(d):
    disk = fresh(d)
    text = ("# a comment line\n" + request("write", 100, 16, [4096, 4096]) +
            request("read", 96, 32, [16384]) + request("WRITE", 0, 1, [512]) +
            request("read", 0, 0, []))
    rc, out, err = run([replay(d, text), disk], d)
    check(rc == 0, "writes and reads exit %d %r" % (rc, err))
    check(counts(out) == (2, 2), "writes and reads summary %r" % out)
    data = open(disk, "rb").read()
    check(data[72] == 0, "the disk is closed cleanly")
    # Sector 0, then grains 12, 13, 14 in write order after the metadata.
    check(gte(data, 12) == OVERHEAD and gte(data, 13) == OVERHEAD + 8 and
          gte(data, 14) == OVERHEAD + 16 and gte(data, 0) == OVERHEAD + 24,
          "grains appended in write order: %r" % [gte(data, g) for g in (12, 13, 14, 0)])
    check(all(gte(data, g, True) == gte(data, g) for g in range(GTES)),
          "redundant table equals the table")
    g12 = data[OVERHEAD * SECTOR:(OVERHEAD + 8) * SECTOR]
    check(g12 == bytes(4 * SECTOR) + b"\xff" * (4 * SECTOR), "grain 12 holds zeros then 0xFF")
    check(len(data) == (OVERHEAD + 32) * SECTOR, "file size %d" % len(data))


UNKNOWN_RGT = "QMR Config: RGT metadata write policy 'fast' unknown, assume 'noDelay'\n"


def test_crlf_and_options(d):
    disk = fresh(d)
    text = request("write", 8, 8, [4096]).replace("\n", "\r\n")
    # An unknown policy name is said before the summary (not with -q).
    for opts, first in ((["-o", "gt=delayToGT,rgt=fast"], UNKNOWN_RGT),
                        (["-o", "CACHE=0x800", "-o", "cache=0,rfp=010"], ""), (["-q"], ""),
                        (["-q", "-o", "rgt=fast"], "")):
        rc, out, _ = run(opts + [replay(d, text), disk], d)
        check(rc == 0 and out.startswith(first) and counts(out[len(first):]) == (0, 1),
              "options %r: %d %r" % (opts, rc, out))


def test_super_quiet(d):
    disk = fresh(d)
    rc, out, _ = run(["-Q", replay(d, request("read", 0, 8, [4096])), disk], d)
    check(rc == 0 and re.match(r"^\d+ \d+ \d+\n$", out) is not None, "-Q line %r" % out)


def test_empty_and_missing_replay(d):
    disk = fresh(d)
    rc, out, _ = run([replay(d, ""), disk], d)
    check(rc == 0 and counts(out) == (0, 0), "empty replay %d %r" % (rc, out))
    rc, out, err = run(["missing.txt", disk], d)
    check(rc == 1 and out.startswith("File 'missing.txt' not found\n") and
          counts(out[len("File 'missing.txt' not found\n"):]) == (0, 0),
          "missing replay %d %r" % (rc, out))
    check("Unable to open command file" in err, "missing replay perror %r" % err)
    # A directory opens but cannot be read.
    os.mkdir(os.path.join(d, "folder"))
    rc, out, _ = run(["folder", disk], d)
    check(rc == 1 and out.startswith("Error encountered reading next line") and
          counts(out[len("Error encountered reading next line"):]) == (0, 0),
          "replay file that is a directory %d %r" % (rc, out))


def test_missing_disk(d):
    rc, out, _ = run([replay(d, ""), os.path.join(d, "nowhere.dsk")], d)
    m = re.match(r"^DiskLib_Open\(\) failed\. .* \((\d+)\)\.\n$", out)
    check(m is not None and rc == int(m.group(1)) % 256 and rc != 0,
          "missing disk %d %r" % (rc, out))


def test_parse_errors_end_the_input(d):
    good = request("write", 0, 1, [512]) + request("read", 0, 1, [512])
    bad_cases = {
        "five fields": "TRACE: write s: 8    n: 1\n",
        "bad direction": "TRACE: erase s: 8    n: 1 : 1\nTRACE: vlen: 512\n",
        "empty line": "\n",
        "comment among vectors": "TRACE: write s: 8    n: 1 : 1\n# x\n",
        "vector longer than the request": request("write", 8, 1, [1024]),
        "missing vector line": "TRACE: write s: 8    n: 2 : 2\nTRACE: vlen: 512\n",
        "more vectors than bytes": request("write", 8, 1, [1] * 513),
        "huge vector count": "TRACE: write s: 0    n: 8 : 2000000000\n",
    }
    for what, bad in bad_cases.items():
        disk = fresh(d)
        rc, out, _ = run([replay(d, good + bad + good), disk], d)
        check(rc == 0 and counts(out) == (1, 1), "%s: %d %r" % (what, rc, out))


OUT_OF_RANGE = 18  # the error kind of a request past the end of the disk
INVALID = 9  # the error kind of a request the library refuses


def test_vectors_as_given(d):
    # Every vector starts at the request's buffer; a request may have more
    # vectors than sectors, down to one byte each.
    disk = fresh(d)
    text = (request("read", 0, 1, [256, 256]) + request("write", 8, 1, [256, 256]) +
            request("write", 16, 1, [1] * 512) + request("read", 16, 1, [512]))
    rc, out, err = run([replay(d, text), disk], d)
    check(rc == 0 and counts(out) == (2, 2) and err == "",
          "vectors smaller than a sector %d %r %r" % (rc, out, err))
    # Vectors that do not hold the request's bytes are the library's to
    # refuse: the replay stops there with its warning.
    text = (request("write", 0, 1, [512]) + request("write", 8, 2, [512, 256]) +
            request("write", 24, 1, [512]))
    rc, out, err = run([replay(d, text), disk], d)
    check(rc == INVALID and counts(out) == (0, 1),
          "vectors not adding up %d %r" % (rc, out))
    check(err == "DiskLib_Rwv failed: Invalid argument.\n", "vectors not adding up %r" % err)


def test_zero_sector_requests(d):
    # A request of no sectors, with no vector or one empty one, succeeds and
    # is counted; the request after it still runs.
    cases = [(direction, vectors, follow)
             for direction in ("read", "write")
             for vectors in ([], [0])
             for follow in ("read", "write")]
    for direction, vectors, follow in cases:
        disk = fresh(d)
        text = request(direction, 0, 0, vectors) + request(follow, 8, 1, [512])
        rc, out, err = run([replay(d, text), disk], d)
        want = ((direction == "read") + (follow == "read"),
                (direction == "write") + (follow == "write"))
        check(rc == 0 and counts(out) == want and err == "",
              "zero-sector %s with %d vector(s), then a %s: %d %r %r"
              % (direction, len(vectors), follow, rc, out, err))
        if follow == "write":
            data = open(disk, "rb").read()
            check(gte(data, 1) == OVERHEAD, "the %s after a zero-sector %s wrote grain 1"
                  % (follow, direction))


def test_batches(d):
    disk = fresh(d)
    text = "".join(request("write" if i % 2 else "read", (i * 8) % CAP, 8, [4096])
                   for i in range(2500))
    rc, out, _ = run([replay(d, text), disk], d)
    check(rc == 0 and counts(out) == (1250, 1250), "2500 requests %d %r" % (rc, out))
    # A parse error inside the second batch: the first 1000 and the 499
    # parsed after them run.
    lines = text.splitlines(keepends=True)
    broken = "".join(lines[:2 * 1499]) + "TRACE: bogus\n" + "".join(lines[2 * 1499:])
    rc, out, _ = run([replay(d, broken), fresh(d)], d)
    check(rc == 0 and counts(out) == (750, 749), "parse error in batch two %d %r" % (rc, out))




def test_failed_request_stops_the_replay(d):
    disk = fresh(d)
    text = request("write", 0, 8, [4096]) + request("read", CAP, 8, [4096]) + \
        request("write", 8, 8, [4096])
    warning = ("DiskLib_Rwv failed: You have requested access to an area of the virtual disk "
               "that is out of bounds.\n")
    rc, out, err = run([replay(d, text), disk], d)
    check(rc == OUT_OF_RANGE and counts(out) == (0, 1), "failed request %d %r" % (rc, out))
    check(err == warning, "failed request warning %r" % err)
    # The warning explains the status: -Q does not silence it.
    rc, out, err = run(["-Q", replay(d, text), disk], d)
    check(rc == OUT_OF_RANGE and re.match(r"^\d+ \d+ \d+\n$", out) is not None,
          "failed request with -Q %d %r" % (rc, out))
    check(err == warning, "failed request warning with -Q %r" % err)


for test in (test_usage, test_writes_and_reads, test_crlf_and_options, test_super_quiet,
             test_empty_and_missing_replay, test_missing_disk, test_parse_errors_end_the_input,
             test_vectors_as_given, test_zero_sector_requests, test_batches,
             test_failed_request_stops_the_replay):
    with tempfile.TemporaryDirectory() as workdir:
        test(workdir)

finish("all sorrel tests passed")
