#!/usr/bin/env python3
"""Runs every example command of the README and docs/*.md and checks what
each does, so that the documents say what the programs do.

The commands are the lines of the ```sh blocks (a trailing "# comment"
dropped). Each must have exactly one row in EXAMPLES below, and each row
must name a command that a document holds: an example added, changed or
dropped without its row fails the test. A command of a program outside a
```sh block is refused too, except in a synopsis.

A document's commands run in its order, each with `bash -c`, in one new
scratch directory per document that stands for the repository's top:
`examples` is the repository's, `build/release/apps/<program>/<program>`
is the program under test, and the three programs are on PATH. A path
under /tmp/ is taken under the scratch directory instead, and HOME is an
empty directory there, so no run sees another's files or the user's
settings. Each row gives the exit status and one line (a regular
expression that a whole line of standard output or error must match;
progress lines count as lines of their own), or that nothing is printed.

Rows of other kinds stand for commands that are not run here:
- "device": run on a loop device over an image partitioned here, which
  stands for /dev/loop0; skipped with a message unless the super user can
  attach one.
- "http": the scratch directory is served on a free port of 127.0.0.1,
  which stands for 127.0.0.1:8080.
- "terminal": run on a pseudo-terminal, answering its prompts.
- "ci": a set-up command of the README, which .ci/run runs itself: each of
  its steps must be a step of .ci/run (packages may be a part of those it
  installs; configuring and building a preset may be its workflow).
- "synopsis": a script's synopsis: the script must be there, executable,
  and say the same synopsis in its opening comment.
- "listed": a ctest command: run with -N (list only) from the top; it must
  select its one test.

CLAIMS are statements of the documents that a command shows: the text must
be in the document (blanks and line ends alike) and the commands must do
what the row says.

Usage: docExamples_test.py PATH_TO_CORVANE PATH_TO_PILKIN PATH_TO_SORREL
"""

import functools
import glob
import http.server
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apps",
                                "common"))
from testReport import check, finish  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = {name: os.path.abspath(path)
            for name, path in zip(("corvane", "pilkin", "sorrel"), sys.argv[1:4])}
TIMEOUT = 300


class Row:
    def __init__(self, doc, command, status=0, line=None, kind="run", setup=None,
                 answers=()):
        self.doc, self.command, self.status, self.line = doc, command, status, line
        self.kind, self.setup, self.answers = kind, setup, answers


PASSWORD = [("password for new encryption: ", "doc-example"), ("again: ", "doc-example")]
FLAT_CLONE = r"Creating MonoFlat copy\.vd size=16384 alloc=1"
SORREL_SUMMARY = r"Performed \d+ reads and \d+ writes"
CI_SETUP = ("apt-get update && apt-get install -y cmake ninja-build g++ zlib1g-dev libssl-dev && "
            "cmake --preset release && cmake --build --preset release && examples/demo.sh")
CI_TESTS = ("apt-get update && apt-get install -y cmake ninja-build g++ clang clang-format "
            "clang-tidy libgtest-dev zlib1g-dev libssl-dev openssl python3 fdisk qemu-utils nginx "
            "&& cmake --workflow --preset test && cmake --workflow --preset clang && cmake "
            "--workflow --preset release && cmake --workflow --preset fuzz && bench/fuzz.sh 5")

