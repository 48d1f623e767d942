"""sdm-vector tag, the software NTAG 424 DNA, driven by a reader written here
from the data sheet alone, over pyca's cryptography (OpenSSL): it
authenticates with the factory key and is refused with another, writes the
NDEF file and switches SDM on in CommMode.Full, reads the settings, the UID
and the originality signature (checked by OpenSSL under the tag's public
key), reads the NDEF file as a phone does and gets reads that verify,
counter by counter, across a restart, and changes keys. It refuses in a
session what the data sheet refuses, with its status words, and the session
ends; a read inside a session is neither mirrored nor counted, reads past
SDMReadCtrLimit are refused, and a session ends before its command counter
repeats. On standard error it says where it is plugged in, what the reader
does and why it stopped, and with --verbose each command and answer, never
a key."""

import json
import os
import random
import re
import resource
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import SDM_VECTOR, sdm_vector

crypto = pytest.importorskip("cryptography.hazmat.primitives.ciphers")
from cryptography.hazmat.primitives import cmac, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

TEMPLATE = "https://t.example/tap?p={picc}&c={mac}"
UID = "04DE5F1EACC040"
ZERO = bytes(16)


def cbc(key, iv, data, encrypt=True):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def aes_cmac(key, data):
    mac = cmac.CMAC(algorithms.AES(key))
    mac.update(data)
    return mac.finalize()


def rotated(value):
    return value[1:] + value[:1]


def session_keys(key, rnd_a, rnd_b):
    """CMAC(K, SV1) and CMAC(K, SV2): A5 5A (5A A5) 00 01 00 80, then
    RndA[15..14], RndA[13..8] xor RndB[15..10], RndB[9..0], RndA[7..0]."""
    xored = bytes(a ^ b for a, b in zip(rnd_a[2:8], rnd_b[0:6]))
    tail = rnd_a[0:2] + xored + rnd_b[6:16] + rnd_a[8:16]
    return {"enc": aes_cmac(key, bytes.fromhex("A55A00010080") + tail),
            "mac": aes_cmac(key, bytes.fromhex("5AA500010080") + tail)}


class Tag:
    """The tag as a process: one APDU a line in, its answer a line out."""

    def __init__(self, state, *args, umask=-1, stderr=None):
        self.process = subprocess.Popen([SDM_VECTOR, "tag", "--state", str(state), "--stdio",
                                         *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=stderr, text=True, umask=umask)

    def send(self, apdu):
        self.process.stdin.write(apdu.hex().upper() + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, "the tag answered nothing"
        answer = bytes.fromhex(line.strip())
        return answer[:-2], answer[-2:].hex().upper()

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=10) == 0


class Reader:
    """EV2 secure messaging as the data sheet states it."""

    def __init__(self, tag):
        self.tag = tag
        self.session = None

    def select(self):
        assert self.tag.send(bytes.fromhex("00A4040C07D276000085010100"))[1] == "9000"

    def native(self, ins, data=b""):
        apdu = bytes([0x90, ins, 0, 0]) + (bytes([len(data)]) + data if data else b"") + b"\x00"
        return self.tag.send(apdu)

    def authenticate(self, key_no, key):
        challenge, status = self.native(0x71, bytes([key_no, 0]))
        assert status == "91AF"
        rnd_b = cbc(key, ZERO, challenge, encrypt=False)
        rnd_a = os.urandom(16)
        answer, status = self.native(0xAF, cbc(key, ZERO, rnd_a + rotated(rnd_b)))
        if status != "9100":
            self.session = None
            return status
        plain = cbc(key, ZERO, answer, encrypt=False)
        assert plain[4:20] == rotated(rnd_a), "the tag answered with RndA'"
        self.session = {"ti": plain[:4], "counter": 0, "key_no": key_no}
        self.session.update(session_keys(key, rnd_a, rnd_b))
        return status

    def authenticate_non_first(self, key_no, key):
        """New session keys inside the transaction: its TI and counter kept."""
        challenge, status = self.native(0x77, bytes([key_no]))
        if status != "91AF":
            return status
        rnd_b = cbc(key, ZERO, challenge, encrypt=False)
        rnd_a = os.urandom(16)
        answer, status = self.native(0xAF, cbc(key, ZERO, rnd_a + rotated(rnd_b)))
        if status != "9100":
            self.session = None
            return status
        assert cbc(key, ZERO, answer, encrypt=False) == rotated(rnd_a)
        self.session.update(session_keys(key, rnd_a, rnd_b), key_no=key_no)
        return status

    def _mac(self, data):
        return aes_cmac(self.session["mac"], data)[1::2]

    def _iv(self, label, counter):
        head = label + self.session["ti"] + counter.to_bytes(2, "little") + bytes(8)
        return cbc(self.session["enc"], ZERO, head)

    def command(self, ins, header=b"", data=b"", full=True, padded=True, wrong_mac=False):
        """The data of a command in CommMode.Full (or MAC) at the session's
        counter: its data encrypted (padded 80 00 .., or whole blocks as they
        are), then its MAC (or a wrong one)."""
        s = self.session
        counter = s["counter"]
        if full and data:
            plain = data + b"\x80" + bytes((15 - len(data)) % 16) if padded else data
            data = cbc(s["enc"], self._iv(b"\xA5\x5A", counter), plain)
        mac = self._mac(bytes([ins]) + counter.to_bytes(2, "little") + s["ti"] + header + data)
        if wrong_mac:
            mac = bytes([mac[0] ^ 0x01]) + mac[1:]
        return header + data + mac

    def secure(self, ins, header=b"", data=b"", full=True, status_byte=0x00, **fault):
        """A command in CommMode.Full (or MAC): the answer's data, its MAC
        checked, decrypted; the status word."""
        s = self.session
        counter = s["counter"]
        answer, status = self.native(ins, self.command(ins, header, data, full, **fault))
        if not status.startswith("91") or status[2:] not in ("00", "90"):
            return None, status
        body, given = answer[:-8], answer[-8:]
        code = bytes.fromhex(status[2:])
        assert given == self._mac(code + (counter + 1).to_bytes(2, "little") + s["ti"] + body), \
            "the answer's MAC"
        s["counter"] = counter + 1
        if full and body:
            plain = cbc(s["enc"], self._iv(b"\x5A\xA5", counter + 1), body, encrypt=False)
            body = plain[:plain.rstrip(b"\x00").rfind(b"\x80")]
        return body, status

    def leave_session(self):
        """The PICC level, which the application's session does not outlive
        (the tag refuses the ISO reads and writes inside one)."""
        assert self.tag.send(bytes.fromhex("00A4040C07D276000085010000"))[1] == "9000"
        self.session = None

    def read_ndef(self):
        self.leave_session()
        assert self.tag.send(bytes.fromhex("00A4040C07D276000085010100"))[1] == "9000"
        assert self.tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
        data, status = self.tag.send(bytes.fromhex("00B0000000"))
        assert status == "9000"
        length = int.from_bytes(data[:2], "big")
        assert data[2:7] == bytes([0xD1, 0x01, length - 4, 0x55, 0x04])
        return "https://" + data[7:2 + length].decode()


def crc32_jam(data):
    import zlib
    return (~zlib.crc32(data)) & 0xFFFFFFFF


def verified(url, meta_key=ZERO, file_key=ZERO):
    done = sdm_vector("verify", "--template", TEMPLATE, "--url", url, "--meta-key",
                      meta_key.hex(), "--file-key", file_key.hex(), "--json", check=False)
    return json.loads(done.stdout)


def independently_verified(url, meta_key, file_key):
    """Decrypt the card data and recompute the MAC over the empty input."""
    picc = bytes.fromhex(url.split("p=")[1][:32])
    plain = cbc(meta_key, ZERO, picc, encrypt=False)
    assert plain[0] == 0xC7
    sv2 = bytes.fromhex("3CC300010080") + plain[1:11]
    session = aes_cmac(file_key, sv2)
    return aes_cmac(session, b"")[1::2].hex().upper() == url.split("c=")[1]


def openssl_verifies(public_key_hex, uid, signature, tmp_path):
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP224R1(),
                                                       bytes.fromhex(public_key_hex))
    (tmp_path / "key.pem").write_bytes(key.public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    r, s = int.from_bytes(signature[:28], "big"), int.from_bytes(signature[28:], "big")
    (tmp_path / "sig.der").write_bytes(utils.encode_dss_signature(r, s))
    (tmp_path / "uid.bin").write_bytes(uid)
    done = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                           str(tmp_path / "key.pem"), "-in", str(tmp_path / "uid.bin"),
                           "-sigfile", str(tmp_path / "sig.der")], capture_output=True)
    return done.returncode == 0


def configured():
    done = sdm_vector("configure", "--template", TEMPLATE, "--json")
    return json.loads(done.stdout)


def test_a_reader_apart_from_the_project_drives_the_tag(tmp_path):
    state = tmp_path / "tag.state"
    drive_a_factory_tag(state, tmp_path, lambda: Tag(state), lambda tag: tag.close())


