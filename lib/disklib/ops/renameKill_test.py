#!/usr/bin/env python3
"""DiskLib_Rename of a disk of each create type that has files of its own
(monolithic and split, sparse and flat, legacy sparse, and a split sparse
disk with a generation file) is killed (SIGKILL) before each write, sync,
rename, link and deletion it makes in the disk's directory (a preloaded
library, killShim, counts them). After each kill exactly one of the two
names opens the disk and reads its data; a rename run again completes
(from the old name) or finds nothing left to do (the disk is under the new
name already), and the disk then opens under the new name only, with its
data.

Usage: renameKill_test.py DISKCHECKTOOL KILLSHIM
CI kills the renames of a split sparse disk with a generation file and of
a monolithic flat disk just before and after the move of the disk's own
file; VDISK_FULL_FAULT_RUN=1 kills every disk's rename at every point.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "apps", "common"))
from testReport import check, finish  # noqa: E402

TOOL, SHIM = sys.argv[1:3]
SECTOR = 512
FULL = os.environ.get("VDISK_FULL_FAULT_RUN") == "1"
EVENTS = "write,sync,rename,link,unlink"

# Each disk: its create type, capacity and extent size, whether it has a
# generation file, and whether CI kills its rename.
DISKS = [
    ("monolithicSparse", 2048, 2048, False, False),
    ("twoGbMaxExtentSparse", 3072, 1024, False, False),
    ("twoGbMaxExtentSparse", 2048, 1024, True, True),
    ("monolithicFlat", 1024, 1024, False, True),
    ("twoGbMaxExtentFlat", 2048, 1024, False, False),
    ("legacySparse", 4096, 4096, False, False),
]


def tool(args, workdir, env=None):
    return subprocess.run([TOOL] + args, cwd=workdir, capture_output=True, text=True, env=env)


def shim_env(**settings):
    env = dict(os.environ, LD_PRELOAD=SHIM, **settings)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def content(name, workdir):
    """The disk's sectors, or None when it does not open."""
    out = os.path.join(workdir, "..", "content")
    if tool(["read", name, out], workdir).returncode != 0:
        return None
    with open(out, "rb") as f:
        return f.read()


def reset(workdir, pristine):
    """The directory as the disk was made."""
    for f in os.listdir(workdir):
        path = os.path.join(workdir, f)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    for f in os.listdir(pristine):
        shutil.copy2(os.path.join(pristine, f), os.path.join(workdir, f))


def events_of(workdir):
    """The events, in order, of an undisturbed rename."""
    log = os.path.join(workdir, "..", "events.log")
    r = tool(["rename", "d.vd", "e.vd"], workdir,
             shim_env(KILLSHIM_DIR=workdir, KILLSHIM_LOG=log, KILLSHIM_EVENTS=EVENTS))
    check(r.returncode == 0, "undisturbed: %d %r" % (r.returncode, r.stdout))
    with open(log) as f:
        events = [line.split()[0] for line in f if line[0] in "WSNLU"]
    os.unlink(log)
    return events


def kill_once(what, workdir, pristine, data, at):
    reset(workdir, pristine)
    r = tool(["rename", "d.vd", "e.vd"], workdir,
             shim_env(KILLSHIM_DIR=workdir, KILLSHIM_AT=str(at), KILLSHIM_EVENTS=EVENTS))
    if not check(r.returncode == -9, "%s: killed: %d %r" % (what, r.returncode, r.stdout)):
        return
    old = content("d.vd", workdir)
    new = content("e.vd", workdir)
    if not check((old is None) != (new is None),
                 "%s: the old name %s, the new one %s" %
                 (what, "opens" if old is not None else "does not open",
                  "opens" if new is not None else "does not open")):
        return
    check((old if old is not None else new) == data, "%s: the data changed" % what)
    r = tool(["rename", "d.vd", "e.vd"], workdir)
    check(r.returncode == 0 or old is None,
          "%s: run again: %d %r" % (what, r.returncode, r.stdout))
    check(content("d.vd", workdir) is None and content("e.vd", workdir) == data,
          "%s: after the rename run again" % what)


def main():
    with tempfile.TemporaryDirectory() as top:
        workdir = os.path.join(top, "disk")
        pristine = os.path.join(top, "pristine")
        for kind, capacity, extent, gen, ci in DISKS:
            if not FULL and not ci:
                continue
            name = kind + (" with a generation file" if gen else "")
            if os.path.isdir(workdir):
                shutil.rmtree(workdir)
            os.makedirs(workdir)
            args = ["create", "d.vd", kind, str(capacity), str(extent)] + (["genlink"] if gen else [])
            r = tool(args, workdir)
            if not check(r.returncode == 0, "%s: create: %d %r" % (name, r.returncode, r.stdout)):
                continue
            piece = os.path.join(top, "piece")
            with open(piece, "wb") as f:
                f.write(bytes((i * 13 + len(name)) & 0xFF for i in range(16 * SECTOR)))
            for sector in (0, capacity // 2):
                r = tool(["write", "d.vd", str(sector), piece], workdir)
                check(r.returncode == 0, "%s: write: %d %r" % (name, r.returncode, r.stdout))
            data = content("d.vd", workdir)
            if not check(data is not None, "%s: made" % name):
                continue
            if os.path.isdir(pristine):
                shutil.rmtree(pristine)
            shutil.copytree(workdir, pristine)
            events = events_of(workdir)
            print("%s: %d points: %s" % (name, len(events), "".join(events)))
            points = range(1, len(events) + 1)
            if not FULL:
                # Just before and after the move of the disk's own file (the
                # last rename), and before the sync before it.
                renames = [i + 1 for i, e in enumerate(events) if e == "N"]
                own = renames[-1] if renames else len(events)
                points = sorted({own - 1, own, own + 1} & set(points))
            for at in points:
                kill_once("%s, killed before point %d (%s)" % (name, at, events[at - 1]),
                          workdir, pristine, data, at)
    finish("every rename killed left one name that opens the disk")


main()