EXAMPLES = [
    Row("README.md", CI_SETUP, kind="ci"),
    Row("README.md", CI_TESTS, kind="ci"),
    Row("docs/benchmark.md", "bench/run.sh [DIR]", kind="synopsis"),
    Row("docs/benchmark.md", "bench/crypto.sh", kind="synopsis"),
    Row("docs/corvane.md", "corvane -s 8Mb demo.vd",
        line=r"Creating MonoSparse demo\.vd size=16384 grainSize=128"),
    Row("docs/corvane.md", "corvane -t twoGBFlat -A onDemandAlloc -s 3Gb big.vd",
        line=r"Creating TwoGBFlat big\.vd size=6291456 alloc=0"),
    Row("docs/corvane.md", "corvane -C demo.vd -t monoFlat flat.vd",
        line=r"  Clone: 100% done\."),
    Row("docs/corvane.md", "corvane -C demo.vd -E compress small.vd",
        line=r"Creating MonoSparse small\.vd size=16384 grainSize=128"),
    Row("docs/corvane.md", "corvane -f demo.vd child.vd"),
    Row("docs/corvane.md", "corvane -K pw -s 1Gb secret.vd", kind="terminal", answers=PASSWORD,
        line=r"Creating MonoSparse secret\.vd size=2097152 grainSize=128"),
    Row("docs/corvane.md", "openssl genrsa -out owner.pem 2048"),
    Row("docs/corvane.md", "openssl rsa -in owner.pem -RSAPublicKey_out -out owner.pub",
        line=r"writing RSA key"),
    Row("docs/corvane.md", "corvane -K pub:owner.pub -s 1Gb shared.vd",
        line=r"Creating MonoSparse shared\.vd size=2097152 grainSize=128"),
    Row("docs/corvane.md", "corvane -C http://127.0.0.1:8080/disk.vd -t monoFlat copy.vd",
        kind="http", setup="corvane -s 8Mb disk.vd", line=FLAT_CLONE),
    Row("docs/corvane.md", "corvane -p -D /dev/loop0 unused.vd", kind="device", status=1,
        line=r" 1      10240      20480 HPFS/NTFS"),
    Row("docs/disks.md", "corvane -C http://127.0.0.1:8080/disk.vd -t monoFlat copy.vd",
        kind="http", setup="corvane -s 8Mb disk.vd", line=FLAT_CLONE),
    Row("docs/pilkin.md", "cp examples/small-sparse.img /tmp/x.img"),
    Row("docs/pilkin.md", "pilkin -p -d /tmp/x.img", line=r"   0:         4"),
    Row("docs/pilkin.md", "pilkin -p -t 0 /tmp/x.img",
        line=r"   0:         8        0        0       16        0        0        0        0"),
    # The second grain is entry 3: the write must change something.
    Row("docs/pilkin.md", "pilkin -w 0 -e 0,3 /tmp/x.img",
        line=r"Writing 0 to GT\[0\]\[3\] \(used to be 16\)"),
    Row("docs/pilkin.md", "pilkin -u /tmp/x.img"),
    Row("docs/sorrel.md", "cp examples/sorrel-disk.dsk /tmp/ && build/release/apps/sorrel/sorrel "
        "examples/sorrel-replay.txt /tmp/sorrel-disk.dsk", line=SORREL_SUMMARY),
    Row("docs/sorrel.md", "sorrel -Q -o cache=0,gt=delayToFlush examples/sorrel-replay.txt "
        "/tmp/sorrel-disk.dsk", line=r"\d+ \d+ \d+"),
    Row("docs/testing.md", "VDISK_FULL_FAULT_RUN=1 ctest --preset asan -R sorrel_killed",
        kind="listed", line=r"Total Tests: 1"),
    Row("docs/testing.md", "bench/faults.sh [KILLS [MAINT_KILLS]]", kind="synopsis"),
    Row("docs/testing.md", "bench/fuzz.sh [SECONDS] [TARGET...]", kind="synopsis"),
]

