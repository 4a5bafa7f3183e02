#!/usr/bin/env python3
"""A monolithic sparse disk whose embedded descriptor is rewritten (its data
keys sealed for another passphrase, the descriptor encrypted, the descriptor
stored as text again) is killed (SIGKILL) before each write to its file,
with every multiple of 512 bytes of that write through (a preloaded
library, killShim, counts and tears them). After each kill the old or the
new descriptor opens the disk and reads its data, the check names which one
is in effect (and asks for a repair when a rewrite was cut short), and a
repair leaves the disk clean, opening as before.

Usage: embeddedRewriteKill_test.py DISKCHECKTOOL KILLSHIM
CI kills the key change at three points (its record torn, its new text
torn in place, its record left behind; descriptorEmbedded_test.cc tears
every write in-process); VDISK_FULL_FAULT_RUN=1 tears every write of all
three operations.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "apps", "common"))
from testReport import check, finish  # noqa: E402

TOOL, SHIM = sys.argv[1:3]
SECTOR = 512
CAPACITY = 2048
FULL = os.environ.get("VDISK_FULL_FAULT_RUN") == "1"

# Each operation: its name, the disk it starts from, its tool arguments
# after the disk, and the passphrases that open the disk before and after
# it (the data key's, then the descriptor's).
OPERATIONS = [
    ("rekey", "plain", ["rekey", "DISK", "new pass"], ["old pass"], ["new pass"]),
    ("descriptor encrypted", "plain", ["reencrypt", "DISK", "desc pass"], ["old pass"],
     ["old pass", "desc pass"]),
    ("descriptor stored as text", "encrypted", ["reencrypt", "DISK"], ["old pass", "desc pass"],
     ["old pass"]),
]


def tool(keys, args, workdir, env=None):
    argv = [TOOL]
    for k in keys:
        argv += ["-p", k]
    return subprocess.run(argv + args, cwd=workdir, capture_output=True, text=True, env=env)


def shim_env(**settings):
    env = dict(os.environ, LD_PRELOAD=SHIM, **settings)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def opens_with(disk, keys, workdir, data):
    """Whether the disk opens with exactly the passphrases `keys` and holds
    `data`."""
    out = os.path.join(workdir, "content")
    r = tool(keys, ["read", disk, out], workdir)
    if r.returncode != 0:
        return False
    with open(out, "rb") as f:
        return f.read() == data


def state_of(disk, keys, workdir):
    """What the check says: the descriptor in effect after a rewrite cut
    short ("old", "new" or "none") and whether it asks for a repair."""
    r = tool(keys, ["check", disk], workdir)
    m = re.search(r"descriptorRewrite=(\w+)", r.stdout)
    return (m.group(1) if m else "unknown: %r" % r.stdout), "needsRepair=1" in r.stdout


def writes_of(op, disk, workdir):
    """The sizes of the writes the operation makes to the disk's file."""
    name, _, args, before, _ = op
    log = os.path.join(workdir, "writes.log")
    r = tool(before, [disk if a == "DISK" else a for a in args], workdir,
             shim_env(KILLSHIM_FILE=disk, KILLSHIM_LOG=log))
    check(r.returncode == 0, "%s undisturbed: %d %r" % (name, r.returncode, r.stdout))
    with open(log) as f:
        sizes = [int(line.split()[2]) for line in f if line.startswith("W")]
    os.unlink(log)
    return sizes


def kill_once(op, disk, pristine, data, workdir, at, tear):
    name, _, args, before, after = op
    shutil.copyfile(pristine, disk)
    for f in os.listdir(workdir):
        if f.endswith(".lck"):
            shutil.rmtree(os.path.join(workdir, f))
    r = tool(before, [disk if a == "DISK" else a for a in args], workdir,
             shim_env(KILLSHIM_FILE=disk, KILLSHIM_AT=str(at), KILLSHIM_TEAR=str(tear)))
    what = "%s killed before write %d (%d bytes through)" % (name, at, tear)
    if not check(r.returncode == -9, "%s: killed: %d %r" % (what, r.returncode, r.stdout)):
        return
    # A descriptor that needs fewer keys opens with the other's keys too:
    # it is told apart by its own.
    old = opens_with(disk, before, workdir, data)
    new = opens_with(disk, after, workdir, data)
    if set(before) < set(after):
        new = new and not old
    elif set(after) < set(before):
        old = old and not new
    state, repair = state_of(disk, sorted(set(before + after)), workdir)
    if not check(old != new, "%s: old opens %s, new opens %s (check: %s)" % (what, old, new,
                                                                          state)):
        return
    check(state in ("none", "old", "new"), "%s: check says %s" % (what, state))
    check(state != "new" or new, "%s: the check says new, but the old one is in effect" % what)
    check(state != "old" or old, "%s: the check says old, but the new one is in effect" % what)
    check((state != "none") == repair, "%s: a repair is asked for %s" % (what, state))
    if state != "none":
        # Opened writable and closed, the disk completes what the rewrite left.
        r = tool(sorted(set(before + after)), ["recover", disk], workdir)
        check(r.returncode == 0 and "needsRepair=0" in r.stdout and
              "descriptorRewrite=none" in r.stdout,
              "%s: recover: %d %r" % (what, r.returncode, r.stdout))
        check(opens_with(disk, after if new else before, workdir, data),
              "%s: after the recovery the %s descriptor no longer opens" % (what, state))


def main():
    with tempfile.TemporaryDirectory() as workdir:
        disk = os.path.join(workdir, "disk.vd")
        r = tool(["old pass"], ["create", disk, "monolithicSparse", str(CAPACITY), str(CAPACITY)],
                 workdir)
        check(r.returncode == 0, "create: %d %r" % (r.returncode, r.stdout))
        piece = os.path.join(workdir, "piece")
        with open(piece, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(8 * SECTOR)))
        r = tool(["old pass"], ["write", disk, "100", piece], workdir)
        check(r.returncode == 0, "write: %d %r" % (r.returncode, r.stdout))
        out = os.path.join(workdir, "content")
        r = tool(["old pass"], ["read", disk, out], workdir)
        with open(out, "rb") as f:
            data = f.read()
        starts = {"plain": os.path.join(workdir, "pristine-plain"),
                  "encrypted": os.path.join(workdir, "pristine-encrypted")}
        shutil.copyfile(disk, starts["plain"])
        r = tool(["old pass"], ["reencrypt", disk, "desc pass"], workdir)
        check(r.returncode == 0, "encrypt the descriptor: %d %r" % (r.returncode, r.stdout))
        shutil.copyfile(disk, starts["encrypted"])
        if not check(opens_with(disk, ["old pass", "desc pass"], workdir, data), "disk made"):
            finish("")

        for op in OPERATIONS if FULL else OPERATIONS[:1]:
            shutil.copyfile(starts[op[1]], disk)
            sizes = writes_of(op, disk, workdir)
            print("%s: %d writes %s" % (op[0], len(sizes), sizes))
            points = [(w + 1, tear) for w, size in enumerate(sizes)
                      for tear in range(0, max(size, SECTOR), SECTOR)]
            if not FULL:
                # The record torn (the old descriptor stands), the content
                # torn in its place and the record's bytes left behind (the
                # new one stands); the in-process tests tear every write.
                points = [(3, SECTOR), (4, SECTOR), (6, 0)]
            for at, tear in points:
                kill_once(op, disk, starts[op[1]], data, workdir, at, tear)
    finish("every rewrite cut short left a descriptor that opens the disk")


main()
