#!/usr/bin/env python3
"""End-to-end tests of corvane's keys: passwords typed on a pseudo-terminal,
key files made by openssl, the test passphrase and its setting, encrypted
descriptors, and clones and children of encrypted disks, which ask for a
password until one fits. The keys an encrypted disk keeps are opened here
with the openssl command line (key derivation, RSA-OAEP, AES-CBC and HMAC),
and its sectors decrypted with them, from the stored formats alone.

Usage: corvane_keys_test.py PATH_TO_CORVANE [PATH_TO_KILLSHIM]
(the preloaded library that fails a chosen write; without it the case that
needs it is left out)
"""

import base64
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from caseRunner import check, run_cases  # noqa: E402

CORVANE = os.path.abspath(sys.argv[1])
KILLSHIM = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
SECTOR = 512
TEST_PW = "mirtel"
PROMPT_NEW = "password for new encryption: "
NO_PASSWORD = "No password or key file was given for the new disk; nothing is created.\n"
NEED_KEY = "One or more required keys were not provided"
PROGRESS = re.compile(r"(?:\r  (?:Create|Clone|CreateChild): \d+% done\.)+\n?")


# --- Running corvane ----------------------------------------------------------

def run(tmp, args, env=None):
    """corvane without a terminal: standard input is empty."""
    proc = subprocess.run([CORVANE] + args, cwd=tmp, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, env=env)
    return proc.returncode, PROGRESS.sub("", proc.stdout.decode()), proc.stderr.decode()


def expect(tmp, args, rc, stdout, env=None):
    got_rc, out, err = run(tmp, args, env)
    check((got_rc, out, err) == (rc, stdout, ""),
          "%s: status %d, stdout %r, stderr %r; expected %d, %r" % (args, got_rc, out, err, rc,
                                                                   stdout))


class Terminal:
    """corvane with standard input, output and error on a pseudo-terminal:
    the test waits for what it writes and types answers."""

    def __init__(self, tmp, args, env=None, controlling=False):
        """With `controlling`, the terminal is corvane's controlling
        terminal: a Ctrl-C typed on it sends SIGINT."""
        self.args = args
        self.master, slave = os.openpty()
        self.slave_name = os.ttyname(slave)
        take = (lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)) if controlling else None
        self.proc = subprocess.Popen([CORVANE] + args, cwd=tmp, stdin=slave, stdout=slave,
                                     stderr=slave, env=env, start_new_session=True,
                                     preexec_fn=take)
        os.close(slave)
        self.raw = b""
        self.seen = 0
        self.open = True

    def screen(self):
        return self.raw.decode(errors="replace").replace("\r\n", "\n")

    def read(self, timeout):
        if not self.open:
            return
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(self.master, 4096)
        except OSError:  # every end of the terminal's other side is closed
            data = b""
        self.raw += data
        self.open = bool(data)

    def wait_for(self, text):
        """Waits until `text` appears after what was waited for before."""
        deadline = time.monotonic() + 60
        while text not in self.screen()[self.seen:]:
            check(self.open and time.monotonic() < deadline,
                  "%s: no %r; the terminal shows %r" % (self.args, text, self.screen()))
            self.read(0.2)
        self.seen = self.screen().index(text, self.seen) + len(text)

    def type(self, line):
        os.write(self.master, line.encode() + b"\n")

    def end_input(self):
        os.write(self.master, b"\x04")

    def echo_on(self):
        """Whether the terminal echoes what is typed (read from its side,
        which corvane may have left)."""
        fd = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)
        try:
            return bool(termios.tcgetattr(fd)[3] & termios.ECHO)
        finally:
            os.close(fd)

    def finish(self):
        """Reads to the end; the exit status and everything shown, without
        progress lines."""
        deadline = time.monotonic() + 120
        while self.open and time.monotonic() < deadline:
            self.read(0.2)
        try:
            rc = self.proc.wait(timeout=60)
        finally:
            os.close(self.master)
        return rc, PROGRESS.sub("", self.screen())


def answered(tmp, args, answers, env=None):
    """Runs corvane on a terminal, answering each (prompt, answer) in turn;
    an answer of None ends the input. The exit status and the screen."""
    term = Terminal(tmp, args, env)
    try:
        for prompt, answer in answers:
            term.wait_for(prompt)
            if answer is None:
                term.end_input()
            else:
                term.type(answer)
        return term.finish()
    except BaseException:
        term.proc.kill()
        raise


def openssl(*args, data=None, ok=True):
    """The openssl command's output; None when it fails and ok is False."""
    proc = subprocess.run(["openssl"] + list(args), input=data, capture_output=True, timeout=60)
    if proc.returncode != 0:
        check(not ok, "openssl %s failed: %s" % (" ".join(args), proc.stderr.decode()))
        return None
    return proc.stdout


def rsa_key(tmp, name, password=None, traditional=False, bits=2048):
    """An RSA private key file of `bits` bits made by openssl, encrypted
    with AES-128 under `password` when one is given."""
    args = ["genrsa", "-out", os.path.join(tmp, name)]
    if password is not None:
        args += ["-aes128", "-passout", "pass:" + password]
    if traditional:
        args += ["-traditional"]
    openssl(*(args + [str(bits)]))
    return name