# (document, text it holds, [(command, status, line)]), run after the
# document's examples in its scratch directory.
NEEDS_KEY = r"DiskLib_Open\(\) failed\. One or more required keys were not provided \(28\)\."
CLAIMS = [
    ("docs/corvane.md", "a disk name must still follow the options (it is not used), or "
     "`corvane` prints its usage",
     [("corvane -p -D /dev/null", 1, r"Usage: .*corvane OPTIONS diskName"),
      ("corvane -p -D /dev/null unused.vd", 1,
       r"DiskLib_GetPartitionListFromDevice\(\) failed\. .*")]),
    ("docs/corvane.md", "A progress line (\"Create: N% done.\", \"Clone: ...\") is printed on "
     "standard output while the disk is made, also with `-q` and `-Q`",
     [("corvane -q -C demo.vd -t monoFlat quiet.vd", 0, r"  Clone: 100% done\."),
      ("corvane -Q -C demo.vd -t monoFlat quieter.vd", 0, r"  Clone: 100% done\.")]),
    ("docs/sorrel.md", "`sorrel` cannot open an encrypted disk (one whose data or descriptor is "
     "encrypted)",
     [("corvane -K test -s 1Mb data.vd && sorrel examples/sorrel-replay.txt data.vd", 28,
       NEEDS_KEY),
      ("corvane -K test -E descriptor -s 1Mb desc.vd && sorrel examples/sorrel-replay.txt "
       "desc.vd", 28, NEEDS_KEY)]),
]

# Where the README says the programs are: checked against the presets and
# the build that made the programs under test.
README_PLACES = ("The build puts the programs in `build/release/apps`: "
                 "`build/release/apps/corvane/corvane`, `build/release/apps/pilkin/pilkin` and "
                 "`build/release/apps/sorrel/sorrel`.")


# --- The documents -------------------------------------------------------------

def documents():
    return ["README.md"] + sorted(os.path.relpath(p, TOP)
                                  for p in glob.glob(os.path.join(TOP, "docs", "*.md")))


def read_doc(doc):
    with open(os.path.join(TOP, doc)) as f:
        return f.read()


def commands(doc):
    """The example commands of `doc` in order, after checking that no
    program's command stands outside a ```sh block but in a synopsis."""
    found, block, section = [], None, ""
    for number, line in enumerate(read_doc(doc).splitlines(), 1):
        if block is None and line.startswith("#"):
            section = line
        if line.startswith("```"):
            block = line[3:].strip() if block is None else None
            continue
        if block is None or not line.strip():
            continue
        if block == "sh":
            if not line.lstrip().startswith("#"):
                found.append(re.sub(r"\s+#(\s.*)?$", "", line.strip()))
        elif section != "## Synopsis":
            check(not re.match(r"\s*(\$\s|(corvane|pilkin|sorrel)\s)", line),
                  "%s:%d: a command outside a ```sh block: %r" % (doc, number, line))
    return found


def flat(text):
    return " ".join(text.split())


# --- Running a command -----------------------------------------------------------

def scratch_top(tmp):
    """A directory that stands for the repository's top."""
    os.symlink(os.path.join(TOP, "examples"), os.path.join(tmp, "examples"))
    for name, path in PROGRAMS.items():
        where = os.path.join(tmp, "build", "release", "apps", name)
        os.makedirs(where)
        os.symlink(path, os.path.join(where, name))
    for sub in ("tmp", "home"):
        os.mkdir(os.path.join(tmp, sub))


def environment(tmp):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["PATH"] = os.pathsep.join([os.path.dirname(p) for p in PROGRAMS.values()] +
                                  [env.get("PATH", "/usr/bin:/bin")])
    env["HOME"] = os.path.join(tmp, "home")
    return env


def localized(command, tmp, subst=()):
    command = command.replace("/tmp/", os.path.join(tmp, "tmp") + "/")
    for old, new in subst:
        command = command.replace(old, new)
    return command


