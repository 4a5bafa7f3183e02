#!/usr/bin/env python3
"""End-to-end tests of remote disks: corvane clones disks that a local nginx
serves (started here on 127.0.0.1 with a configuration written here, and
stopped at the end); the other two programs do not link the remote transport.

Usage: corvane_http_test.py PATH_TO_CORVANE PATH_TO_SORREL PATH_TO_PILKIN
Exits with 77 (skipped) when nginx is not installed.
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from caseRunner import Failure, check, run_cases  # noqa: E402

CORVANE, SORREL, PILKIN = (os.path.abspath(p) for p in sys.argv[1:4])
SKIPPED = 77
GRAIN = 64 * 1024
DISK_SIZE = 4 * 1024 * 1024


def find_nginx():
    return shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving `root` on a free port of 127.0.0.1; keep-alive
    connections closed after `keepalive` seconds (0: after every reply)."""

    def __init__(self, tmp, root, keepalive=30):
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write(
                    "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "pid %(t)s/nginx.pid;\nerror_log %(t)s/error.log;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                    "  keepalive_timeout %(k)ds;\n"
                    "  client_body_temp_path %(t)s/body;\n  proxy_temp_path %(t)s/proxy;\n"
                    "  fastcgi_temp_path %(t)s/fastcgi;\n  uwsgi_temp_path %(t)s/uwsgi;\n"
                    "  scgi_temp_path %(t)s/scgi;\n"
                    "  server {\n    listen 127.0.0.1:%(p)d;\n    root %(r)s;\n  }\n}\n"
                    % {"t": tmp, "k": keepalive, "p": self.port, "r": root})
            self.proc = subprocess.Popen(
                [find_nginx(), "-p", tmp, "-e", os.path.join(tmp, "error.log"), "-c", conf],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.wait_ready():
                return
            self.stop()
        raise Failure("nginx did not come up")

    def wait_ready(self):
        deadline = time.time() + 5
        while time.time() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


def run(tmp, program, *args):
    env = dict(os.environ)
    env.pop("http_proxy", None)
    env.pop("https_proxy", None)
    proc = subprocess.run([program] + list(args), cwd=tmp, capture_output=True, timeout=300,
                          env=env)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(
        errors="replace")


def corvane(tmp, *args):
    rc, out, err = run(tmp, CORVANE, *args)
    check(rc == 0, "corvane %s: exit status %d (stdout %r, stderr %r)" % (args, rc, out, err))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def served_disk(tmp):
    """A monolithic sparse disk with data in some grains and zeros in the
    others, made from a flat disk whose bytes the test wrote; both paths."""
    corvane(tmp, "-s", "%dKb" % (DISK_SIZE // 1024), "-t", "monoFlat", "src.vd")
    rnd = random.Random(29)
    data = bytearray(DISK_SIZE)
    for grain in range(DISK_SIZE // GRAIN):
        if grain % 3 != 1:
            data[grain * GRAIN:(grain + 1) * GRAIN] = rnd.randbytes(GRAIN)
    with open(os.path.join(tmp, "src-flat.vd"), "r+b") as f:
        f.write(data)
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    corvane(tmp, "-C", "src.vd", "-t", "monoSparse", os.path.join(root, "disk.vd"))
    return root, bytes(data)


def clone_remote_sparse_to_flat(tmp):
    root, data = served_disk(tmp)
    nginx = Nginx(tmp, root)
    try:
        corvane(tmp, "-C", nginx.url("disk.vd"), "-t", "monoFlat", "out.vd")
        check(read(os.path.join(tmp, "out-flat.vd")) == data, "clone differs from the source")
        # The same to a sparse disk, read back through a local flat clone.
        corvane(tmp, "-C", nginx.url("disk.vd"), "-t", "monoSparse", "copy.vd")
        corvane(tmp, "-C", "copy.vd", "-t", "monoFlat", "back.vd")
        check(read(os.path.join(tmp, "back-flat.vd")) == data, "sparse clone differs")
    finally:
        nginx.stop()


def clone_when_every_connection_closes(tmp):
    # nginx closes the connection after each reply: every further request
    # goes out again on a new connection.
    root, data = served_disk(tmp)
    nginx = Nginx(tmp, root, keepalive=0)
    try:
        corvane(tmp, "-C", nginx.url("disk.vd"), "-t", "monoFlat", "out.vd")
        check(read(os.path.join(tmp, "out-flat.vd")) == data, "clone differs from the source")
    finally:
        nginx.stop()


def missing_remote_disk_fails(tmp):
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    nginx = Nginx(tmp, root)
    try:
        rc, out, err = run(tmp, CORVANE, "-C", nginx.url("nothing.vd"), "-t", "monoFlat", "o.vd")
        check(rc == 1, "exit status %d" % rc)
        check("DiskLib_Open() failed." in out, "stdout %r" % out)
        check(not os.path.exists(os.path.join(tmp, "o.vd")), "a disk was made")
    finally:
        nginx.stop()


def only_corvane_links_the_remote_transport(tmp):
    def symbols(program):
        return subprocess.run(["nm", "-C", program], capture_output=True, text=True,
                              check=True).stdout
    remote = ("gHttpAIOMgr", "AsyncSocket_Connect", "Poll_InitDefault")
    for name in remote:
        check(name in symbols(CORVANE), "corvane lacks %s" % name)
    for program in (SORREL, PILKIN):
        text = symbols(program)
        for name in remote:
            check(name not in text, "%s links %s" % (os.path.basename(program), name))
    # Without the manager a remote disk is refused cleanly.
    root, _ = served_disk(tmp)
    nginx = Nginx(tmp, root)
    try:
        with open(os.path.join(tmp, "replay.txt"), "w") as f:
            f.write("TRACE: read s: 0 n: 8 : 1\nTRACE: vlen: 4096\n")
        rc, out, err = run(tmp, SORREL, "replay.txt", nginx.url("disk.vd"))
        check(rc != 0, "sorrel opened a remote disk")
        check("Sanitizer" not in err, "sorrel: %s" % err)
    finally:
        nginx.stop()


def clone_served_flat_disk(tmp, extent):
    """Serves a monolithic flat descriptor whose extent line names `extent`
    and clones it into o.vd: corvane's exit status and standard output."""
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    with open(os.path.join(root, "disk.vd"), "w") as f:
        f.write('# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n'
                'createType="monolithicFlat"\nRW %d FLAT "%s" 0\n' % (DISK_SIZE // 512, extent))
    nginx = Nginx(tmp, root)
    try:
        rc, out, _ = run(tmp, CORVANE, "-C", nginx.url("disk.vd"), "-t", "monoFlat", "o.vd")
        return rc, out
    finally:
        nginx.stop()


def remote_extent_naming_a_local_file_is_refused(tmp):
    # A local flat file that the served descriptor names by its full path:
    # a clone must not copy it.
    secret = os.path.join(tmp, "secret-flat.vd")
    with open(secret, "wb") as f:
        f.write(b"L" * DISK_SIZE)
    rc, out = clone_served_flat_disk(tmp, secret)
    check(rc == 1, "exit status %d (stdout %r)" % (rc, out))
    check("Insufficient permission to access file" in out, "stdout %r" % out)
    check(not os.path.exists(os.path.join(tmp, "o-flat.vd")), "the local file was cloned")


def remote_extent_that_fails_is_not_read_from_a_local_file(tmp):
    # The served descriptor names its flat extent on a port that refuses; a
    # local file stands where that URL would lie as a path under the working
    # directory. The clone fails instead of copying it.
    port = free_port()
    local = os.path.join(tmp, "http:", "127.0.0.1:%d" % port)
    os.makedirs(local)
    with open(os.path.join(local, "x-flat.vd"), "wb") as f:
        f.write(b"L" * DISK_SIZE)
    rc, out = clone_served_flat_disk(tmp, "http://127.0.0.1:%d/x-flat.vd" % port)
    check(rc == 1, "exit status %d (stdout %r)" % (rc, out))
    check(not os.path.exists(os.path.join(tmp, "o-flat.vd")), "the local file was cloned")


def remote_parent_resolves_against_the_url(tmp):
    # A served child names its parent relative to itself; a disk of this
    # host stands where that name would lie if it were joined to the local
    # working directory instead. The clone holds the server's parent.
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    corvane(root, "-s", "%dKb" % (DISK_SIZE // 1024), "-t", "monoFlat", "parent.vd")
    with open(os.path.join(root, "parent-flat.vd"), "r+b") as f:
        f.write(b"P" * DISK_SIZE)
    corvane(root, "-f", "parent.vd", "child.vd")
    nginx = Nginx(tmp, root)
    try:
        local = os.path.join(tmp, "http:", "127.0.0.1:%d" % nginx.port)
        os.makedirs(local)
        shutil.copy(os.path.join(root, "parent.vd"), local)
        with open(os.path.join(local, "parent-flat.vd"), "wb") as f:
            f.write(b"L" * DISK_SIZE)
        corvane(tmp, "-C", nginx.url("child.vd"), "-t", "monoFlat", "out.vd")
        check(read(os.path.join(tmp, "out-flat.vd")) == b"P" * DISK_SIZE,
              "the clone does not hold the served parent")
    finally:
        nginx.stop()


CASES = [
    ("clone_remote_sparse_to_flat", clone_remote_sparse_to_flat),
    ("clone_when_every_connection_closes", clone_when_every_connection_closes),
    ("missing_remote_disk_fails", missing_remote_disk_fails),
    ("only_corvane_links_the_remote_transport", only_corvane_links_the_remote_transport),
    ("remote_extent_naming_a_local_file_is_refused",
     remote_extent_naming_a_local_file_is_refused),
    ("remote_extent_that_fails_is_not_read_from_a_local_file",
     remote_extent_that_fails_is_not_read_from_a_local_file),
    ("remote_parent_resolves_against_the_url", remote_parent_resolves_against_the_url),
]


def main():
    if find_nginx() is None:
        print("SKIPPED: nginx is not installed (apt-get install nginx)")
        return SKIPPED
    return run_cases(CASES)


if __name__ == "__main__":
    sys.exit(main())