def drive_a_factory_tag(state, tmp_path, plug, unplug):
    """What a reader does with a factory tag, through any transport: plug()
    gives the tag on it, unplug(tag) takes it away."""
    info = json.loads(sdm_vector("tag", "--state", str(state), "--uid", UID, "--info",
                                 "--json").stdout)
    # What --info shows holds no secret; the state file is its owner's alone.
    assert sorted(info) == ["failed_authentication_counter", "failed_authentication_decrement",
                            "failed_authentication_limit", "hw_option", "keys", "mode",
                            "originality_public_key", "random_id", "sm_config", "uid"]
    assert info["mode"] == "aes"
    assert info["uid"] == UID and info["keys"][0] == {"version": 0, "failed_authentications": 0}
    assert len(info["originality_public_key"]) == 114
    assert state.stat().st_mode & 0o077 == 0
    tag = plug()
    reader = Reader(tag)
    reader.select()
    # Another key is refused; the factory key 0 is taken.
    assert reader.authenticate(0, bytes([0x11] * 16)) == "91AE"
    assert reader.authenticate(0, ZERO) == "9100"

    # The NDEF file written while it is free, then SDM on in CommMode.Full.
    config = configured()
    ndef = bytes.fromhex(config["ndef"])
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    # ISOUpdateBinary is refused inside the session, taken outside.
    assert tag.send(bytes([0x00, 0xD6, 0, 0, len(ndef)]) + ndef)[1] == "6982"
    reader.leave_session()
    reader.select()
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    assert tag.send(bytes([0x00, 0xD6, 0, 0, len(ndef)]) + ndef)[1] == "9000"
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    settings = bytes.fromhex(config["file_settings"])
    assert reader.secure(0x5F, b"\x02", settings) == (b"", "9100")
    got, status = reader.secure(0xF5, b"\x02", full=False)
    assert status == "9100" and got == b"\x00" + settings[:3] + b"\x00\x01\x00" + settings[3:]
    uid, status = reader.secure(0x51)
    assert status == "9100" and uid.hex().upper() == UID
    # NonFirst with key 1: new keys in the same transaction, its counter on.
    counter = reader.session["counter"]
    assert reader.authenticate_non_first(1, ZERO) == "9100"
    assert reader.session["counter"] == counter
    uid, status = reader.secure(0x51)
    assert status == "9100" and uid.hex().upper() == UID
    signature, status = reader.secure(0x3C, b"\x00")
    assert status == "9190" and len(signature) == 56
    assert openssl_verifies(info["originality_public_key"], bytes.fromhex(UID), signature,
                            tmp_path)
    bad = bytes([signature[0] ^ 1]) + signature[1:]
    assert not openssl_verifies(info["originality_public_key"], bytes.fromhex(UID), bad,
                                tmp_path)

    # Read as a phone reads it: counters 1, 2, 3, each read valid.
    for counter in (1, 2, 3):
        url = reader.read_ndef()
        answer = verified(url)
        assert answer["valid"] and answer["counter"] == counter and answer["uid"] == UID.lower()
        assert independently_verified(url, ZERO, ZERO)
    unplug(tag)

    # A restart keeps the counter, the keys and the settings.
    tag = plug()
    reader = Reader(tag)
    url = reader.read_ndef()
    assert verified(url)["counter"] == 4

    # ChangeKey: key 1, the file read key of these settings, then key 0.
    new_file_key = os.urandom(16)
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    crc = crc32_jam(new_file_key).to_bytes(4, "little")
    key_data = bytes(a ^ b for a, b in zip(new_file_key, ZERO)) + b"\x01" + crc
    assert reader.secure(0xC4, b"\x01", key_data) == (b"", "9100")
    url = reader.read_ndef()
    assert not verified(url)["valid"] and verified(url, ZERO, new_file_key)["valid"]
    assert independently_verified(url, ZERO, new_file_key)
    # A CRC that is not the new key's is refused, and the key stays.
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    wrong = bytes(a ^ b for a, b in zip(os.urandom(16), new_file_key)) + b"\x02" + crc
    assert reader.secure(0xC4, b"\x01", wrong)[1] == "911E"
    assert verified(reader.read_ndef(), ZERO, new_file_key)["valid"]
    reader.select()
    new_master = os.urandom(16)
    assert reader.authenticate(0, ZERO) == "9100"
    command = reader.session
    padded = new_master + b"\x01" + b"\x80" + bytes(14)
    data = cbc(command["enc"], reader._iv(b"\xA5\x5A", command["counter"]), padded)
    mac = reader._mac(b"\xC4" + command["counter"].to_bytes(2, "little") + command["ti"] +
                      b"\x00" + data)
    assert reader.native(0xC4, b"\x00" + data + mac) == (b"", "9100")  # no MAC: it ends
    assert reader.authenticate(0, ZERO) == "91AE"
    assert reader.authenticate(0, new_master) == "9100"
    unplug(tag)


def test_the_tag_answers_failures_with_the_data_sheets_status_words(tmp_path):
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    reader = Reader(tag)
    # At the PICC level, before the application is selected: GetVersion
    # and Read_Sig only (DS 8.2.1).
    assert reader.native(0x60)[1] == "91AF"
    assert reader.native(0xF5, b"\x02") == (b"", "919D")
    reader.select()
    cases = [
        (bytes.fromhex("00A4040C07D276000085010200"), "6A82"),  # another application
        (bytes.fromhex("00A4000C02E1FF"), "6A82"),               # no such file
        (bytes.fromhex("00A4000C02E105"), "9000"),
        (bytes.fromhex("00B0000000"), "6982"),                   # file 3 is read with key 2
        (bytes.fromhex("905F0000020240" + "00"), "91AE"),        # settings need key 0
        (bytes.fromhex("9071000002050000"), "9140"),             # no key 5
        (bytes.fromhex("90F50000010900"), "91F0"),             # no file 9
        (bytes.fromhex("90AD00000702000000FF010000"), "91BE"),   # past the file's end
        (bytes.fromhex("90C40000010100"), "91AE"),             # ChangeKey needs key 0
        (bytes.fromhex("9099000000"), "911C"),                   # no such command
        (bytes.fromhex("00"), "6700"),
    ]
    for apdu, status in cases:
        if apdu[:2] == b"\x90\x5F" or apdu[:2] == b"\x90\xF5":
            reader.select()
        assert tag.send(apdu)[1] == status, apdu.hex()
    # Settings the tag cannot take: file data that is not whole blocks.
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    bad = bytes.fromhex("4000E0D1F121" "200000" "430000" "430000" "100000" "630000")
    assert reader.secure(0x5F, b"\x02", bad) == (None, "919E")
    # GetVersion in its three parts, the UID in the last.
    reader.select()
    assert reader.native(0x60)[1] == "91AF" and reader.native(0xAF)[1] == "91AF"
    last, status = reader.native(0xAF)
    assert status == "9100" and last[:7].hex().upper() == UID
    tag.close()