def run(command, tmp):
    p = subprocess.run(["bash", "-c", command], cwd=tmp, env=environment(tmp),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def run_on_terminal(command, tmp, answers):
    """Runs `command` with a pseudo-terminal as its standard streams, typing
    each answer after its prompt."""
    master, slave = os.openpty()
    proc = subprocess.Popen(["bash", "-c", command], cwd=tmp, env=environment(tmp),
                            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    screen, pending, deadline = b"", list(answers), time.monotonic() + TIMEOUT
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    data = os.read(master, 4096)
                except OSError:  # the program's side is closed
                    data = b""
                if not data:
                    break
                screen += data
            if pending and screen.decode(errors="replace").endswith(pending[0][0]):
                os.write(master, pending.pop(0)[1].encode() + b"\n")
        return proc.wait(timeout=TIMEOUT), screen.decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)


def lines(output):
    return re.split(r"\r\n|\r|\n", output)


def check_result(what, status, output, want_status, want_line):
    shown = "%s: exit status %d, output %r" % (what, status, output[-2000:])
    check(status == want_status, "%s; expected status %d" % (shown, want_status))
    if want_line is None:
        check(output == "", "%s; expected no output" % shown)
    else:
        check(any(re.fullmatch(want_line, line) for line in lines(output)),
              "%s; expected a line %r" % (shown, want_line))


# --- Servers and devices -------------------------------------------------------

class RangeHandler(http.server.BaseHTTPRequestHandler):
    """Files of one directory, whole or by a range of bytes (status 206)."""
    root = None

    def do_GET(self):
        name = urllib.parse.urlsplit(self.path).path.lstrip("/")
        path = os.path.join(self.root, name)
        if "/" in name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        first, last = (int(m.group(1)), int(m.group(2))) if m else (0, len(data) - 1)
        last = min(last, len(data) - 1)
        self.send_response(206 if m else 200)
        if m:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        self.wfile.write(data[first:last + 1])

    def log_message(self, *args):
        pass


class Server:
    def __init__(self, root):
        handler = type("Handler", (RangeHandler,), {"root": root})
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.authority = "127.0.0.1:%d" % self.httpd.server_address[1]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def partitioned_image(path):
    """16 MiB with two primary partitions: Linux at 2048 (8192 sectors) and
    HPFS/NTFS at 10240 (20480 sectors)."""
    mbr = bytearray(512)
    for slot, (kind, start, size) in enumerate([(0x83, 2048, 8192), (0x07, 10240, 20480)]):
        struct.pack_into("<B3sB3sII", mbr, 446 + 16 * slot, 0, b"\xfe\xff\xff", kind,
                         b"\xfe\xff\xff", start, size)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(mbr)
        f.truncate(16 << 20)


def attach_loop(tmp):
    """A loop device over a partitioned image, or (None, why not)."""
    if os.geteuid() != 0 or shutil.which("losetup") is None:
        return None, "needs the super user and losetup"
    image = os.path.join(tmp, "device.img")
    partitioned_image(image)
    p = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
    if p.returncode != 0:
        return None, "no loop device: %s" % p.stderr.strip()
    return p.stdout.strip(), None


# --- The rows --------------------------------------------------------------------

def ci_steps():
    with open(os.path.join(TOP, ".ci", "run")) as f:
        return [line.strip() for line in f
                if line.strip() and not line.lstrip().startswith("#")]


def workflow_steps(name):
    with open(os.path.join(TOP, "CMakePresets.json")) as f:
        presets = json.load(f)
    for w in presets.get("workflowPresets", []):
        if w["name"] == name:
            return [(s["type"], s["name"]) for s in w["steps"]]
    return []


def ci_covers(step, ci):
    """Whether .ci/run does what `step` of a README set-up command does."""
    if step in ci:
        return True
    m = re.fullmatch(r"apt-get install -y (.*)", step)
    if m:
        wanted = set(m.group(1).split())
        return any(wanted <= set(c.split()[3:]) for c in ci
                   if c.startswith("apt-get install -y "))
    m = re.fullmatch(r"cmake (--preset|--build --preset) (\S+)", step)
    if m:
        kind = "configure" if m.group(1) == "--preset" else "build"
        return any((kind, m.group(2)) in workflow_steps(c.split()[-1]) for c in ci
                   if re.fullmatch(r"cmake --workflow --preset \S+", c))
    return False


def check_ci(row):
    ci = ci_steps()
    for step in row.command.split(" && "):
        check(ci_covers(step, ci), "%s: %r is not a step of .ci/run" % (row.doc, step))


def check_synopsis(row):
    script = os.path.join(TOP, row.command.split()[0])
    check(os.path.isfile(script) and os.access(script, os.X_OK),
          "%s: %s is not an executable script" % (row.doc, script))
    if os.path.isfile(script):
        with open(script) as f:
            head = f.read(4000)
        check(re.search(r"^#\s+%s$" % re.escape(row.command), head, re.M) is not None,
              "%s: %s does not give the synopsis %r" % (row.doc, script, row.command))


def run_row(row, tmp):
    what = "%s: %s" % (row.doc, row.command)
    if row.kind == "ci":
        check_ci(row)
        return
    if row.kind == "synopsis":
        check_synopsis(row)
        return
    if row.kind == "listed":
        status, output = run(row.command.replace("ctest ", "ctest -N ", 1), TOP)
        check_result(what, status, output, row.status, row.line)
        return
    if row.setup is not None:
        status, output = run(row.setup, tmp)
        check(status == 0, "%s: set-up %r: status %d %r" % (what, row.setup, status, output))
    subst, cleanup = [], None
    if row.kind == "http":
        server = Server(tmp)
        subst.append(("127.0.0.1:8080", server.authority))
        cleanup = server.stop
    elif row.kind == "device":
        device, why = attach_loop(tmp)
        if device is None:
            print("SKIP %s (%s)" % (what, why))
            return
        subst.append(("/dev/loop0", device))
        cleanup = functools.partial(subprocess.run, ["losetup", "-d", device])
    command = localized(row.command, tmp, subst)
    try:
        if row.kind == "terminal":
            status, output = run_on_terminal(command, tmp, row.answers)
        else:
            status, output = run(command, tmp)
    finally:
        if cleanup is not None:
            cleanup()
    check_result(what, status, output, row.status, row.line)


def check_readme_places():
    check(flat(README_PLACES) in flat(read_doc("README.md")),
          "README.md does not say where the programs are: %r" % README_PLACES)
    with open(os.path.join(TOP, "CMakePresets.json")) as f:
        presets = json.load(f)
    release = [p for p in presets["configurePresets"] if p["name"] == "release"]
    check(release and release[0]["binaryDir"] == "${sourceDir}/build/release",
          "the release preset builds elsewhere than build/release")
    built = [p for p in presets["buildPresets"] if p["name"] == "release"]
    check(built and sorted(built[0].get("targets", [])) == sorted(PROGRAMS),
          "the release build preset does not build the three programs")
    for name, path in PROGRAMS.items():
        check(path.endswith(os.path.join("", "apps", name, name)),
              "%s is built as %s, not apps/%s/%s of its build" % (name, path, name, name))


def main():
    rows = {}
    for row in EXAMPLES:
        check((row.doc, row.command) not in rows, "two rows for %s: %r" % (row.doc, row.command))
        rows[(row.doc, row.command)] = row
    used = set()
    for doc in documents():
        with tempfile.TemporaryDirectory() as tmp:
            scratch_top(tmp)
            for command in commands(doc):
                row = rows.get((doc, command))
                check(row is not None, "%s: no row for the example %r" % (doc, command))
                check((doc, command) not in used, "%s: the example %r is there twice"
                      % (doc, command))
                if row is not None:
                    used.add((doc, command))
                    run_row(row, tmp)
            for claim_doc, text, demos in CLAIMS:
                if claim_doc != doc:
                    continue
                check(flat(text) in flat(read_doc(doc)), "%s does not say %r" % (doc, text))
                for command, status, line in demos:
                    out = run(localized(command, tmp), tmp)
                    check_result("%s (%s...)" % (doc, text[:30]), out[0], out[1], status, line)
    for key in rows:
        check(key in used, "%s: the row's example %r is in no document" % key)
    check_readme_places()
    finish("all %d examples of the documents passed" % len(used))


main()