def public_key(tmp, private, name, password=None):
    args = ["rsa", "-in", os.path.join(tmp, private), "-RSAPublicKey_out",
            "-out", os.path.join(tmp, name)]
    if password is not None:
        args += ["-passin", "pass:" + password]
    openssl(*args)
    return name


# --- The disks ----------------------------------------------------------------

def read(tmp, name):
    with open(os.path.join(tmp, name), "rb") as f:
        return f.read()


def pattern(sectors, seed):
    n = sectors * SECTOR
    return bytes((i * 7 + seed * 13 + i // 512) & 0xFF for i in range(n))


def flat_source(tmp, sectors=1024):
    """A monolithic flat disk p.dsk whose data file holds a pattern."""
    expect(tmp, ["-t", "monoFlat", "-A", "0", "-s", str(sectors), "p.dsk"], 0,
           "Creating MonoFlat p.dsk size=%d alloc=0\n" % sectors)
    want = pattern(sectors, 3)
    with open(os.path.join(tmp, "p-flat.dsk"), "r+b") as f:
        f.write(want)
    return want


class Sparse:
    """The header, embedded descriptor area and grains of a monolithic
    sparse file."""

    def __init__(self, data):
        (magic, _, _, self.capacity, self.grain, self.desc_offset, self.desc_size, self.gtes, _,
         self.gd, _, _, _, _) = struct.unpack_from("<4sIIQQQQIQQQB4sH", data, 0)
        check(magic == b"OMUL", "no sparse magic")
        self.data = data

    def area(self):
        return self.data[self.desc_offset * SECTOR:(self.desc_offset + self.desc_size) * SECTOR]

    def sector(self, s):
        """The stored bytes of logical sector s, or None when its grain is
        not allocated."""
        g = s // self.grain
        (table,) = struct.unpack_from("<I", self.data, self.gd * SECTOR + 4 * (g // self.gtes))
        (entry,) = struct.unpack_from("<I", self.data, table * SECTOR + 4 * (g % self.gtes))
        if entry < 2:
            return None
        at = (entry + s % self.grain) * SECTOR
        return self.data[at:at + SECTOR]


def descriptor_fields(text):
    fields = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            fields[k.strip()] = v.strip().strip('"')
    return fields


def embedded_fields(tmp, name):
    return descriptor_fields(Sparse(read(tmp, name)).area().split(b"\0", 1)[0].decode())


# --- Opening the keys with openssl --------------------------------------------

def unescape(text):
    """A field of the key locator text or of a name=value dictionary: '%'
    and two hexadecimal digits stand for a byte."""
    return re.sub(rb"%([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text.encode() if isinstance(text, str) else text)


def dictionary(text):
    """The pairs of a name=value dictionary text (':' or line ends between
    pairs)."""
    pairs = {}
    for field in re.split(rb"[:\r\n]+", text):
        if field:
            name, _, value = field.partition(b"=")
            pairs[unescape(name).decode()] = unescape(value)
    return pairs


def members(body):
    """The members of a list or pair body, split at the commas outside
    parentheses."""
    out, depth, start = [], 0, 0
    for i, c in enumerate(body):
        depth += {"(": 1, ")": -1}.get(c, 0)
        if c == "," and depth == 0:
            out.append(body[start:i])
            start = i + 1
    out.append(body[start:])
    return out


def safe_pairs(text):
    """The pairs of a key safe text: (locker type, locker fields, locked
    blob)."""
    text = text.rstrip("\0")
    head = "tarnex:key/list/("
    check(text.startswith(head) and text.endswith(")"), "key safe text %r" % text[:40])
    pairs = []
    for member in members(text[len(head):-1]):
        check(member.startswith("pair/(") and member.endswith(")"), "pair %r" % member[:40])
        locker, mac, blob = members(member[len("pair/("):-1])
        check(unescape(mac) == b"HMAC-SHA-1", "keyed hash %r" % mac)
        kind, _, fields = locker.partition("/")
        pairs.append((kind, fields.split("/"), base64.b64decode(unescape(blob))))
    return pairs


def open_blob(key, blob):
    """The plaintext of an encrypt-with-MAC blob under an AES-128 key (IV,
    CBC ciphertext, HMAC-SHA-1 of the plaintext), or None when the key does
    not open it."""
    iv, ciphertext, mac = blob[:16], blob[16:-20], blob[-20:]
    plain = openssl("enc", "-d", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex(),
                    data=ciphertext, ok=False)
    if plain is None:
        return None
    digest = openssl("dgst", "-sha1", "-mac", "HMAC", "-macopt", "hexkey:" + key.hex(),
                     "-binary", data=plain)
    return plain if digest == mac else None


def passphrase_key(fields, passphrase):
    """The key that a passphrase locator's parameters derive (PBKDF2)."""
    params = dictionary(unescape(fields[1]))
    check(params["pass2key"] == b"PBKDF2-HMAC-SHA-1" and params["cipher"] == b"AES-128",
          "passphrase parameters %r" % params)
    out = openssl("kdf", "-keylen", "16", "-kdfopt", "digest:SHA1", "-kdfopt",
                  "pass:" + passphrase, "-kdfopt",
                  "hexsalt:" + base64.b64decode(params["salt"]).hex(), "-kdfopt",
                  "iter:%d" % int(params["rounds"]), "PBKDF2")
    return bytes.fromhex(out.decode().strip().replace(":", ""))


def modulus_bytes(private_key, key_password=None):
    """The length of an RSA private key file's modulus, in bytes."""
    args = ["rsa", "-in", private_key, "-noout", "-modulus"]
    if key_password is not None:
        args += ["-passin", "pass:" + key_password]
    out = openssl(*args).decode().strip()
    return len(out.split("=", 1)[1]) // 2


def unseal(safe_text, passphrase=None, private_key=None, key_password=None):
    """The data of a key safe, opened with a passphrase or an RSA private key
    file through the openssl command line; None when neither opens a
    pair."""
    for kind, fields, blob in safe_pairs(safe_text):
        plain = None
        if kind == "phrase" and passphrase is not None:
            plain = open_blob(passphrase_key(fields, passphrase), blob)
        elif kind == "null" and private_key is not None:
            # An RSA-OAEP sealed AES-128 key as long as the modulus, then
            # the blob under that key.
            args = ["pkeyutl", "-decrypt", "-inkey", private_key, "-pkeyopt",
                    "rsa_padding_mode:oaep"]
            if key_password is not None:
                args += ["-passin", "pass:" + key_password]
            size = modulus_bytes(private_key, key_password)
            aes = openssl(*args, data=blob[:size], ok=False)
            plain = None if aes is None else open_blob(aes, blob[size:])
        if plain is not None:
            return plain
    return None


def data_keys(plain):
    """(key id, AES key, base IV) of each data key of an unsealed key
    set."""
    pairs = dictionary(plain)
    keys, i = [], 1
    while "dataKey%d.keyID" % i in pairs:
        key_text = dictionary(pairs["dataKey%d.key" % i])
        check(key_text["type"] == b"key" and key_text["cipher"] == b"AES-128",
              "data key text %r" % key_text)
        keys.append((pairs["dataKey%d.keyID" % i].decode(), base64.b64decode(key_text["key"]),
                     base64.b64decode(pairs["dataKey%d.iv" % i])))
        i += 1
    return keys


def decrypt_sector(key, base_iv, s, stored):
    """Sector s decrypted: CBC with the IV that the ECB encryption of the base
    IV, its first eight bytes XORed with s (big-endian), gives."""
    block = bytes(a ^ b for a, b in zip(base_iv, struct.pack(">Q", s) + bytes(8)))
    iv = openssl("enc", "-aes-128-ecb", "-nopad", "-K", key.hex(), data=block)
    return openssl("enc", "-d", "-aes-128-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex(),
                   data=stored)


def check_data_key(tmp, name, **opener):
    """The data key of a monolithic sparse disk, opened with `opener`
    (passphrase or private key), which other passphrases do not open."""
    fields = embedded_fields(tmp, name)
    check("keyID" in fields and "encryptionKeys" in fields, "not encrypted: %r" % fields)
    plain = unseal(fields["encryptionKeys"], **opener)
    check(plain is not None, "the key safe does not open with %r" % opener)
    check(unseal(fields["encryptionKeys"], passphrase="not-the-password") is None,
          "the key safe opens with another passphrase")
    keys = data_keys(plain)
    check([k[0] for k in keys] == [fields["keyID"]], "data keys %r, keyID %s"
          % ([k[0] for k in keys], fields["keyID"]))
    return keys[0][1:]


def check_encrypted_sparse(tmp, name, want, **opener):
    """The disk's data key opens with `opener` and decrypts its sectors into
    `want`."""
    key, base_iv = check_data_key(tmp, name, **opener)
    disk = Sparse(read(tmp, name))
    for s in (0, 1, 127, 128, len(want) // SECTOR - 1):
        stored = disk.sector(s)
        check(stored is not None, "sector %d not stored" % s)
        check(stored != want[s * SECTOR:(s + 1) * SECTOR], "sector %d stored in the clear" % s)
        check(decrypt_sector(key, base_iv, s, stored) == want[s * SECTOR:(s + 1) * SECTOR],
              "sector %d does not decrypt to the source's" % s)


def packages(region):
    """The three length-prefixed packages of an encrypted descriptor."""
    out, at = [], 0
    for _ in range(3):
        (n,) = struct.unpack_from("<I", region, at)
        out.append(region[at + 4:at + 4 + n])
        at += 4 + n
    return out


def open_encrypted_descriptor(region, passphrase):
    """The descriptor text of an encrypted descriptor region."""
    info, safe, sealed = packages(region)
    check(len(info) == 24, "clear header of %d bytes" % len(info))
    check(safe.endswith(b"\0"), "key safe text without its terminator")
    key_text = unseal(safe.decode(), passphrase=passphrase)
    check(key_text is not None, "the descriptor's key safe does not open")
    key = dictionary(key_text)
    check(key["type"] == b"key" and key["cipher"] == b"AES-128", "key text %r" % key)
    text = open_blob(base64.b64decode(key["key"]), sealed)
    check(text is not None, "the descriptor does not decrypt")
    return text.decode()


def preferences(tmp, text):
    """An environment whose home holds a user preferences file."""
    home = os.path.join(tmp, "home")
    folder = os.path.join(home, "Library", "Preferences", "Tarnex Pellix")
    os.makedirs(folder)
    with open(os.path.join(folder, "preferences"), "w") as f:
        f.write(text)
    return dict(os.environ, HOME=home)


# --- Cases ----------------------------------------------------------------------

def password_twice_case(tmp):
    # The confirmation differs once: "no match" and the question again.
    want = flat_source(tmp)
    rc, screen = answered(tmp, ["-K", "pw", "-C", "p.dsk", "e.dsk"],
                          [(PROMPT_NEW, "first-try"), ("again: ", "first-typo"),
                           ("no match\n" + PROMPT_NEW, "second-try"),
                           ("again: ", "second-try")])
    check(rc == 0, "status %d: %r" % (rc, screen))
    check(screen == PROMPT_NEW + "\nagain: \nno match\n" + PROMPT_NEW + "\nagain: \n"
          "Creating MonoSparse e.dsk size=1024 grainSize=128\n", "screen %r" % screen)
    check("try" not in screen and "typo" not in screen, "a password was shown")
    check_encrypted_sparse(tmp, "e.dsk", want, passphrase="second-try")
    check(unseal(embedded_fields(tmp, "e.dsk")["encryptionKeys"], passphrase="first-try") is None,
          "the unconfirmed password opens the disk")


def no_password_case(answers):
    def case(tmp):
        rc, screen = answered(tmp, ["-K", "pw", "e.dsk"], answers)
        check(rc == 1 and screen.endswith(NO_PASSWORD), "status %d: %r" % (rc, screen))
        check(os.listdir(tmp) == [], "files: %s" % os.listdir(tmp))
    return case


def signal_at_the_prompt_case(tmp):
    # Ctrl-C typed, SIGTERM or SIGHUP while a password is typed (echo off):
    # the terminal echoes again, and corvane ends by the signal, having made
    # nothing. So also at the confirmation.
    for prompts, how in (([PROMPT_NEW], "\x03"), ([PROMPT_NEW], signal.SIGTERM),
                         ([PROMPT_NEW], signal.SIGHUP), ([PROMPT_NEW, "again: "], "\x03")):
        term = Terminal(tmp, ["-K", "pw", "e.dsk"], controlling=True)
        try:
            for i, prompt in enumerate(prompts):
                term.wait_for(prompt)
                if i + 1 < len(prompts):
                    term.type("typed")
            check(not term.echo_on(), "%r: echo on at the prompt" % how)
            os.write(term.master, b"half-typed-secret")
            if isinstance(how, str):
                os.write(term.master, how.encode())
                want = -signal.SIGINT
            else:
                os.kill(term.proc.pid, how)
                want = -how
            rc = term.proc.wait(timeout=60)
            check(rc == want, "%r: status %d, expected %d" % (how, rc, want))
            for _ in range(100):
                term.read(0.2)
                if not term.open:
                    break
            check(term.echo_on(), "%r: the terminal was left without echo" % how)
        finally:
            term.proc.kill()
            term.proc.wait()
            os.close(term.master)
        check("secret" not in term.screen(), "%r: the typed password was shown: %r"
              % (how, term.screen()))
        check(os.listdir(tmp) == [], "files: %s" % os.listdir(tmp))


def key_file_after_empty_password_case(tmp):
    # An empty password asks for a key file.
    private = rsa_key(tmp, "k.pem")
    want = flat_source(tmp)
    rc, screen = answered(tmp, ["-K", "pw", "-C", "p.dsk", "e.dsk"],
                          [(PROMPT_NEW, ""), ("key file for new encryption: ", private)])
    check(rc == 0, "status %d: %r" % (rc, screen))
    check(screen == PROMPT_NEW + "\nkey file for new encryption: k.pem\n"
          "Creating MonoSparse e.dsk size=1024 grainSize=128\n", "screen %r" % screen)
    check_encrypted_sparse(tmp, "e.dsk", want, private_key=os.path.join(tmp, private))


def protected_key_file_case(traditional):
    def case(tmp):
        name = rsa_key(tmp, "k.pem", "kf-secret", traditional)
        want = flat_source(tmp)
        rc, screen = answered(tmp, ["-K", "pub:" + name, "-C", "p.dsk", "e.dsk"],
                              [("password for k.pem: ", "kf-secret")])
        check(rc == 0, "status %d: %r" % (rc, screen))
        check(screen == "password for k.pem: \nCreating MonoSparse e.dsk size=1024 "
              "grainSize=128\n", "screen %r" % screen)
        check_encrypted_sparse(tmp, "e.dsk", want, private_key=os.path.join(tmp, name),
                               key_password="kf-secret")
    return case


def protected_key_file_wrong_password_case(tmp):
    # The warning says that the password is wrong, for both PEM forms.
    for traditional in (False, True):
        name = rsa_key(tmp, "k.pem", "kf-secret", traditional)
        rc, screen = answered(tmp, ["-K", "pub:" + name, "e.dsk"],
                              [("password for k.pem: ", "wrong")])
        check(rc == 1 and "Usage: " in screen, "status %d: %r" % (rc, screen))
        check(screen.startswith("password for k.pem: \nk.pem: read: Wrong password supplied.\n"),
              "screen %r" % screen)
        check(sorted(os.listdir(tmp)) == ["k.pem"], "files: %s" % os.listdir(tmp))
        os.unlink(os.path.join(tmp, name))


def public_key_in_a_form_not_read_case(tmp):
    # What `openssl rsa -pubout` writes is not read: the warning says which
    # form is, and the key in that form makes the disk.
    private = rsa_key(tmp, "k.pem")
    openssl("rsa", "-in", os.path.join(tmp, private), "-pubout",
            "-out", os.path.join(tmp, "spki.pem"))
    rc, out, err = run(tmp, ["-K", "pub:spki.pem", "e.dsk"])
    check(rc == 1 and out.startswith("Tarnex disk creation tool.\n"), "status %d: %r" % (rc, out))
    check(err == "spki.pem: read: No key in a form that is read: an RSA public key is read in "
          "the PKCS#1 form (\"BEGIN RSA PUBLIC KEY\", as openssl rsa -RSAPublicKey_out writes "
          "it).\n", "stderr %r" % err)
    check(sorted(os.listdir(tmp)) == ["k.pem", "spki.pem"], "files: %s" % os.listdir(tmp))
    openssl("rsa", "-pubin", "-in", os.path.join(tmp, "spki.pem"), "-RSAPublicKey_out",
            "-out", os.path.join(tmp, "pub.pem"))
    expect(tmp, ["-K", "pub:pub.pem", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1008 grainSize=128\n")
    check_data_key(tmp, "e.dsk", private_key=os.path.join(tmp, private))


def key_file_that_holds_no_key_text_case(tmp):
    # Refused before a byte is read: a FIFO that no one writes (which held
    # the program for ever), a directory, a device, and a file larger than
    # any key text, even one that starts with a key's PEM text.
    os.mkfifo(os.path.join(tmp, "fifo"))
    os.mkdir(os.path.join(tmp, "dir"))
    private = rsa_key(tmp, "k.pem")
    with open(os.path.join(tmp, "big.pem"), "wb") as f:
        f.write(read(tmp, private))
        f.truncate(100 << 20)
    for name in ("fifo", "dir", "/dev/zero", "big.pem"):
        rc, out, err = run(tmp, ["-K", "pub:" + name, "e.dsk"])
        check(rc == 1 and out.startswith("Tarnex disk creation tool.\n")
              and err == name + ": read: I/O error.\n",
              "%s: status %d, stdout %r, stderr %r" % (name, rc, out[:40], err))
    check(sorted(os.listdir(tmp)) == ["big.pem", "dir", "fifo", "k.pem"],
          "files: %s" % os.listdir(tmp))


def public_key_file_case(tmp):
    # A public key is enough to make a disk; its private key opens it, here
    # given as a key file in place of a password.
    private = rsa_key(tmp, "k.pem")
    public = public_key(tmp, private, "pub.pem")
    expect(tmp, ["-K", "pub:" + public, "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1008 grainSize=128\n")
    check_data_key(tmp, "e.dsk", private_key=os.path.join(tmp, private))
    rc, screen = answered(tmp, ["-C", "e.dsk", "-t", "monoFlat", "out.dsk"],
                          [("password for e.dsk: ", ""), ("key file for e.dsk: ", public),
                           ("password for e.dsk: ", ""), ("key file for e.dsk: ", private)])
    check(rc == 0 and screen.endswith("Creating MonoFlat out.dsk size=1008 alloc=1\n"),
          "status %d: %r" % (rc, screen))
    check(read(tmp, "out-flat.dsk") == bytes(1008 * SECTOR), "the clone is not zeros")


def test_passphrase_case(tmp):
    want = flat_source(tmp)
    expect(tmp, ["-K", "test", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    check_encrypted_sparse(tmp, "e.dsk", want, passphrase=TEST_PW)
    # The test passphrase also opens sources: a flat clone needs no prompt.
    expect(tmp, ["-K", "test", "-C", "e.dsk", "-t", "monoFlat", "f.dsk"], 0,
           "Creating MonoFlat f.dsk size=1024 alloc=1\n")
    fields = descriptor_fields(read(tmp, "f.dsk").decode())
    _, key, base_iv = data_keys(unseal(fields["encryptionKeys"], passphrase=TEST_PW))[0]
    flat = read(tmp, "f-flat.dsk")
    for s in (0, 500, 1023):
        check(decrypt_sector(key, base_iv, s, flat[s * SECTOR:(s + 1) * SECTOR]) ==
              want[s * SECTOR:(s + 1) * SECTOR], "flat sector %d" % s)


def test_passphrase_and_two_public_keys_case(tmp):
    # Three keys make a key line of over 2 KiB: the disk is made, and each
    # key opens it, in a descriptor of its own and in the embedded one.
    private = [rsa_key(tmp, "a.pem", bits=4096), rsa_key(tmp, "b.pem")]
    public = [public_key(tmp, private[0], "a.pub"), public_key(tmp, private[1], "b.pub")]
    keys = ["-K", "test", "-K", "pub:" + public[0], "-K", "pub:" + public[1]]
    want = flat_source(tmp)
    expect(tmp, keys + ["-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    check_encrypted_sparse(tmp, "e.dsk", want, passphrase=TEST_PW)
    for key in private:
        check_data_key(tmp, "e.dsk", private_key=os.path.join(tmp, key))
    expect(tmp, keys + ["-C", "e.dsk", "-t", "monoFlat", "f.dsk"], 0,
           "Creating MonoFlat f.dsk size=1024 alloc=1\n")
    fields = descriptor_fields(read(tmp, "f.dsk").decode())
    check(len(fields["encryptionKeys"]) > 2048, "key line of %d bytes"
          % len(fields["encryptionKeys"]))
    for opener in [{"passphrase": TEST_PW}] + [{"private_key": os.path.join(tmp, key)}
                                                for key in private]:
        _, key, base_iv = data_keys(unseal(fields["encryptionKeys"], **opener))[0]
        flat = read(tmp, "f-flat.dsk")
        for s in (0, 500, 1023):
            check(decrypt_sector(key, base_iv, s, flat[s * SECTOR:(s + 1) * SECTOR]) ==
                  want[s * SECTOR:(s + 1) * SECTOR], "flat sector %d with %r" % (s, opener))
    # The library reads both back: each disk opens as a clone source.
    for name in ("e.dsk", "f.dsk"):
        expect(tmp, ["-K", "test", "-C", name, "-t", "monoFlat", "back-" + name], 0,
               "Creating MonoFlat back-%s size=1024 alloc=1\n" % name)


def test_passphrase_setting_case(tmp):
    env = preferences(tmp, 'corvane.testPw = "from-the-settings"\n')
    want = flat_source(tmp)
    expect(tmp, ["-K", "test", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n", env)
    check_encrypted_sparse(tmp, "e.dsk", want, passphrase="from-the-settings")
    check(unseal(embedded_fields(tmp, "e.dsk")["encryptionKeys"], passphrase=TEST_PW) is None,
          "the built-in test passphrase opens a disk made under the setting")
    # Without the setting the built-in one is used again, and does not open it.
    rc, out, _ = run(tmp, ["-K", "test", "-C", "e.dsk", "-t", "monoFlat", "f.dsk"])
    check(rc == 1 and NEED_KEY in out, "status %d: %r" % (rc, out))


def clone_prompts_until_a_key_fits_case(tmp):
    want = flat_source(tmp)
    expect(tmp, ["-K", "test", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    prompt = "password for e.dsk: "
    rc, screen = answered(tmp, ["-C", "e.dsk", "-t", "monoFlat", "out.dsk"],
                          [(prompt, "wrong-one"), (prompt, "wrong-two"), (prompt, TEST_PW)])
    check(rc == 0, "status %d: %r" % (rc, screen))
    check(screen == (prompt + "\n") * 3 + "Creating MonoFlat out.dsk size=1024 alloc=1\n",
          "screen %r" % screen)
    check(read(tmp, "out-flat.dsk") == want, "the clone differs from the source")
    check("encryptionKeys" not in read(tmp, "out.dsk").decode(), "the clone is encrypted")


def clone_prompt_ends_with_input_case(tmp):
    flat_source(tmp)
    expect(tmp, ["-K", "test", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    prompt = "password for e.dsk: "
    rc, screen = answered(tmp, ["-C", "e.dsk", "-t", "monoFlat", "out.dsk"],
                          [(prompt, "wrong"), (prompt, None)])
    check(rc == 1 and screen.startswith(prompt + "\n" + prompt + "\nDiskLib_Open() failed. "
                                        + NEED_KEY + " ("), "status %d: %r" % (rc, screen))
    check(sorted(os.listdir(tmp)) == ["e.dsk", "p-flat.dsk", "p.dsk"],
          "files: %s" % os.listdir(tmp))
    # Without a terminal nothing is asked.
    rc, out, _ = run(tmp, ["-C", "e.dsk", "-t", "monoFlat", "out.dsk"])
    check(rc == 1 and out.startswith("DiskLib_Open() failed. " + NEED_KEY),
          "status %d: %r" % (rc, out))


def encrypted_descriptor_case(tmp):
    want = flat_source(tmp)
    expect(tmp, ["-K", "test", "-E", "descriptor", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    disk = Sparse(read(tmp, "e.dsk"))
    check(b"createType" not in disk.data, "descriptor text in the clear")
    text = open_encrypted_descriptor(disk.area(), TEST_PW)
    fields = descriptor_fields(text)
    check(fields.get("createType") == "monolithicSparse" and "encryptionKeys" not in fields,
          "descriptor %r" % text)
    # The data itself is not encrypted.
    check(disk.sector(300) == want[300 * SECTOR:301 * SECTOR], "data not in the clear")
    # The descriptor of a flat disk is a file of its own.
    expect(tmp, ["-K", "test", "-E", "descriptor", "-t", "monoFlat", "f.dsk"], 0,
           "Creating MonoFlat f.dsk size=1008 alloc=1\n")
    text = open_encrypted_descriptor(read(tmp, "f.dsk"), TEST_PW)
    check('createType="monolithicFlat"' in text and "f-flat.dsk" in text, "descriptor %r" % text)


def child_of_encrypted_descriptor_case(tmp):
    want = flat_source(tmp)
    expect(tmp, ["-K", "test", "-E", "descriptor", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    prompt = "password for e.dsk: "
    rc, screen = answered(tmp, ["-f", "e.dsk", "c.dsk"], [(prompt, None)])
    check(rc == 1 and screen == prompt + "\ne.dsk: DiskLib_Open failed to open parent disk: "
          + NEED_KEY + ".\n", "status %d: %r" % (rc, screen))
    check(not os.path.exists(os.path.join(tmp, "c.dsk")), "child made")
    rc, screen = answered(tmp, ["-f", "e.dsk", "c.dsk"], [(prompt, "wrong"), (prompt, TEST_PW)])
    check(rc == 0 and screen == (prompt + "\n") * 2, "status %d: %r" % (rc, screen))
    fields = embedded_fields(tmp, "c.dsk")
    check(fields.get("parentFileNameHint") == "e.dsk", "child %r" % fields)
    # The child reads its parent's data, once the parent's key is given.
    rc, screen = answered(tmp, ["-C", "c.dsk", "-t", "monoFlat", "out.dsk"],
                          [("password for c.dsk: ", TEST_PW)])
    check(rc == 0, "status %d: %r" % (rc, screen))
    check(read(tmp, "out-flat.dsk") == want, "the child's clone differs from the source")


def encrypted_child_case(tmp):
    # A child of an encrypted disk, encrypted itself: it keeps its own
    # data key and its parent's.
    flat_source(tmp)
    expect(tmp, ["-K", "test", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    parent_id = embedded_fields(tmp, "e.dsk")["keyID"]
    expect(tmp, ["-K", "test", "-f", "e.dsk", "c.dsk"], 0, "")
    fields = embedded_fields(tmp, "c.dsk")
    ids = sorted(k[0] for k in data_keys(unseal(fields["encryptionKeys"], passphrase=TEST_PW)))
    check(ids == sorted([parent_id, fields["keyID"]]) and fields["keyID"] != parent_id,
          "child keys %r, its key %s, parent's %s" % (ids, fields["keyID"], parent_id))


def child_for_its_own_password_case(tmp):
    # A child encrypted for a password of its own, of a parent that only
    # another password opens: the parent's password is asked for as for a
    # clone source and its key carried into the child, which then opens
    # with its own password alone; so does a grandchild for a third one.
    want = flat_source(tmp)
    expect(tmp, ["-K", "test", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    parent_id = embedded_fields(tmp, "e.dsk")["keyID"]
    new_twice = lambda pw: [(PROMPT_NEW, pw), ("again: ", pw)]
    rc, screen = answered(tmp, ["-K", "pw", "-f", "e.dsk", "c.dsk"],
                          new_twice("child-pw") + [("password for e.dsk: ", "wrong"),
                                                   ("password for e.dsk: ", TEST_PW)])
    check(rc == 0 and screen == PROMPT_NEW + "\nagain: \n" + "password for e.dsk: \n" * 2,
          "status %d: %r" % (rc, screen))
    fields = embedded_fields(tmp, "c.dsk")
    ids = sorted(k[0] for k in data_keys(unseal(fields["encryptionKeys"],
                                                passphrase="child-pw")))
    check(ids == sorted([parent_id, fields["keyID"]]), "child keys %r, its key %s, parent's %s"
          % (ids, fields["keyID"], parent_id))
    rc, screen = answered(tmp, ["-K", "pw", "-f", "c.dsk", "d.dsk"],
                          new_twice("grand-pw") + [("password for c.dsk: ", "child-pw")])
    check(rc == 0, "status %d: %r" % (rc, screen))
    for disk, password in (("c.dsk", "child-pw"), ("d.dsk", "grand-pw")):
        rc, screen = answered(tmp, ["-C", disk, "-t", "monoFlat", "out.dsk"],
                              [("password for %s: " % disk, password)])
        check(rc == 0 and screen == "password for %s: \nCreating MonoFlat out.dsk size=1024 "
              "alloc=1\n" % disk, "%s: status %d: %r" % (disk, rc, screen))
        check(read(tmp, "out-flat.dsk") == want, "%s: the clone differs from the source" % disk)
        os.unlink(os.path.join(tmp, "out.dsk"))
        os.unlink(os.path.join(tmp, "out-flat.dsk"))
    # When the input ends before the parent's key is given, nothing is made.
    rc, screen = answered(tmp, ["-K", "pw", "-f", "e.dsk", "x.dsk"],
                          new_twice("x-pw") + [("password for e.dsk: ", None)])
    check(rc == 1 and screen.endswith("password for e.dsk: \nFailed to create child disk: "
                                      + NEED_KEY + " (28).\n"), "status %d: %r" % (rc, screen))
    check(not os.path.exists(os.path.join(tmp, "x.dsk")), "child made without the parent's key")


def plain_child_of_encrypted_case(tmp):
    # Without -K the child would keep in the clear what is written on top
    # of the encrypted parent: nothing is made, also on a terminal (no
    # password is asked), and for a parent that is itself an encrypted child.
    flat_source(tmp)
    expect(tmp, ["-K", "test", "-C", "p.dsk", "e.dsk"], 0,
           "Creating MonoSparse e.dsk size=1024 grainSize=128\n")
    refused = "e.dsk is encrypted: a child of it must be encrypted too (give -K); " \
              "nothing is created.\n"
    for args in (["-f", "e.dsk", "c.dsk"], ["-f", "e.dsk", "-t", "1", "c.dsk"]):
        expect(tmp, args, 1, refused)
    rc, screen = answered(tmp, ["-f", "e.dsk", "c.dsk"], [])
    check((rc, screen) == (1, refused), "terminal: status %d: %r" % (rc, screen))
    check(sorted(os.listdir(tmp)) == ["e.dsk", "p-flat.dsk", "p.dsk"],
          "files: %s" % os.listdir(tmp))
    expect(tmp, ["-K", "test", "-f", "e.dsk", "c.dsk"], 0, "")
    got_rc, out, _ = run(tmp, ["-f", "c.dsk", "d.dsk"])
    check((got_rc, out) == (1, refused.replace("e.dsk", "c.dsk")), "%d %r" % (got_rc, out))
    check(not os.path.exists(os.path.join(tmp, "d.dsk")), "grandchild made")


def descriptor_close_fails_case(tmp):
    """The close after the descriptor's encryption writes the clean
    shutdown mark: when that write fails, the disk is not left behind."""
    if KILLSHIM is None:
        return
    log = os.path.join(tmp, "transfers.log")
    disks = os.path.join(tmp, "disks")
    os.mkdir(disks)
    env = dict(os.environ, LD_PRELOAD=KILLSHIM, KILLSHIM_DIR=disks, KILLSHIM_LOG=log,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    args = ["-K", "test", "-E", "descriptor", "m.dsk"]
    expect(disks, args, 0, "Creating MonoSparse m.dsk size=1008 grainSize=128\n", env)
    with open(log) as f:
        writes = sum(1 for line in f if line.startswith("W "))
    os.unlink(os.path.join(disks, "m.dsk"))
    env.update(KILLSHIM_AT=str(writes), KILLSHIM_ERRNO="5")
    expect(disks, args, 1, "Creating MonoSparse m.dsk size=1008 grainSize=128\n"
           "m.dsk: DiskLib_Close: Input/output error.\n", env)
    check(os.listdir(disks) == [], "files left: %s" % os.listdir(disks))


CASES = [
    ("PasswordConfirmedAfterAMismatchEncryptsTheDisk", password_twice_case),
    ("PasswordPromptEndedCreatesNothing", no_password_case([(PROMPT_NEW, None)])),
    ("ConfirmationEndedCreatesNothing",
     no_password_case([(PROMPT_NEW, "pw"), ("again: ", None)])),
    ("EmptyPasswordAndNoKeyFileCreatesNothing",
     no_password_case([(PROMPT_NEW, ""), ("key file for new encryption: ", "")])),
    ("EmptyPasswordAndUnreadableKeyFileCreatesNothing",
     no_password_case([(PROMPT_NEW, ""), ("key file for new encryption: ", "none.pem")])),
    ("SignalAtThePromptRestoresEchoAndEndsTheProgram", signal_at_the_prompt_case),
    ("EmptyPasswordAsksForAKeyFile", key_file_after_empty_password_case),
    ("PasswordProtectedKeyFileAsksForItsPassword", protected_key_file_case(False)),
    ("PasswordProtectedTraditionalKeyFile", protected_key_file_case(True)),
    ("KeyFileWithWrongPasswordSaysSo", protected_key_file_wrong_password_case),
    ("PublicKeyInAFormNotReadSaysWhichFormIs", public_key_in_a_form_not_read_case),
    ("KeyFileThatHoldsNoKeyTextIsRefusedBeforeItIsRead", key_file_that_holds_no_key_text_case),
    ("PublicKeyFileEncryptsForItsPrivateKey", public_key_file_case),
    ("TestPassphraseEncryptsAndOpens", test_passphrase_case),
    ("TestPassphraseIsASetting", test_passphrase_setting_case),
    ("TestPassphraseAndTwoPublicKeysOpenTheDisk", test_passphrase_and_two_public_keys_case),
    ("ClonePromptsUntilAKeyFits", clone_prompts_until_a_key_fits_case),
    ("ClonePromptEndsWithTheInput", clone_prompt_ends_with_input_case),
    ("EncryptedDescriptorOpensWithTheKey", encrypted_descriptor_case),
    ("EncryptedDescriptorWhoseCloseFailsLeavesNothing", descriptor_close_fails_case),
    ("ChildOfEncryptedDescriptorPrompts", child_of_encrypted_descriptor_case),
    ("EncryptedChildKeepsItsParentsKey", encrypted_child_case),
    ("ChildForItsOwnPasswordCarriesItsParentsKey", child_for_its_own_password_case),
    ("PlainChildOfEncryptedDiskCreatesNothing", plain_child_of_encrypted_case),
]


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