def test_a_killed_tag_leaves_a_state_that_loads(tmp_path):
    state = tmp_path / "tag.state"
    sdm_vector("tag", "--state", str(state), "--uid", UID, "--info")
    # SDM on, so that every read writes the counter.
    tag = Tag(state)
    reader = Reader(tag)
    config = configured()
    ndef = bytes.fromhex(config["ndef"])
    reader.select()
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    assert tag.send(bytes([0x00, 0xD6, 0, 0, len(ndef)]) + ndef)[1] == "9000"
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    assert reader.secure(0x5F, b"\x02", bytes.fromhex(config["file_settings"]))[1] == "9100"
    tag.close()
    rng = random.Random(7)
    counter = ndef_counter(state)
    for _ in range(8):
        process = subprocess.Popen([SDM_VECTOR, "tag", "--state", str(state), "--stdio"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        # Reads, each of which writes the counter, and writes of the file.
        write = "00D60000%02X%s\n" % (len(ndef), ndef.hex().upper())
        reads = "00A4040C07D276000085010100\n00A4000C02E104\n" + ("00B0000000\n" + write) * 100
        try:
            process.stdin.write(reads)
            process.stdin.flush()
        except BrokenPipeError:
            pass
        time.sleep(rng.uniform(0.0, 0.05))
        process.send_signal(signal.SIGKILL)
        process.wait()
        done = sdm_vector("tag", "--state", str(state), "--info", "--json")
        assert json.loads(done.stdout)["uid"] == UID
        # Whole, its owner's alone, and no read's counter handed out again.
        assert stat.S_ISREG(state.lstat().st_mode) and state.stat().st_mode & 0o777 == 0o600
        assert ndef_counter(state) >= counter
        counter = ndef_counter(state)
        left = set(os.listdir(tmp_path)) - {"tag.state", "tag.state.lock"}
        assert all(name.startswith("tag.state.tmp-") for name in left), left
    tag = Tag(state)
    url = Reader(tag).read_ndef()
    assert verified(url)["valid"] and verified(url)["counter"] == counter + 1
    tag.close()
    # What a killed save left is gone once a tag holds the state again.
    assert sorted(os.listdir(tmp_path)) == ["tag.state", "tag.state.lock"]


def ndef_counter(state):
    """The NDEF file's SDM read counter, as the state's "file 2" line keeps it."""
    lines = [line.split() for line in state.read_text().splitlines()]
    return int(next(line for line in lines if line[:2] == ["file", "2"])[3])


def test_a_line_it_cannot_take_is_named_with_exit_two(tmp_path):
    state = str(tmp_path / "tag.state")
    for given, error in (("A" * 100000 + "\n", "sdm-vector: line 1: longer than an APDU\n"),
                         ("00A4040C07D276000085010100\nZZ\n",
                          "sdm-vector: line 2: invalid hex character U+005A 'Z' at offset 0\n")):
        done = subprocess.run([SDM_VECTOR, "tag", "--state", state, "--stdio"], input=given,
                              capture_output=True, text=True)
        assert done.returncode == 2 and done.stderr == error
    done = subprocess.run([SDM_VECTOR, "tag", "--state", str(tmp_path / "x"), "--stdio",
                           "--vpcd", "127.0.0.1:1"], capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr == "sdm-vector: --stdio: not with --vpcd; one or the other\n"
    (tmp_path / "big").write_bytes(b"A" * 100000)
    done = subprocess.run([SDM_VECTOR, "tag", "--state", str(tmp_path / "big"), "--info"],
                          capture_output=True, text=True)
    assert done.returncode == 2 and done.stderr == (
        "sdm-vector: --state: %s line 1: larger than a tag's state (100000 bytes)\n"
        % (tmp_path / "big"))
    (tmp_path / "torn").write_text("ntag424-state 1\nkey 9 00 00\n")
    done = subprocess.run([SDM_VECTOR, "tag", "--state", str(tmp_path / "torn"), "--info"],
                          capture_output=True, text=True)
    assert done.returncode == 2 and done.stderr == (
        "sdm-vector: --state: %s line 2: a key line is: key N HEX VERSION\n" % (tmp_path / "torn"))


def run_tag(*args, umask=-1, preexec_fn=None):
    return subprocess.run([SDM_VECTOR, "tag", *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60, umask=umask,
                          preexec_fn=preexec_fn)


def write_the_ndef_file(tag, times):
    """Writes of the NDEF file, which the tag takes while it is free: a save each."""
    ndef = bytes.fromhex(configured()["ndef"])
    Reader(tag).select()
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    for _ in range(times):
        assert tag.send(bytes([0x00, 0xD6, 0, 0, len(ndef)]) + ndef)[1] == "9000"


# Where a save might put its temporary file, each planted before the tag is
# made and saved: the old fixed name first.
PLANTED = ("tag.state.tmp", "tag.state.new", "tag.state~", ".tag.state.tmp", "tag.state.tmp.1",
           "tag.state.tmp-000000000000", ".tag.state.swp")


# Standard output that takes nothing (a full disk): each way the tag writes
# says so on standard error and exits 2.
STDOUT_FAILURES = (
    ("info", ["--info"], "", "sdm-vector: cannot write standard output: "
     "No space left on device\n"),
    ("info as JSON", ["--info", "--json"], "", "sdm-vector: cannot write standard output: "
     "No space left on device\n"),
    ("an answer", ["--stdio"], "00A4040C07D276000085010100\n",
     "sdm-vector: cannot write standard output\n"),
)


@pytest.mark.parametrize("what,args,given,error", STDOUT_FAILURES,
                         ids=[case[0] for case in STDOUT_FAILURES])
def test_a_full_standard_output_is_named_with_exit_two(tmp_path, what, args, given, error):
    state = str(tmp_path / "tag.state")
    with open("/dev/full", "w") as full:
        done = subprocess.run([SDM_VECTOR, "tag", "--state", state, "--uid", UID, *args],
                              input=given, stdout=full, stderr=subprocess.PIPE, text=True)
    assert (done.returncode, done.stderr) == (2, error)


def test_a_save_follows_nothing_at_a_temporary_name_and_keeps_the_state_private(tmp_path):
    def symlinks(folder, name, target):
        target.write_bytes(b"untouched\n")
        target.chmod(0o644)
        os.symlink(target, folder / name)

    def dangling_symlinks(folder, name, target):
        os.symlink(target, folder / name)

    def open_files(folder, name, target):
        (folder / name).write_bytes(b"left over\n")
        (folder / name).chmod(0o666)

    for plant in (symlinks, dangling_symlinks, open_files):
        folder = tmp_path / plant.__name__
        targets = tmp_path / (plant.__name__ + "-targets")
        folder.mkdir()
        targets.mkdir()
        for number, name in enumerate(PLANTED):
            plant(folder, name, targets / str(number))
        before = {name: os.readlink(targets / name) if (targets / name).is_symlink()
                  else (targets / name).read_bytes() for name in os.listdir(targets)}
        state = folder / "tag.state"
        # Made, then saved again and again, under a umask that keeps nothing private.
        assert run_tag("--state", state, "--uid", UID, "--info", umask=0).returncode == 0
        tag = Tag(state, umask=0)
        write_the_ndef_file(tag, 5)
        tag.close()

        assert stat.S_ISREG(state.lstat().st_mode), plant.__name__
        assert state.stat().st_mode & 0o777 == 0o600, plant.__name__
        info = json.loads(run_tag("--state", state, "--info", "--json").stdout)
        assert info["uid"] == UID
        after = {name: (targets / name).read_bytes() for name in os.listdir(targets)}
        assert after == before, plant.__name__
        # Only what bears a save's own name is gone: taken for a killed save's.
        kept = tuple(name for name in PLANTED if name != "tag.state.tmp-000000000000")
        assert sorted(os.listdir(folder)) == sorted(kept + ("tag.state", "tag.state.lock"))
        for name in kept:
            planted = folder / name
            assert planted.is_symlink() or planted.read_bytes() == b"left over\n", name


def test_a_save_that_fails_leaves_the_old_state_and_no_temporary_file(tmp_path):
    def at_most_1000_bytes_a_file():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    state = tmp_path / "tag.state"
    done = run_tag("--state", state, "--uid", UID, "--info",
                   preexec_fn=at_most_1000_bytes_a_file)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "sdm-vector: --state: cannot write %s: File too large\n" % state
    assert os.listdir(tmp_path) == ["tag.state.lock"]

    assert run_tag("--state", state, "--uid", UID, "--info").returncode == 0
    saved = state.read_bytes()
    ndef = bytes.fromhex(configured()["ndef"])
    given = ("00A4040C07D276000085010100\n00A4000C02E104\n00D60000%02X%s\n"
             % (len(ndef), ndef.hex().upper()))
    done = subprocess.run([SDM_VECTOR, "tag", "--state", str(state), "--stdio"], input=given,
                          capture_output=True, text=True, timeout=60,
                          preexec_fn=at_most_1000_bytes_a_file)
    # The write is not answered: the reader is never told of a change not kept.
    assert done.returncode == 2 and done.stdout == "9000\n9000\n"
    assert done.stderr == "sdm-vector: --state: cannot write %s: File too large\n" % state
    assert state.read_bytes() == saved
    assert sorted(os.listdir(tmp_path)) == ["tag.state", "tag.state.lock"]


def test_one_tag_runs_on_a_state_at_a_time(tmp_path):
    state = tmp_path / "tag.state"
    link = tmp_path / "link.state"
    os.symlink(state.name, link)
    first = Tag(state, "--uid", UID)
    Reader(first).select()  # running, and holding its state
    for named in (state, link):
        for transport in (["--stdio"], ["--vpcd", "127.0.0.1:1"]):
            done = run_tag("--state", named, *transport)
            assert (done.returncode, done.stdout) == (2, ""), done.stderr
            assert done.stderr == (
                "sdm-vector: --state: %s is in use by the tag of process %d; two tags on one "
                "state would hand out its counters twice\n" % (named, first.process.pid))
    # --info only reads, which a running tag's state allows.
    assert json.loads(run_tag("--state", link, "--info", "--json").stdout)["uid"] == UID
    first.close()
    second = Tag(link)
    assert second.send(bytes.fromhex("00A4040C07D276000085010100"))[1] == "9000"
    second.close()
    # The state is still the file the link names, and the link still a link.
    assert link.is_symlink() and stat.S_ISREG(state.lstat().st_mode)
    assert sorted(os.listdir(tmp_path)) == ["link.state", "tag.state", "tag.state.lock"]

    # A lock file that is a symlink is not followed.
    target = tmp_path / "target"
    target.write_bytes(b"untouched\n")
    os.symlink(target, tmp_path / "other.state.lock")
    done = run_tag("--state", tmp_path / "other.state", "--stdio")
    assert done.returncode == 2 and done.stderr == (
        "sdm-vector: --state: cannot lock %s.lock: Too many levels of symbolic links\n"
        % (tmp_path / "other.state"))
    assert target.read_bytes() == b"untouched\n" and not (tmp_path / "other.state").exists()


def test_a_state_cut_short_or_out_of_order_is_named_with_exit_two(tmp_path):
    whole = tmp_path / "whole.state"
    assert run_tag("--state", whole, "--uid", UID, "--info").returncode == 0
    text = whole.read_bytes()
    lines = text.split(b"\n")[:-1]
    assert len(lines) == 13
    missing = "missing: the state ends before it"
    no_end = "cut short: no end of line"
    cases = [(b"", 1, "empty")]
    offset = 0
    for number, line in enumerate(lines, 1):
        if number > 1:
            cases.append((text[:offset], number, missing))
        cases.append((text[:offset + len(line) // 2], number, no_end))
        cases.append((text[:offset + len(line)], number, no_end))
        offset += len(line) + 1
    swapped = lines[:2] + [lines[3], lines[2]] + lines[4:]
    cases += [
        (b"\n".join(swapped) + b"\n", 3, "a key 1 line where the key 0 line belongs"),
        (b"\n".join([lines[0], lines[2], lines[1]] + lines[3:]) + b"\n", 2,
         "a key 0 line where the uid line belongs"),
        (text + lines[10] + b"\n", 14, "more than a tag's state"),
        (text.replace(lines[1], lines[1] + b" 00"), 2, "a uid line is: uid HEX"),
    ]
    cut = tmp_path / "cut.state"
    wrong = []
    for given, number, why in cases:
        cut.write_bytes(given)
        done = run_tag("--state", cut, "--info")
        named = "sdm-vector: --state: %s line %d: %s" % (cut, number, why)
        if (done.returncode, done.stdout) != (2, "") or not done.stderr.startswith(named):
            wrong.append((given[-30:], number, done.returncode, done.stderr))
        assert cut.read_bytes() == given
    assert wrong == []
    assert run_tag("--state", whole, "--info").returncode == 0


def bounded_run(args, tmp_path, most_kb=256 * 1024, timeout=30):
    """Exit status and standard error of a run that may neither take more than
    most_kb resident nor outlast timeout: it is killed, and fails, if it does."""
    with open(tmp_path / "stderr", "w") as err:
        process = subprocess.Popen([str(arg) for arg in args], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + timeout
    fault = None
    while True:
        pid, status = os.waitpid(process.pid, os.WNOHANG)
        if pid:
            break
        try:
            with open("/proc/%d/status" % process.pid) as proc:
                resident = next(int(line.split()[1]) for line in proc if line.startswith("VmRSS"))
        except (OSError, StopIteration):
            resident = 0
        if fault is None and (resident > most_kb or time.monotonic() > deadline):
            fault = "%s: %d kB resident, still running" % (args, resident)
            process.kill()
        time.sleep(0.01)
    process.returncode = os.waitstatus_to_exitcode(status)
    assert fault is None, fault
    return process.returncode, (tmp_path / "stderr").read_text()


def test_a_state_that_is_no_regular_file_is_refused_unread(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    folder = tmp_path / "folder"
    folder.mkdir()
    for path in ("/dev/zero", "/dev/urandom", fifo, folder):
        for mode in (["--info"], ["--stdio"]):
            status, err = bounded_run([SDM_VECTOR, "tag", "--state", path, *mode], tmp_path)
            assert (status, err) == (2, "sdm-vector: --state: %s: not a regular file\n" % path)
    assert not os.path.exists("/dev/zero.lock") and sorted(os.listdir(tmp_path)) == [
        "fifo", "folder", "stderr"]


def sdm_tag(tmp_path, *configure_args):
    """A tag whose NDEF file and settings configure gave for TEMPLATE, the
    tag and a reader on it; the configuration."""
    config = json.loads(sdm_vector("configure", "--template", TEMPLATE, "--json",
                                   *configure_args).stdout)
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    reader = Reader(tag)
    ndef = bytes.fromhex(config["ndef"])
    reader.select()
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    assert tag.send(bytes([0x00, 0xD6, 0, 0, len(ndef)]) + ndef)[1] == "9000"
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    assert reader.secure(0x5F, b"\x02", bytes.fromhex(config["file_settings"])) == (b"", "9100")
    return tag, reader, config


def change_key(reader, key_no, new_key, crc_of=None):
    """ChangeKey's status word: the new key and version 1, of another key
    than the session's XORed with the old (zero) one and followed by the
    new key's CRC (or another key's)."""
    data = new_key + b"\x01"
    if key_no != reader.session["key_no"]:
        data += crc32_jam(crc_of or new_key).to_bytes(4, "little")
    return reader.native(0xC4, reader.command(0xC4, bytes([key_no]), data))[1]


NEW_KEY = bytes(range(0x20, 0x30))

# What the tag refuses inside a session, the status word the data sheet gives
# it: the key the session is authenticated with, and the command.
SESSION_REFUSALS = [
    ("a command whose MAC is wrong", 0,
     lambda r: r.native(0xF5, r.command(0xF5, b"\x02", full=False, wrong_mac=True))[1], "911E"),
    ("Full-mode data that decrypts to a block of zeros, no padding", 0,
     lambda r: r.native(0x5F, r.command(0x5F, b"\x02", bytes(16), padded=False))[1], "911E"),
    ("Full-mode data padded in the block before a block of zeros", 0,
     lambda r: r.native(0x5F, r.command(0x5F, b"\x02", bytes.fromhex(
         "4000E0C1F121200000430000430000" "80") + bytes(16), padded=False))[1], "911E"),
    ("ChangeKey of the session's own key 1", 1, lambda r: change_key(r, 1, NEW_KEY), "91AE"),
    ("ChangeKey of key 0 in a session of key 2", 2, lambda r: change_key(r, 0, NEW_KEY), "91AE"),
    ("ChangeKey of key 3 in a session of key 4", 4, lambda r: change_key(r, 3, NEW_KEY), "91AE"),
    ("ChangeKey whose CRC is another key's", 0,
     lambda r: change_key(r, 1, NEW_KEY, crc_of=bytes(16)), "911E"),
    ("ReadData past the file's end", 0,
     lambda r: r.native(0xAD, bytes.fromhex("02FF0000100000"))[1], "91BE"),
    ("GetFileSettings of no such file", 0,
     lambda r: r.native(0xF5, r.command(0xF5, b"\x09", full=False))[1], "91F0"),
]


@pytest.mark.parametrize("what,key_no,refused,status", SESSION_REFUSALS,
                         ids=[case[0] for case in SESSION_REFUSALS])
def test_the_tag_refuses_in_a_session_and_the_session_ends(tmp_path, what, key_no, refused,
                                                           status):
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    reader = Reader(tag)
    reader.select()
    assert reader.authenticate(key_no, ZERO) == "9100"
    # The session works before the refusal.
    assert reader.secure(0x51) == (bytes.fromhex(UID), "9100")
    assert refused(reader) == status
    # An error ends the session: the next command of it, MACed at the
    # counter the session had, is refused as outside a session.
    assert reader.secure(0x51) == (None, "91AE")
    # Every key is as it was.
    for key in range(5):
        assert reader.authenticate(key, ZERO) == "9100", key
    tag.close()


def test_a_read_inside_a_session_is_neither_mirrored_nor_counted(tmp_path):
    tag, reader, config = sdm_tag(tmp_path)
    ndef = bytes.fromhex(config["ndef"])
    # ReadData of the whole NDEF file inside the session of key 0: the file
    # as it is stored, its placeholders zeros.
    data, status = reader.native(0xAD, bytes.fromhex("02000000000000"))
    assert status == "9100" and len(data) == 256
    assert data == ndef + bytes(256 - len(ndef))
    assert reader.authenticate(0, ZERO) == "9100"
    data, status = reader.native(0xAD, bytes.fromhex("02000000000000"))
    assert status == "9100" and data[:len(ndef)] == ndef
    # The first read outside a session is the first the counter counts.
    url = reader.read_ndef()
    assert verified(url)["counter"] == 1
    tag.close()


def test_reads_past_the_counter_limit_are_refused(tmp_path):
    tag, reader, config = sdm_tag(tmp_path, "--read-ctr-limit", "3")
    for counter in (1, 2, 3):
        answer = verified(reader.read_ndef())
        assert answer["valid"] and answer["counter"] == counter
    # The fourth read is refused, by ISOReadBinary and by ReadData, again and
    # again: the counter stays at its limit. (A read right after the third
    # would be the third's own continuation: another command comes between.)
    for _ in range(2):
        assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
        assert tag.send(bytes.fromhex("00B0000000")) == (b"", "6982")
        assert reader.native(0xAD, bytes.fromhex("02000000000000")) == (b"", "919D")
    # Inside a session the file is still read (unmirrored); the counter,
    # retrieved with key 1, is 3.
    reader.select()
    assert reader.authenticate(1, ZERO) == "9100"
    counters, status = reader.secure(0xF6, b"\x02")
    assert status == "9100" and counters == bytes.fromhex("0300000000")
    tag.close()


def test_a_session_ends_before_its_command_counter_repeats(tmp_path):
    """The counter is 16 bits: after 65,535 commands the next would be MACed
    at FFFF and answered at 0000, and the command captured at 0 would then be
    taken again. The command at FFFF is refused and the session ends."""
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    reader = Reader(tag)
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    captured = reader.command(0x51)
    assert reader.secure(0x51) == (bytes.fromhex(UID), "9100")
    # Commands at counters 1 to FFFE, written all at once and answered in
    # order; GetFileSettings in MAC mode, its answer's MAC checked at the
    # last.
    lines = []
    for counter in range(1, 0xFFFF):
        reader.session["counter"] = counter
        apdu = b"\x90\xF5\x00\x00\x09" + reader.command(0xF5, b"\x02", full=False) + b"\x00"
        lines.append(apdu.hex().upper() + "\n")
    writer = threading.Thread(target=lambda: tag.process.stdin.writelines(lines) or
                              tag.process.stdin.flush())
    writer.start()
    answers = [tag.process.stdout.readline() for _ in lines]
    writer.join()
    assert all(line.strip().endswith("9100") for line in answers)
    last = bytes.fromhex(answers[-1].strip())[:-2]
    assert last[-8:] == reader._mac(b"\x00" + (0xFFFF).to_bytes(2, "little") +
                                    reader.session["ti"] + last[:-8])
    reader.session["counter"] = 0xFFFF
    assert reader.secure(0x51) == (None, "911E")
    # The session is over: neither the command captured at 0 nor one MACed
    # at FFFF is taken.
    assert reader.native(0x51, captured) == (b"", "91AE")
    assert reader.secure(0x51) == (None, "91AE")
    # A new session starts at 0.
    assert reader.authenticate(0, ZERO) == "9100"
    assert reader.secure(0x51) == (bytes.fromhex(UID), "9100")
    tag.close()



def test_verbose_traces_each_command_and_answer_but_never_a_key(tmp_path):
    tag = Tag(tmp_path / "tag.state", "--uid", UID, "--verbose", stderr=subprocess.PIPE)
    reader = Reader(tag)
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    # ChangeKey of key 1, then of key 0 itself: neither the new keys nor
    # the data that carries them shows.
    key_1_data = reader.command(0xC4, b"\x01", NEW_KEY + b"\x01" +
                                crc32_jam(NEW_KEY).to_bytes(4, "little"))
    assert change_key(reader, 1, NEW_KEY) == "9100"
    reader.session["counter"] += 1
    new_master = bytes(range(0xA0, 0xB0))
    key_0_data = reader.command(0xC4, b"\x00", new_master + b"\x01")
    assert reader.native(0xC4, key_0_data) == (b"", "9100")
    tag.close()
    text = tag.process.stderr.read()
    for secret in (NEW_KEY, new_master, key_1_data[1:], key_0_data[1:]):
        for at in range(0, len(secret) - 3):
            assert secret[at:at + 4].hex().upper() not in text
    lines = text.splitlines()
    assert lines[:3] == ["sdm-vector: command 00A4040C07D276000085010100",
                         "sdm-vector: answer 9000",
                         "sdm-vector: command 9071000002000000"]
    assert re.fullmatch(r"sdm-vector: answer [0-9A-F]{32}91AF", lines[3])
    assert re.fullmatch(r"sdm-vector: command 90AF000020[0-9A-F]{64}00", lines[4])
    assert re.fullmatch(r"sdm-vector: answer [0-9A-F]{64}9100", lines[5])
    assert len(lines) == 11 and lines[6:] == [
        "sdm-vector: command 90C400002901 and 41 bytes more, not shown (ChangeKey's data)",
        lines[7],
        "sdm-vector: command 90C400002900 and 41 bytes more, not shown (ChangeKey's data)",
        "sdm-vector: answer 9100",
        "sdm-vector: tag stopped: its input ended after 5 commands"]
    assert re.fullmatch(r"sdm-vector: answer [0-9A-F]{16}9100", lines[7])


def test_without_verbose_the_tag_says_only_why_it_stopped(tmp_path):
    for stop, last in ((lambda tag: tag.process.stdin.close(),
                        "sdm-vector: tag stopped: its input ended after 1 command\n"),
                       (lambda tag: tag.process.send_signal(signal.SIGTERM),
                        "sdm-vector: tag stopped by SIGTERM after 1 command\n")):
        tag = Tag(tmp_path / "tag.state", stderr=subprocess.PIPE)
        Reader(tag).select()
        stop(tag)
        assert tag.process.wait(timeout=10) in (0, 128 + signal.SIGTERM)
        assert tag.process.stderr.read() == last


def vpcd_message(connection, payload):
    """vpcd's framing: a 2-byte length, then the bytes."""
    connection.sendall(len(payload).to_bytes(2, "big") + payload)


def vpcd_answer(connection):
    head = b""
    while len(head) < 2:
        head += connection.recv(2 - len(head))
    size = int.from_bytes(head, "big")
    body = b""
    while len(body) < size:
        body += connection.recv(size - len(body))
    return body


@pytest.mark.parametrize("verbose", [False, True])
def test_on_vpcd_the_tag_says_where_it_is_and_what_the_reader_does(tmp_path, verbose):
    """vpcd played here: it listens only after the tag first tried it (as
    vpcd does a moment after pcscd starts), takes the tag's connection,
    powers it on, asks for the ATR, sends a command, resets the tag, powers
    it off and hangs up."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        tag = subprocess.Popen([SDM_VECTOR, "tag", "--state", str(tmp_path / "tag.state"),
                                "--uid", UID, "--vpcd", "127.0.0.1:%d" % port] +
                               (["--verbose"] if verbose else []),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)  # the tag's first connections are refused
        listener.listen(1)
        listener.settimeout(10)
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(10)
            vpcd_message(connection, b"\x01")
            vpcd_message(connection, b"\x04")
            assert vpcd_answer(connection) == bytes.fromhex("3B8180018080")
            vpcd_message(connection, bytes.fromhex("00A4040C07D276000085010100"))
            assert vpcd_answer(connection) == bytes.fromhex("9000")
            vpcd_message(connection, b"\x02")
            vpcd_message(connection, b"\x00")
    assert tag.wait(timeout=10) == 0
    assert tag.stdout.read() == ""
    traced = ["sdm-vector: the reader asked for the ATR: 3B8180018080",
              "sdm-vector: command 00A4040C07D276000085010100",
              "sdm-vector: answer 9000"]
    expected = ["sdm-vector: tag %s plugged into vpcd at 127.0.0.1:%d" % (UID, port),
                "sdm-vector: the reader powered the tag on",
                *(traced if verbose else []),
                "sdm-vector: the reader reset the tag",
                "sdm-vector: the reader powered the tag off",
                "sdm-vector: tag stopped: vpcd closed the connection after 1 command"]
    assert tag.stderr.read().splitlines() == expected


def ndef_record(ndef):
    """The NDEF file's one record, read by the NFC Forum's record format:
    NLEN, then the header (MB ME CF SR IL TNF), the type length, the payload
    length (1 byte in a short record, SR set; else 4), the type and the
    payload, the record filling NLEN."""
    nlen = int.from_bytes(ndef[:2], "big")
    assert len(ndef) == 2 + nlen
    header, type_length = ndef[2], ndef[3]
    short = bool(header & 0x10)
    size = 1 if short else 4
    payload_length = int.from_bytes(ndef[4:4 + size], "big")
    at = 4 + size
    record_type = ndef[at:at + type_length]
    payload = ndef[at + type_length:]
    assert len(payload) == payload_length, "the record fills NLEN"
    return {"first_and_last": header & 0xC0 == 0xC0, "chunked": bool(header & 0x20),
            "short": short, "id": bool(header & 0x08), "tnf": header & 0x07,
            "type": record_type, "payload": payload}


@pytest.mark.parametrize("filler", [0, 100, 185])
def test_configure_gives_a_record_whose_lengths_the_record_format_reads(filler):
    """A URI record whose payload fits a byte is a short record; the 256-byte
    file holds at most 250 bytes of payload, so configure never needs the
    long form."""
    template = "https://t.example/" + "a" * filler + "?p={picc}&c={mac}"
    config = json.loads(sdm_vector("configure", "--template", template, "--json").stdout)
    record = ndef_record(bytes.fromhex(config["ndef"]))
    assert record["first_and_last"] and not record["chunked"] and not record["id"]
    assert record["tnf"] == 1 and record["type"] == b"U"
    assert record["short"] == (len(record["payload"]) <= 255)
    assert record["payload"][0] == 0x04  # "https://"
    url = "https://" + record["payload"][1:].decode()
    assert url == template.replace("{picc}", "0" * 32).replace("{mac}", "0" * 16)


def test_configure_refuses_a_record_larger_than_the_file():
    template = "https://t.example/" + "a" * 186 + "?p={picc}&c={mac}"
    done = sdm_vector("configure", "--template", template, "--json", check=False)
    assert done.returncode == 2 and done.stdout == ""
    assert "the URL and record fit the file: they take 257 bytes of the file's 256" in done.stderr


def type4_read(tag, chunk):
    """An NFC Forum Type 4 Tag read as a phone makes it, from that
    procedure alone: the NDEF application by name, the CC (Le 0F), the NDEF
    file its TLV names, NLEN (Le 02), then the body in chunks of MLe or
    fewer. The URL the record holds."""
    assert tag.send(bytes.fromhex("00A4040007D276000085010100"))[1] == "9000"
    assert tag.send(bytes.fromhex("00A4000C02E103"))[1] == "9000"
    cc, status = tag.send(bytes.fromhex("00B000000F"))
    assert status == "9000" and len(cc) == 15
    mle = int.from_bytes(cc[3:5], "big")
    assert cc[7:9] == b"\x04\x06"  # the NDEF file control TLV
    file_id, max_size = cc[9:11], int.from_bytes(cc[11:13], "big")
    assert tag.send(b"\x00\xA4\x00\x0C\x02" + file_id)[1] == "9000"
    nlen, status = tag.send(bytes.fromhex("00B0000002"))
    assert status == "9000" and len(nlen) == 2
    length = int.from_bytes(nlen, "big")
    assert 0 < length <= max_size - 2
    body = b""
    while len(body) < length:
        offset, want = 2 + len(body), min(chunk, mle, length - len(body))
        part, status = tag.send(bytes([0x00, 0xB0, offset >> 8, offset & 0xFF, want]))
        assert status == "9000" and len(part) == want
        body += part
    record = ndef_record(nlen + body)
    assert record["type"] == b"U" and record["payload"][0] == 0x04
    return "https://" + record["payload"][1:].decode()


@pytest.mark.parametrize("chunk", [0x3B, 0x80, 0xFF])
def test_a_phone_reads_one_consistent_read_a_tap(tmp_path, chunk):
    """NLEN, then the body in chunks: one read, counter 1, 2, 3, each URL
    valid (and its card data and MAC checked by pyca apart from the
    project)."""
    tag, reader, config = sdm_tag(tmp_path)
    reader.leave_session()  # the provisioning reader's field goes
    for counter in (1, 2, 3):
        url = type4_read(tag, chunk)
        answer = verified(url)
        assert answer["valid"] and answer["counter"] == counter, (answer, url)
        assert independently_verified(url, ZERO, ZERO)
    tag.close()


def test_reads_that_follow_each_other_are_one_read_and_another_command_ends_it(tmp_path):
    """DS 9.3.1: the counter rises on the first read after any other command;
    the reads that follow reuse it and the same card data; ReadData after
    ISOReadBinary is a first read again."""
    tag, reader, config = sdm_tag(tmp_path)
    reader.leave_session()
    reader.select()
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    first = tag.send(bytes.fromhex("00B0000000"))
    assert tag.send(bytes.fromhex("00B0000000")) == first  # the same read, padding and all
    assert tag.send(bytes.fromhex("00B0000000")) == first
    read = lambda: "https://" + tag.send(bytes.fromhex("00B0000000"))[0][7:].split(b"\0")[0].decode()
    assert verified("https://" + first[0][7:].split(b"\0")[0].decode())["counter"] == 1
    data, status = reader.native(0xAD, bytes.fromhex("02000000000000"))
    assert status == "9100" and verified("https://" + data[7:].split(b"\0")[0].decode())[
        "counter"] == 2
    assert verified(read())["counter"] == 3  # back to ISOReadBinary: a first read
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    assert verified(read())["counter"] == 4  # a select between: a first read
    tag.close()


def in_session(key_no=0):
    return lambda r: r.select() or r.authenticate(key_no, ZERO) == "9100"


def outside(r):
    r.select()


def at_picc_level(r):
    r.leave_session()


def sdm_on(r):
    """File 2 with SDM and AccessRights 00E0 (read free, the rest key 0),
    counter limit 2, left in the session of key 0."""
    r.select()
    assert r.authenticate(0, ZERO) == "9100"
    settings = bytes.fromhex("4000E0E1F121" "200000" "430000" "430000" "020000")
    assert r.secure(0x5F, b"\x02", settings) == (b"", "9100")


# Status words per command and failure, as the data sheet gives them: how the
# tag is set up, the command (a reader call or an APDU), the status, where
# the rule stands.
STATUS_WORDS = [
    (outside, "00A4000C02E110", "9000", "E110 is the application (DS 8.2.2)"),
    (outside, "00A4000C023F00", "9000", "3F00 is the MF (DS 10.9.1)"),
    (outside, "00A4000C", "9000", "no data: the MF (DS 10.9.1)"),
    (outside, "00A4040C07D276000085010000", "9000", "the MF by name (DS 8.2.1)"),
    (outside, "00A4000402E104", "6A86", "P2 04 (DS Table 84)"),
    (outside, "00B0000000", "6985", "ReadBinary, no file selected (DS Table 89)"),
    (outside, "00D6000001AA", "6985", "UpdateBinary, no file selected (DS Table 92)"),
    (at_picc_level, "90F50000010200", "919D", "GetFileSettings at the PICC level (Table 74)"),
    (at_picc_level, "9060000000", "91AF", "GetVersion at the PICC level (DS 10.5.2)"),
    (at_picc_level, "903C0000010000", "9190", "Read_Sig at the PICC level (DS 8.2.1)"),
    (outside, "9071000002050000", "9140", "no key 5 (DS Table 27)"),
    (outside, "907100000100", "917E", "no LenCap (DS Table 25)"),
    (outside, "90770000010000", "919D", "NonFirst outside a session (DS Table 33)"),
    (outside, "90AD00000702000000000000", "9100", "ReadData of file 2, free"),
    (outside, "90AD00000703000000000000", "91AE", "ReadData of file 3, key 2 (Table 80)"),
    (outside, "90AD00000702000100010000", "91BE", "ReadData at the file's end (Table 78)"),
    (outside, "908D00000803000000010000AA", "91AE", "WriteData of file 3, key 3 (Table 83)"),
    (outside, "908D00000702000000000000", "917E", "WriteData of length 0 (Table 81)"),
    (outside, "905F00000402000000", "91AE", "ChangeFileSettings, key 0 (Table 71)"),
    (outside, "90F60000010200", "919D", "GetFileCounters, SDM off (Table 77)"),
    (outside, "90510000", "91AE", "GetCardUID without a session (Table 62)"),
    (outside, "90C40000010100", "91AE", "ChangeKey without key 0 (Table 65)"),
    (outside, "90640000010500", "9140", "GetKeyVersion of key 5 (Table 68)"),
    (outside, "90640000011000", "919E", "GetKeyVersion, RFU bits (Table 66)"),
    (outside, "906400000100", "9100", "GetKeyVersion of key 0, free"),
    (outside, "9064000002000000", "917E", "GetKeyVersion with a byte more (Table 68)"),
    (outside, "90F5000009020011223344556677", "917E",
     "an unauthenticated command with MAC bytes (Table 74)"),
    (outside, "905C0000020002", "91AE", "SetConfiguration without key 0 (Table 52)"),
    (in_session(1), lambda r: r.native(0x5C, r.command(0x5C, b"\x00", b"\x02"))[1], "91AE",
     "SetConfiguration in a session of key 1 (Table 52)"),
    (in_session(), lambda r: r.native(0x5C, r.command(0x5C, b"\x07", b"\x02"))[1], "919E",
     "SetConfiguration of option 07 (Table 52)"),
    (in_session(), lambda r: r.native(0x5C, r.command(0x5C, b"\x00", b"\x02\x00"))[1], "917E",
     "SetConfiguration, option 00 of 2 bytes (Table 52)"),
    (in_session(), lambda r: r.native(0x5C, r.command(0x5C, b"\x00", b"\x01"))[1], "919E",
     "SetConfiguration, PICCConfig bit 0 (Table 52)"),
    (in_session(), lambda r: r.native(0x5C, r.command(0x5C, b"\x0A", bytes(1) + b"\0" * 4))[1],
     "9100", "failed-authentication counter off (Table 50)"),
    (in_session(), lambda r: r.native(0x5C, r.command(0x5C, b"\x0A", b"\x01" + bytes(4)))[1],
     "919E", "a failed-authentication limit of 0 (Table 50)"),
    (in_session(), lambda r: r.native(0x77, b"\x00")[1], "91AF", "NonFirst in a session"),
    (in_session(), lambda r: r.native(0x77, b"\x00")[1] == "91AF" and
     r.native(0xAF, bytes(16))[1], "917E", "authentication part 2 of 16 bytes (Table 36)"),
    (in_session(), "00B0000000", "6985", "ReadBinary, no file selected, in a session"),
    (in_session(), lambda r: r.tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000" and
     r.tag.send(bytes.fromhex("00B0000000"))[1], "6982",
     "ISOReadBinary in a session (Table 89)"),
    (in_session(), lambda r: r.tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000" and
     r.secure(0x51)[1], "9100", "a select keeps the session (AN12196 5.11)"),
    (in_session(), lambda r: r.tag.send(bytes.fromhex("00A4040C07D276000085010100"))[1] ==
     "9000" and r.secure(0x51)[1], "9100", "a select of the application keeps it (AN12196 5.13)"),
    (in_session(), lambda r: r.tag.send(bytes.fromhex("00A4040C07D276000085010000"))[1] ==
     "9000" and r.tag.send(bytes.fromhex("00A4040C07D276000085010100"))[1] == "9000" and
     r.secure(0x51)[1], "91AE", "the PICC level ends it"),
    (in_session(), lambda r: r.native(0x5F, r.command(0x5F, b"\x01", bytes.fromhex(
         "4000E0C1F121200000430000430000")))[1],
     "919D", "SDM on file 1 (Table 71)"),
    (in_session(), lambda r: r.native(0xF6, r.command(0xF6, b"\x02", full=False))[1], "919D",
     "GetFileCounters, SDM off, in a session (Table 77)"),
    (in_session(), lambda r: r.native(0xC4, r.command(0xC4, b"\x05", bytes(21)))[1], "9140",
     "ChangeKey of key 5 (Table 65)"),
    (in_session(2), lambda r: r.native(0xAD, r.command(0xAD, bytes.fromhex("03000000000000"),
                                                       full=False))[1], "9100",
     "ReadData of file 3 with key 2, Full"),
    (sdm_on, lambda r: r.leave_session() or r.select() or
     r.tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000" and
     r.tag.send(bytes.fromhex("00D6000001AA"))[1], "6982",
     "UpdateBinary with Write key 0 (Table 92)"),
    (sdm_on, lambda r: r.tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000" and
     r.tag.send(bytes.fromhex("00D6000001AA"))[1], "6982", "UpdateBinary in a session"),
    (sdm_on, lambda r: r.native(0xF6, r.command(0xF6, b"\x02", full=False))[1], "91AE",
     "GetFileCounters, SDMCtrRet key 1, in a session of key 0 (Table 77)"),
    (sdm_on, lambda r: r.leave_session() or r.native(0x60)[1] == "91AF" and r.select() or
     r.native(0xAD, bytes.fromhex("02000000000000"))[1], "9100",
     "ReadData, Read free, SDM applied"),
]


def test_each_command_and_failure_has_the_data_sheets_status_word(tmp_path):
    wrong = []
    for number, (setup, command, status, rule) in enumerate(STATUS_WORDS):
        tag = Tag(tmp_path / ("%d.state" % number), "--uid", UID)
        reader = Reader(tag)
        setup(reader)
        got = (tag.send(bytes.fromhex(command))[1] if isinstance(command, str)
               else command(reader))
        if got != status:
            wrong.append((rule, got, status))
        tag.close()
    assert wrong == []


# ChangeFileSettings of file 2 (FileOption, AccessRights, SDMOptions,
# SDMAccessRights, offsets) and what the chip answers, DS Tables 69 and 71.
FILE_SETTINGS_RULES = [
    ("4000E0C1F121200000430000430000", "9100", "AN12196's settings"),
    ("4000E0C0F121200000430000430000", "919E", "ASCII off"),
    ("4200E0C1F121200000430000430000", "919E", "CommMode 10"),
    ("4000E0C1F121200000440000430000", "919E", "SDMMACInputOffset after SDMMACOffset"),
    ("4000E0C1F121200000300000300000", "919E", "the MAC over the card data"),
    ("4000E081F1F1430000430000", "919E", "UID mirroring with SDMMetaRead F"),
    ("4000E081F121200000430000430000", "919E", "SDMCtrRet set, the counter off"),
    ("4000E081FF21200000430000430000", "9100", "SDMCtrRet F, the counter off"),
    ("4000E001FFE1430000430000", "919E", "SDMMetaRead E with nothing to mirror"),
    ("4000E0E1F121200000430000430000000000", "919E", "a limit at the counter"),
    ("4000E0E1F121200000430000430000010000", "9100", "a limit above the counter"),
    ("4000E041F1E1FFFFFF430000430000", "9100", "SDMReadCtrOffset FFFFFF: counted, not shown"),
    ("4000E0C1FFE1200000280000500000500000", "919E", "UID and counter overlapping"),
    ("4000E0C1FFE12000002F0000500000500000", "9100", "UID and counter apart"),
    ("4000E051F121200000400000400000200000800000", "919E", "file data encrypted, no UID"),
    ("4000E0D1F121200000400000400000200000800000", "9100", "file data encrypted, UID and counter"),
    ("4000E0D1F121200000400000400000100000800000", "919E", "SDMENCLength not a multiple of 32"),
    ("4000E0C1F1212000004300004300", "917E", "cut short"),
]


def test_change_file_settings_takes_what_the_chip_takes(tmp_path):
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    reader = Reader(tag)
    wrong = []
    for settings, status, rule in FILE_SETTINGS_RULES:
        reader.select()
        assert reader.authenticate(0, ZERO) == "9100"
        got = reader.native(0x5F, reader.command(0x5F, b"\x02", bytes.fromhex(settings)))[1]
        if got != status:
            wrong.append((rule, got, status))
    assert wrong == []
    tag.close()


def test_get_key_version_and_set_configuration(tmp_path):
    """GetKeyVersion free and in MAC mode in a session (DS 10.6.2); random
    ID (GetVersion's UID zero, Read_Sig only in a session, GetCardUID the
    real one); the failed-authentication limit locks a key until ChangeKey;
    the state keeps them and --info shows them."""
    state = tmp_path / "tag.state"
    tag = Tag(state, "--uid", UID)
    reader = Reader(tag)
    reader.select()
    assert reader.native(0x64, b"\x01") == (b"\x00", "9100")
    assert reader.authenticate(0, ZERO) == "9100"
    assert change_key(reader, 1, NEW_KEY) == "9100"  # version 1
    reader.session["counter"] += 1
    assert reader.secure(0x64, b"\x01", full=False) == (b"\x01", "9100")
    # Random ID and a limit of 2 failed authentications, decrement 1.
    assert reader.secure(0x5C, b"\x00", b"\x02") == (b"", "9100")
    assert reader.secure(0x5C, b"\x0A", bytes.fromhex("0102000100")) == (b"", "9100")
    assert reader.secure(0x51) == (bytes.fromhex(UID), "9100")
    reader.leave_session()
    reader.select()
    assert reader.native(0x60)[1] == "91AF" and reader.native(0xAF)[1] == "91AF"
    last, status = reader.native(0xAF)
    assert status == "9100" and last[:7] == bytes(7)
    assert reader.native(0x3C, b"\x00") == (b"", "910B")
    reader.select()
    for _ in range(2):
        assert reader.authenticate(1, ZERO) == "91AE"
    tag.close()
    info = json.loads(sdm_vector("tag", "--state", str(state), "--info", "--json").stdout)
    assert info["random_id"] and info["failed_authentication_limit"] == 2
    assert info["keys"][1] == {"version": 1, "failed_authentications": 2}
    text = sdm_vector("tag", "--state", str(state), "--info").stdout
    assert "random id:              on\n" in text and "limit 2, decrement 1" in text
    # Locked across a restart, the right key too; ChangeKey unlocks it.
    tag = Tag(state)
    reader = Reader(tag)
    reader.select()
    assert reader.native(0x71, b"\x01\x00") == (b"", "919D")
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    newer = bytes(range(0x40, 0x50))
    data = bytes(x ^ y for x, y in zip(newer, NEW_KEY)) + b"\x02" + crc32_jam(newer).to_bytes(
        4, "little")
    assert reader.secure(0xC4, b"\x01", data) == (b"", "9100")
    assert reader.authenticate(1, newer) == "9100"
    tag.close()


def test_a_state_of_the_first_version_loads_with_factory_configuration(tmp_path):
    state = tmp_path / "tag.state"
    sdm_vector("tag", "--state", str(state), "--uid", UID, "--info")
    lines = state.read_text().splitlines()
    assert lines[0] == "ntag424-state 2" and lines[-2].startswith("configuration ")
    old = tmp_path / "old.state"
    old.write_text("\n".join(["ntag424-state 1"] + lines[1:-2]) + "\n")
    info = json.loads(sdm_vector("tag", "--state", str(old), "--info", "--json").stdout)
    assert info["uid"] == UID and not info["random_id"]
    assert info["failed_authentication_counter"] and info["failed_authentication_limit"] == 1000
    tag = Tag(old)
    Reader(tag).select()
    tag.close()
    assert old.read_text().startswith("ntag424-state 1\n")  # nothing changed, nothing saved


def test_sdm_file_read_grants_the_read_and_a_key_right_brings_the_files_comm_mode(tmp_path):
    """DS 8.2.3.3-8.2.3.5: SDMFileRead a key grants an unauthenticated read
    with SDM applied, whatever Read and ReadWrite say; a session whose key
    grants the read gets the file's CommMode (FileOption 43: Full); a
    ChangeFileSettings that Change E grants is plain in a session."""
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    reader = Reader(tag)
    config = configured()
    ndef = bytes.fromhex(config["ndef"])
    reader.select()
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    assert tag.send(bytes([0x00, 0xD6, 0, 0, len(ndef)]) + ndef)[1] == "9000"
    assert reader.authenticate(0, ZERO) == "9100"
    # Change E: plain in, plain out, the counter on all the same.
    settings = bytes.fromhex(config["file_settings"])
    free_change = b"\x40\x0E" + b"\x00" + settings[3:]  # RW 0, Change E; Read 0, Write 0
    assert reader.secure(0x5F, b"\x02", free_change) == (b"", "9100")  # Change 0: Full
    assert reader.native(0x5F, b"\x02" + free_change) == (b"", "9100")  # Change E: plain
    reader.session["counter"] += 1
    # Nothing is free now, but SDMFileRead (key 1) grants the read.
    reader.leave_session()
    answer = verified(reader.read_ndef())
    assert answer["valid"] and answer["counter"] == 1
    # FileOption 43, AccessRights 00E0: key 0 satisfies ReadWrite, so a
    # session of key 0 reads in Full mode.
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    full = b"\x43\x00\xE0" + settings[3:]
    assert reader.native(0x5F, b"\x02" + full) == (b"", "9100")
    reader.session["counter"] += 1
    body, status = reader.secure(0xAD, bytes.fromhex("02000000100000"), full=True)
    assert status == "9100" and body == ndef[:16]
    tag.close()


def test_get_version_in_a_session_is_maced_and_counted(tmp_path):
    """DS Table 22 note 1: the MAC on the command, the answer's MAC on the
    last part over all three; the next command is MACed at the counter
    after it."""
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    reader = Reader(tag)
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    s = reader.session
    mac = reader._mac(b"\x60" + s["counter"].to_bytes(2, "little") + s["ti"])
    first, status = reader.native(0x60, mac)
    assert status == "91AF"
    second, status = reader.native(0xAF)
    assert status == "91AF"
    last, status = reader.native(0xAF)
    assert status == "9100" and last[:7].hex().upper() == UID and len(last) == 14 + 8
    data = first + second + last[:-8]
    assert last[-8:] == reader._mac(b"\x00" + (s["counter"] + 1).to_bytes(2, "little") +
                                    s["ti"] + data)
    s["counter"] += 1
    assert reader.secure(0x51) == (bytes.fromhex(UID), "9100")
    # Without its MAC, GetVersion in a session is refused and the session ends.
    assert reader.native(0x60) == (b"", "911E")
    assert reader.secure(0x51) == (None, "91AE")
    tag.close()


def test_short_file_ids_read_and_write_and_select(tmp_path):
    """P1 bit 7: the short ISO file ID in bits 4-0, the offset in P2 (DS
    Tables 87, 90); the file named is then selected."""
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    Reader(tag).select()
    cc, status = tag.send(bytes.fromhex("00B083000F"))  # E103: short ID 03
    assert status == "9000" and cc[:3] == bytes.fromhex("001720")
    assert tag.send(bytes.fromhex("00B0000002")) == (b"\x00\x17", "9000")  # E103 selected
    assert tag.send(bytes.fromhex("00D6840203414243"))[1] == "9000"  # E104 at 2
    assert tag.send(bytes.fromhex("00B0840003")) == (b"\x00\x00A", "9000")
    assert tag.send(bytes.fromhex("00B0850000"))[1] == "6982"  # E105: key 2
    assert tag.send(bytes.fromhex("00B09F0000"))[1] == "6A86"  # 1F is RFU
    assert tag.send(bytes.fromhex("00B0860000"))[1] == "6A82"  # no such file
    tag.close()


def test_read_sig_answers_the_one_signature_the_tag_was_given(tmp_path):
    """NXP programs the originality signature once (DS 10.10.1): every
    Read_Sig answers the same 56 bytes, after a restart too, and they verify
    under the tag's key (OpenSSL). A state written before the tag kept its
    signature is signed when it is loaded."""
    state = tmp_path / "tag.state"
    info = json.loads(sdm_vector("tag", "--state", str(state), "--uid", UID, "--info",
                                 "--json").stdout)
    answers = []
    for _ in range(2):
        tag = Tag(state)
        reader = Reader(tag)
        for _ in range(2):
            signature, status = reader.native(0x3C, b"\x00")
            assert status == "9190" and len(signature) == 56
            answers.append(signature)
        tag.close()
    assert all(answer == answers[0] for answer in answers)
    assert openssl_verifies(info["originality_public_key"], bytes.fromhex(UID), answers[0],
                            tmp_path)

    older = tmp_path / "older.state"
    lines = state.read_text().split("\n")
    lines = [" ".join(line.split()[:3]) if line.startswith("originality ") else line
             for line in lines]
    older.write_text("\n".join(lines))
    older.chmod(0o600)
    again = []
    tag = Tag(older)
    reader = Reader(tag)
    for _ in range(2):
        signature, status = reader.native(0x3C, b"\x00")
        assert status == "9190"
        again.append(signature)
    tag.close()
    assert again[0] == again[1]
    assert openssl_verifies(info["originality_public_key"], bytes.fromhex(UID), again[0],
                            tmp_path)


AN_TEMPLATE = "https://choose.url.com/ntag424?e={picc}&c={mac}"


def test_an12196s_personalization_runs_command_by_command(tmp_path):
    """AN12196 Rev 2.0 section 5, in its order, by the reader of these tests
    (the randoms differ, so the APDUs are built anew where a session is in
    them): Read_Sig at the PICC level, select, GetFileSettings, GetVersion,
    AuthenticateEV2First with key 0, WriteData of the NDEF file,
    ChangeFileSettings (at counter 1, as in 5.9), AuthenticateEV2First with
    key 3, a select of E105 and WriteData of file 3 in Full mode inside the
    session, a select of the application and NonFirst with key 0 inside it,
    WriteData of the CC in plain (counted: ChangeKey then runs at counter 2,
    as in 5.16), ChangeKey of key 2 and of key 0; then a phone's read."""
    state = tmp_path / "tag.state"
    info = json.loads(sdm_vector("tag", "--state", str(state), "--uid", UID, "--info",
                                 "--json").stdout)
    tag = Tag(state)
    reader = Reader(tag)
    # 5.2: the originality signature before the application is selected.
    signature, status = reader.native(0x3C, b"\x00")
    assert status == "9190"
    assert openssl_verifies(info["originality_public_key"], bytes.fromhex(UID), signature,
                            tmp_path)
    assert tag.send(bytes.fromhex("00A4040C07D276000085010100"))[1] == "9000"  # 5.3
    assert tag.send(bytes.fromhex("90F50000010200")) == (
        bytes.fromhex("0000E0EE000100"), "9100")  # 5.4, the factory's file 2
    assert reader.native(0x60)[1] == "91AF" and reader.native(0xAF)[1] == "91AF"  # 5.5
    assert reader.native(0xAF)[0][:7] == bytes.fromhex(UID)
    assert reader.authenticate(0, ZERO) == "9100"  # 5.6
    # 5.7-5.8: AN12196's NDEF file; Write E, so plain in the session, counted.
    ndef = bytes.fromhex("0051D1014D5504") + b"choose.url.com/ntag424?e=" + b"0" * 32 + \
        b"&c=" + b"0" * 16
    header = b"\x02\x00\x00\x00" + len(ndef).to_bytes(3, "little")
    assert reader.native(0x8D, header + ndef) == (b"", "9100")
    reader.session["counter"] += 1
    assert reader.session["counter"] == 1  # 5.9 runs at CmdCtr 0100
    settings = bytes.fromhex("4000E0C1F121200000430000430000")
    assert reader.secure(0x5F, b"\x02", settings) == (b"", "9100")
    got, status = reader.secure(0xF5, b"\x02", full=False)
    assert status == "9100" and got == bytes.fromhex("004000E0000100C1F121200000430000430000")
    assert reader.authenticate(3, ZERO) == "9100"  # 5.10
    assert tag.send(bytes.fromhex("00A4000C02E10500"))[1] == "9000"  # 5.11
    assert reader.secure(0x8D, bytes.fromhex("030000000A0000"),
                         bytes.fromhex("0102030405060708090A")) == (b"", "9100")  # 5.12
    assert tag.send(bytes.fromhex("00A4040C07D276000085010100"))[1] == "9000"  # 5.13
    assert reader.authenticate_non_first(0, ZERO) == "9100"  # 5.14
    assert reader.session["counter"] == 1
    cc = bytes.fromhex("FF0506E10500808283000000000000000000")  # 5.15, plain
    assert tag.send(bytes.fromhex("908D000019010E0000120000") + cc + b"\x00") == (b"", "9100")
    reader.session["counter"] += 1
    assert reader.session["counter"] == 2  # 5.16.1 runs at CmdCtr 0200
    new_key_2 = bytes.fromhex("F3847D627727ED3BC9C4CC050489B966")
    crc = crc32_jam(new_key_2).to_bytes(4, "little")
    assert crc == bytes.fromhex("789DFADC")  # AN12196 Table 25 step 7
    assert reader.secure(0xC4, b"\x02", new_key_2 + b"\x01" + crc) == (b"", "9100")
    new_master = os.urandom(16)  # 5.16.2: the session's own key, no MAC, the session ends
    s = reader.session
    data = cbc(s["enc"], reader._iv(b"\xA5\x5A", s["counter"]), new_master + b"\x01\x80" +
               bytes(14))
    mac = reader._mac(b"\xC4" + s["counter"].to_bytes(2, "little") + s["ti"] + b"\x00" + data)
    assert reader.native(0xC4, b"\x00" + data + mac) == (b"", "9100")
    # File 3 holds what 5.12 wrote; the CC what 5.15 wrote; a phone's read
    # verifies with key 2 (meta read) and key 1 (file read).
    reader.select()
    assert reader.authenticate(2, new_key_2) == "9100"
    got, status = reader.secure(0xAD, bytes.fromhex("030000000A0000"))
    assert (got, status) == (bytes.fromhex("0102030405060708090A"), "9100")
    reader.leave_session()
    assert tag.send(bytes.fromhex("00A4040C07D276000085010100"))[1] == "9000"
    assert tag.send(bytes.fromhex("00A4000C02E103"))[1] == "9000"
    assert tag.send(bytes.fromhex("00B0000E12")) == (cc, "9000")
    url = type4_read(tag, 0x3B)
    done = sdm_vector("verify", "--template", AN_TEMPLATE, "--url", url, "--meta-key",
                      new_key_2.hex(), "--file-key", ZERO.hex(), "--json", check=False)
    answer = json.loads(done.stdout)
    assert answer["valid"] and answer["counter"] == 1 and answer["uid"] == UID.lower()
    tag.close()


# LRP (AN12304) written out from the application note over pyca's AES-ECB:
# the plaintexts and updated keys of a key, EvalLRP, LRICB and CMAC_LRP.
def ecb(key, block):
    op = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return op.update(block) + op.finalize()


def lrp_tables(key):
    plaintexts, updated = [], []
    h = ecb(key, b"\x55" * 16)
    for _ in range(16):
        plaintexts.append(ecb(h, b"\xAA" * 16))
        h = ecb(h, b"\x55" * 16)
    h = ecb(key, b"\xAA" * 16)
    for _ in range(4):
        updated.append(ecb(h, b"\xAA" * 16))
        h = ecb(h, b"\x55" * 16)
    return plaintexts, updated


def eval_lrp(tables, uk, x, final):
    plaintexts, updated = tables
    y = updated[uk]
    for byte in x:
        for nibble in (byte >> 4, byte & 0x0F):
            y = ecb(y, plaintexts[nibble])
    return ecb(y, bytes(16)) if final else y


def lricb(tables, uk, counter, data, encrypt=True):
    """Whole blocks; the counter (bytes, most significant first) and the
    data out."""
    out = b""
    for at in range(0, len(data), 16):
        key = eval_lrp(tables, uk, counter, True)
        op = Cipher(algorithms.AES(key), modes.ECB())
        op = op.encryptor() if encrypt else op.decryptor()
        out += op.update(data[at:at + 16]) + op.finalize()
        counter = ((int.from_bytes(counter, "big") + 1) % (1 << (8 * len(counter)))).to_bytes(
            len(counter), "big")
    return counter, out


def doubled(block):
    value = int.from_bytes(block, "big") << 1
    if value >> 128:
        value = (value & ((1 << 128) - 1)) ^ 0x87
    return value.to_bytes(16, "big")


def cmac_lrp(tables, message):
    k1 = doubled(eval_lrp(tables, 0, bytes(16), True))
    k2 = doubled(k1)
    blocks = [message[at:at + 16] for at in range(0, len(message), 16)] or [b""]
    last = blocks[-1]
    if len(last) == 16:
        last = bytes(a ^ b for a, b in zip(last, k1))
    else:
        padded = last + b"\x80" + bytes(15 - len(last))
        last = bytes(a ^ b for a, b in zip(padded, k2))
    y = bytes(16)
    for block in blocks[:-1] + [last]:
        y = eval_lrp(tables, 0, bytes(a ^ b for a, b in zip(y, block)), True)
    return y


def test_the_lrp_transcription_gives_an12304s_values():
    tables = lrp_tables(bytes.fromhex("567826B8DA8E768432A9548DBE4AA3A0"))
    assert tables[0][0].hex().upper() == "AC20D39F5341FE98DFCA21DA86BA7914"
    assert tables[0][15].hex().upper() == "71B444AF257A93215311D758DD333247"
    assert tables[1][0].hex().upper() == "163D14ED24ED935373568EC521E96CF4"
    assert tables[1][2].hex().upper() == "FE30AB50467E61783BFE6B5E0560160E"
    assert eval_lrp(tables, 2, bytes.fromhex("1359"), True).hex().upper() == \
        "1BA2C0C578996BC497DD181C6885A9DD"
    counter, out = lricb(lrp_tables(bytes.fromhex("E0C4935FF0C254CD2CEF8FDDC32460CF")), 0,
                         bytes.fromhex("C3315DBF"),
                         bytes.fromhex("012D7F1653CAF6503C6AB0C1010E8CB0") + b"\x80" + bytes(15))
    assert (counter.hex().upper(), out.hex().upper()) == (
        "C3315DC1", "FCBBACAA4F29182464F99DE41085266F480E863E487BAAF687B43ED1ECE0D623")
    for key, message, tag in [("63A0169B4D9FE42C72B2784C806EAC21", "",
                               "0E07C601970814A4176FDA633C6FC3DE"),
                              ("8195088CE6C393708EBBE6C7914ECB0B", "BBD5B85772C7",
                               "AD8595E0B49C5C0DB18E77355F5AAFF6")]:
        assert cmac_lrp(lrp_tables(bytes.fromhex(key)), bytes.fromhex(message)).hex().upper() \
            == tag


class LrpReader(Reader):
    """AuthenticateLRPFirst and LRP secure messaging as AN12321 gives them:
    the session keys from CMAC_LRP over the session vector, MACs CMAC_LRP,
    CommMode.Full LRICB under UK1 with the encryption counter."""

    def authenticate(self, key_no, key):
        challenge, status = self.native(0x71, bytes([key_no, 6, 2, 0, 0, 0, 0, 0]))
        if status != "91AF" or len(challenge) != 17 or challenge[0] != 0x01:
            return status
        rnd_b = challenge[1:]
        rnd_a = os.urandom(16)
        xored = bytes(a ^ b for a, b in zip(rnd_a[2:8], rnd_b[0:6]))
        sv = bytes.fromhex("00010080") + rnd_a[0:2] + xored + rnd_b[6:] + rnd_a[8:] + \
            b"\x96\x69"
        tables = lrp_tables(cmac_lrp(lrp_tables(key), sv))
        answer, status = self.native(0xAF, rnd_a + cmac_lrp(tables, rnd_a + rnd_b))
        if status != "9100":
            self.session = None
            return status
        assert answer[16:] == cmac_lrp(tables, rnd_b + rnd_a + answer[:16]), "PICCResp"
        _, plain = lricb(tables, 1, bytes(4), answer[:16], encrypt=False)
        assert plain[4:] == bytes.fromhex("020000000000020000000000"), "PDcap2, PCDcap2"
        self.session = {"ti": plain[:4], "counter": 0, "key_no": key_no, "tables": tables,
                        "enc_counter": 1}
        return status

    def _mac(self, data):
        return cmac_lrp(self.session["tables"], data)[1::2]

    def _crypt(self, data, encrypt):
        s = self.session
        counter, out = lricb(s["tables"], 1, s["enc_counter"].to_bytes(4, "big"), data, encrypt)
        s["enc_counter"] = int.from_bytes(counter, "big")
        return out

    def command(self, ins, header=b"", data=b"", full=True, padded=True, wrong_mac=False):
        s = self.session
        if full and data:
            data = self._crypt(data + b"\x80" + bytes((15 - len(data)) % 16), True)
        return header + data + self._mac(bytes([ins]) + s["counter"].to_bytes(2, "little") +
                                         s["ti"] + header + data)

    def secure(self, ins, header=b"", data=b"", full=True, status_byte=0x00, **fault):
        s = self.session
        counter = s["counter"]
        answer, status = self.native(ins, self.command(ins, header, data, full))
        if status != "9100":
            return None, status
        body, given = answer[:-8], answer[-8:]
        assert given == self._mac(b"\x00" + (counter + 1).to_bytes(2, "little") + s["ti"] +
                                  body), "the answer's MAC"
        s["counter"] = counter + 1
        if full and body:
            plain = self._crypt(body, False)
            body = plain[:plain.rstrip(b"\x00").rfind(b"\x80")]
        return body, status


def test_a_tag_switched_to_lrp_authenticates_lrp_alone_and_gives_lrp_reads(tmp_path):
    config = json.loads(sdm_vector("configure", "--template", TEMPLATE, "--mode", "lrp",
                                   "--json").stdout)
    tag = Tag(tmp_path / "tag.state", "--uid", UID)
    reader = Reader(tag)
    ndef = bytes.fromhex(config["ndef"])
    reader.select()
    assert tag.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    assert tag.send(bytes([0x00, 0xD6, 0, 0, len(ndef)]) + ndef)[1] == "9000"
    # A tag in AES mode answers an LRP request with the AES challenge.
    challenge, status = reader.native(0x71, bytes([0, 6, 2, 0, 0, 0, 0, 0]))
    assert (len(challenge), status) == (16, "91AF")
    # SetConfiguration option 05, PDCap2.1's LRP bit (AN12321's data): a
    # plain 9100, and the session is over.
    assert reader.authenticate(0, ZERO) == "9100"
    assert reader.native(0x5C, reader.command(0x5C, b"\x05",
                                              bytes.fromhex("00000000020000000000"))) == \
        (b"", "9100")
    assert reader.native(0x71, bytes([0, 0]))[1] == "919D"  # AES is refused from now on
    lrp = LrpReader(tag)
    assert lrp.authenticate(0, bytes([0x11] * 16)) == "91AE"
    assert lrp.authenticate(0, ZERO) == "9100"
    got, status = lrp.secure(0x51)
    assert (got.hex().upper(), status) == (UID, "9100")
    assert lrp.secure(0x5F, b"\x02", bytes.fromhex(config["file_settings"])) == (b"", "9100")
    for counter in (1, 2):
        url = lrp.read_ndef()
        assert len(url.split("p=")[1].split("&")[0]) == 48
        done = json.loads(sdm_vector("verify", "--mode", "lrp", "--template", TEMPLATE, "--url",
                                     url, "--meta-key", ZERO.hex(), "--file-key", ZERO.hex(),
                                     "--json", check=False).stdout)
        assert done["valid"] and done["counter"] == counter, done
        assert lrp.authenticate(0, ZERO) == "9100"
    tag.close()
    info = json.loads(sdm_vector("tag", "--state", str(tmp_path / "tag.state"), "--info",
                                 "--json").stdout)
    assert info["mode"] == "lrp"


@pytest.mark.parametrize("last", ["", " lrp", " aes", " lrp lrp", " LRP"])
def test_the_mode_is_kept_on_the_configuration_line_and_nothing_else_there(tmp_path, last):
    state = tmp_path / "tag.state"
    sdm_vector("tag", "--state", str(state), "--uid", UID, "--info")
    text = state.read_text()
    assert "\nconfiguration 0 0000 01\n" in text  # an AES tag's line as it was
    state.write_text(text.replace("\nconfiguration 0 0000 01\n",
                                  "\nconfiguration 0 0000 01%s\n" % last))
    done = subprocess.run([SDM_VECTOR, "tag", "--state", str(state), "--info", "--json"],
                          capture_output=True, text=True)
    if last in ("", " lrp"):
        assert done.returncode == 0
        assert json.loads(done.stdout)["mode"] == ("lrp" if last else "aes")
    else:
        assert done.returncode == 2 and "a configuration line is: configuration RANDOM-ID " \
            "SMCONFIG HW-OPTION, and lrp for a tag in LRP mode\n" in done.stderr
