"""The encoding station through PC/SC: sdm-vector provision --each over
vpcd's two readers of a pcscd of the test's own, a software tag on each.
Each tag is provisioned once and recorded in the manifest, a second pass
finds them unchanged, a station killed at any moment leaves a tag the next
run completes, and the manifest gives the replay state the tags' first
counters. Neither the output nor the manifest holds a key. Skipped, saying
why, where pcscd, vpcd or pyscard is missing, or where PC/SC's socket folder
cannot be the test's own (tests/serve/private_pcscd.sh)."""

import json
import os
import pty
import re
import signal
import socket
import struct
import subprocess
import threading

import pytest

from conftest import SDM_VECTOR, card_present, sdm_vector, wait_until
from test_pcsc import MASTER, PcscCard, TEMPLATE, holds, tag_info, tag_key
from test_tag import ZERO, Reader, aes_cmac, cbc, independently_verified

READERS = ["Virtual PCD 00 00", "Virtual PCD 00 01"]
MEMBERS = {"uid", "result", "reader", "time", "template", "file_settings", "kdf",
           "key_versions", "originality", "counter"}


@pytest.fixture
def pcscd(start_pcscd):
    return start_pcscd("Virtual PCD")


class SoftTag:
    """A software tag on one of vpcd's readers, its commands counted from
    its --verbose trace."""

    def __init__(self, state, port, reader):
        self.reader = reader
        self.commands = 0
        self.counted = threading.Condition()
        self.process = subprocess.Popen(
            [SDM_VECTOR, "tag", "--state", str(state), "--vpcd", "127.0.0.1:%d" % port,
             "--verbose"], stderr=subprocess.PIPE, text=True)
        self.trace = []
        threading.Thread(target=self._count, daemon=True).start()
        assert wait_until(lambda: card_present(reader)), "the tag never showed on " + reader

    def _count(self):
        for line in self.process.stderr:
            with self.counted:
                self.trace.append(line)
                if line.startswith("sdm-vector: command "):
                    self.commands += 1
                self.counted.notify_all()

    def wait_for(self, commands, timeout=30):
        with self.counted:
            return self.counted.wait_for(lambda: self.commands >= commands, timeout)

    def unplug(self):
        self.process.terminate()
        assert self.process.wait(timeout=10) in (0, 143)
        assert wait_until(lambda: not card_present(self.reader))


def station(manifest, *extra, readers=READERS, public_keys=()):
    args = [SDM_VECTOR, "provision", "--each", "--manifest", str(manifest), "--template",
            TEMPLATE, "--kdf", "an10922", "--master-key", MASTER, "--change-keys"]
    for reader in readers:
        args += ["--reader", reader]
    return args + list(extra) + list(public_keys)


def run_station(manifest, *extra, **how):
    return subprocess.run(station(manifest, *extra, **how), capture_output=True, text=True,
                          timeout=120)


def lines_of(manifest):
    return [json.loads(line) for line in manifest.read_text().splitlines()]


def assert_no_key(text, uids):
    """No run of 32 hex digits that is the master or any tag's key."""
    keys = {MASTER} | {tag_key(uid, n).hex().upper() for uid in uids for n in range(5)}
    for run in re.findall(r"[0-9A-Fa-f]{32,}", text):
        assert not any(key in run.upper() for key in keys), run


def assert_taps_verify(uid, reader, after):
    """Each key the KDF's and the factory key 0 refused, checked by pyscard;
    two taps that verify under the KDF's keys, by the transcriptions."""
    card = PcscCard(reader)
    pyscard = Reader(card)
    assert all(holds(pyscard, n, tag_key(uid, n)) for n in range(5))
    assert not holds(pyscard, 0, ZERO)
    card.close()
    for counter in (after + 1, after + 2):
        url = sdm_vector("tap", "--reader", reader).stdout.strip()
        # The scheme's meta read key is key 1, its file read key key 2.
        assert independently_verified(url, tag_key(uid, 1), tag_key(uid, 2))
        plain = cbc(tag_key(uid, 1), ZERO, bytes.fromhex(url.split("p=")[1][:32]), False)
        assert int.from_bytes(plain[8:11], "little") == counter


def two_tags(tmp_path, port):
    infos = [tag_info(tmp_path / ("tag%d.state" % i)) for i in range(2)]
    tags = [SoftTag(tmp_path / ("tag%d.state" % i), port + i, READERS[i]) for i in range(2)]
    return infos, tags


def test_a_station_provisions_each_tag_once_and_a_second_pass_finds_them_unchanged(
        pcscd, tmp_path):
    (uid0, key0), (uid1, key1) = infos = two_tags(tmp_path, pcscd)[0]
    manifest = tmp_path / "manifest.jsonl"
    # Both tags are software: each names its own originality key.
    done = run_station(manifest, "--count", "2", "--any-tag")
    assert done.returncode == 0, done.stderr
    records = lines_of(manifest)
    assert [r["result"] for r in records] == ["provisioned", "provisioned"]
    assert sorted((r["uid"], r["reader"]) for r in records) == sorted(
        [(uid0, READERS[0]), (uid1, READERS[1])])
    for record in records:
        assert MEMBERS <= set(record) and "step" not in record
        assert record["counter"] == 1 and record["key_versions"] == [1] * 5
        assert record["kdf"] == "an10922" and record["template"] == TEMPLATE
        assert record["originality"] == {"checked": False, "key": None}
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", record["time"])
        assert re.fullmatch(r"[0-9A-F]+", record["file_settings"])
    assert sorted(done.stdout.splitlines()) == sorted(
        ['provisioned %s on "%s", tap valid at counter 1' % (uid, reader)
         for uid, reader in [(uid0, READERS[0]), (uid1, READERS[1])]])

    # A second pass: each tag already has all of it.
    done = run_station(manifest, "--count", "2", "--any-tag")
    assert done.returncode == 0, done.stderr
    records = lines_of(manifest)
    assert [r["result"] for r in records] == ["provisioned"] * 2 + ["unchanged"] * 2
    assert sorted(r["uid"] for r in records[2:]) == sorted([uid0, uid1])
    # Its survey read the NDEF file in a session of key 0, where no read is
    # counted; the check tapped it (2).
    assert all(r["counter"] == 2 for r in records[2:])
    assert_no_key(done.stdout + done.stderr + manifest.read_text(), [uid0, uid1])
    for uid, reader in [(uid0, READERS[0]), (uid1, READERS[1])]:
        assert_taps_verify(uid, reader, 2)
    del infos


def test_on_a_terminal_a_progress_line_is_rewritten_and_json_gives_the_manifest_lines(
        pcscd, tmp_path):
    """With standard error a terminal, one line of progress, rewritten in
    place after each tag and cleared at the end; with --json each tag's
    output line is its manifest line, in the manifest's order."""
    infos, tags = two_tags(tmp_path, pcscd)
    manifest = tmp_path / "manifest.jsonl"
    terminal, seen_by_station = pty.openpty()
    try:
        done = subprocess.run(station(manifest, "--count", "2", "--any-tag", "--json"),
                              stdout=subprocess.PIPE, stderr=seen_by_station, text=True,
                              timeout=120)
        os.close(seen_by_station)
        shown = b""
        while True:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the terminal's other side is closed and drained
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(terminal)
    assert done.returncode == 0
    assert done.stdout == manifest.read_text()
    assert [r["result"] for r in lines_of(manifest)] == ["provisioned"] * 2
    rewrite = "\r\x1b[K"
    assert shown.decode() == "".join(
        [rewrite + "0 tags (0 provisioned, 0 unchanged, 0 failed); waiting on 2 readers",
         rewrite, rewrite + "1 tags (1 provisioned, 0 unchanged, 0 failed); waiting on 2 readers",
         rewrite, rewrite + "2 tags (2 provisioned, 0 unchanged, 0 failed); waiting on 2 readers",
         rewrite])
    for tag in tags:
        tag.unplug()
    del infos


def test_a_tag_that_fails_is_recorded_with_its_step_and_status_word(pcscd, tmp_path):
    """A software tag's signature does not verify under NXP's key: the tag is
    recorded failed, nothing sent to change it, and the station exits 2."""
    (uid, _), = [tag_info(tmp_path / "tag.state")]
    tag = SoftTag(tmp_path / "tag.state", pcscd, READERS[0])
    manifest = tmp_path / "manifest.jsonl"
    done = run_station(manifest, "--count", "1", readers=READERS[:1])
    assert done.returncode == 2
    record, = lines_of(manifest)
    assert record["result"] == "failed" and record["uid"] == uid
    assert record["step"] == "checking the originality signature (Read_Sig)"
    assert record["status"] is None and record["counter"] is None
    assert done.stderr == "sdm-vector: 1 of 1 tags failed; the manifest says at which step\n"
    assert done.stdout.startswith('failed %s on "%s": checking the originality' % (uid,
                                                                               READERS[0]))
    # Another key 0 than the one given: nothing is changed, no key shown.
    done = run_station(manifest, "--count", "1", "--any-tag", "--auth-key", "11" * 16,
                       readers=READERS[:1])
    assert done.returncode == 2
    record = lines_of(manifest)[-1]
    assert record["result"] == "failed" and record["step"] == "authenticating with key 0"
    assert record["error"].endswith("nothing was changed")
    assert_no_key(done.stdout + done.stderr + manifest.read_text(), [uid])
    assert "11" * 16 not in manifest.read_text() + done.stdout + done.stderr
    # A refusal names its status word: file 2's settings now change with key
    # 1 only, and provision, with key 0, is refused them.
    card = PcscCard(READERS[0])
    reader = Reader(card)
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    assert reader.secure(0x5F, b"\x02", bytes.fromhex("00E1EE")) == (b"", "9100")
    card.close()
    tag.unplug()
    tag = SoftTag(tmp_path / "tag.state", pcscd, READERS[0])
    done = run_station(manifest, "--count", "1", "--any-tag", readers=READERS[:1])
    assert done.returncode == 2
    record = lines_of(manifest)[-1]
    assert (record["step"], record["status"]) == ("setting file 2 (ChangeFileSettings)", "91AE")
    assert record["error"].endswith("the tag was left with the NDEF file written")
    tag.unplug()



# The commands a station's provision of a factory tag sends (checked below):
# the station is killed after each count of them reached the tag, from the
# first to the last.
PROVISION_COMMANDS = 27


def test_a_factory_tag_is_provisioned_in_the_commands_the_kill_table_covers(pcscd, tmp_path):
    uid, _ = tag_info(tmp_path / "tag.state")
    tag = SoftTag(tmp_path / "tag.state", pcscd, READERS[0])
    start = tag.commands
    done = run_station(tmp_path / "manifest.jsonl", "--count", "1", "--any-tag",
                       readers=READERS[:1])
    assert done.returncode == 0, done.stderr
    assert lines_of(tmp_path / "manifest.jsonl")[0]["uid"] == uid
    assert tag.wait_for(start + PROVISION_COMMANDS)
    tag.unplug()
    assert tag.commands - start == PROVISION_COMMANDS


@pytest.mark.parametrize("commands", range(1, PROVISION_COMMANDS + 1))
def test_a_station_killed_at_any_moment_leaves_a_tag_the_next_run_completes(
        pcscd, tmp_path, commands):
    uid, _ = tag_info(tmp_path / "tag.state")
    tag = SoftTag(tmp_path / "tag.state", pcscd, READERS[0])
    manifest = tmp_path / "manifest.jsonl"
    start = tag.commands
    killed = subprocess.Popen(station(manifest, "--count", "1", "--any-tag",
                                      readers=READERS[:1]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert tag.wait_for(start + commands), "the station sent fewer commands"
    killed.send_signal(signal.SIGKILL)
    killed.communicate(timeout=30)
    # What was recorded stays whole: no line, or the tag's line.
    before = lines_of(manifest) if manifest.exists() else []
    assert [r["uid"] for r in before] in ([], [uid])
    done = run_station(manifest, "--count", "1", "--any-tag", readers=READERS[:1])
    assert done.returncode == 0, done.stderr
    record = lines_of(manifest)[-1]
    assert record["uid"] == uid and record["result"] in ("provisioned", "unchanged")
    assert record["key_versions"] == [1] * 5
    assert_taps_verify(uid, READERS[0], record["counter"])
    tag.unplug()


def forged_tap(uid, counter):
    """The tag's read at a counter, made by the transcriptions: the card data
    encrypted under the meta read key, the MAC of the session key from the
    file read key."""
    meta, file = tag_key(uid, 1), tag_key(uid, 2)
    plain = b"\xC7" + bytes.fromhex(uid) + counter.to_bytes(3, "little") + b"\x5A" * 5
    picc = cbc(meta, ZERO, plain)
    session = aes_cmac(file, bytes.fromhex("3CC300010080") + plain[1:11])
    mac = aes_cmac(session, b"")[1::2].hex().upper()
    return TEMPLATE.replace("{picc}", picc.hex().upper()).replace("{mac}", mac)


def batch(state, urls):
    done = subprocess.run(
        [SDM_VECTOR, "batch", "--template", TEMPLATE, "--meta-key", tag_key_hex(urls[0][0], 1),
         "--file-key", tag_key_hex(urls[0][0], 2), "--state", str(state)],
        input="".join(url + "\n" for _, url in urls), capture_output=True, text=True, timeout=60)
    return [json.loads(line) for line in done.stdout.splitlines()]


def tag_key_hex(uid, n):
    return tag_key(uid, n).hex().upper()


def test_state_import_gives_the_replay_state_the_tags_first_counters(pcscd, tmp_path):
    (uid, _), = [tag_info(tmp_path / "tag.state")]
    tag = SoftTag(tmp_path / "tag.state", pcscd, READERS[0])
    manifest = tmp_path / "manifest.jsonl"
    assert run_station(manifest, "--count", "1", "--any-tag",
                       readers=READERS[:1]).returncode == 0
    record, = lines_of(manifest)
    state = tmp_path / "replay.sqlite"
    done = sdm_vector("state", "--state", str(state), "import", "--manifest", str(manifest))
    assert done.stdout == "1 tag imported, 0 left as stored (a counter as high or higher)\n"
    shown = json.loads(sdm_vector("state", "--state", str(state), "show", uid).stdout)
    assert (shown["counter"], shown["line"]) == (record["counter"], 1)
    # A copy of the provision's tap is a replay; the tag's next tap is not.
    url = sdm_vector("tap", "--reader", READERS[0]).stdout.strip()
    answers = batch(state, [(uid, forged_tap(uid, record["counter"])), (uid, url)])
    assert [(a["valid"], a.get("reason")) for a in answers] == [(False, "replay"), (True, None)]
    # Imported again, the stored counter (now the tap's) is left as it is.
    done = sdm_vector("state", "--state", str(state), "import", "--manifest", str(manifest))
    assert done.stdout == "0 tags imported, 1 left as stored (a counter as high or higher)\n"
    tag.unplug()


@pytest.mark.parametrize("text, message", [
    ('{"uid":"04A1B2C3D4E5F6","result":"provisioned","counter":1}\n{"uid":"04A1\n',
     None),  # a line a crash cut off: skipped
    ('{"uid":"04A1B2C3D4E5F6","result":"provisioned","counter":1}\nnot json}\n',
     "sdm-vector: --manifest: line 2 of \"%s\" is no station's JSON line\n"),
    ('{"uid":"04A1B2","result":"provisioned","counter":1}\n', "uid"),
    ('{"uid":"04A1B2C3D4E5F6","result":"provisioned","counter":' + "[" * 100000 + "\n",
     "line 1"),
    ("x" * 100000 + "\n", "over 65536 bytes"),
])
def test_state_import_refuses_what_is_no_manifest(tmp_path, text, message):
    manifest = tmp_path / "manifest.jsonl"
    manifest.write_text(text)
    state = tmp_path / "replay.sqlite"
    done = sdm_vector("state", "--state", str(state), "import", "--manifest", str(manifest),
                      check=False)
    if message is None:
        assert done.returncode == 0, done.stderr
        assert done.stdout.endswith(", 1 line cut off by a crash skipped\n")
    else:
        assert done.returncode == 2 and done.stdout == ""
        assert (message % manifest if "%s" in message else message) in done.stderr


ATR = bytes.fromhex("3B8180018080")


class StalledCard(threading.Thread):
    """A card on one of vpcd's readers that answers the reader's ATR request
    and holds the first APDU it is sent unanswered until it is closed."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.holding = threading.Event()
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.socket.settimeout(None)
        self.start()

    def run(self):
        try:
            while True:
                head = self.socket.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    return
                size = struct.unpack(">H", head)[0]
                body = self.socket.recv(size, socket.MSG_WAITALL) if size else b""
                if body == b"\x04":
                    self.socket.sendall(struct.pack(">H", len(ATR)) + ATR)
                elif len(body) > 1:
                    self.holding.set()
        except OSError:
            return

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()
        self.join(timeout=30)


def test_readers_are_served_side_by_side(pcscd, tmp_path):
    """A card that never answers holds reader A's tag; reader B's tag is
    provisioned and recorded while it does, not after, and every line of
    the manifest and of the output is whole."""
    (uid, _), = [tag_info(tmp_path / "tag.state")]
    stalled = StalledCard(pcscd)
    assert wait_until(lambda: card_present(READERS[0])), "the stalled card never showed"
    manifest = tmp_path / "manifest.jsonl"
    running = subprocess.Popen(station(manifest, "--count", "2", "--any-tag", "--timeout", "15"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert stalled.holding.wait(30), "the station sent the stalled card nothing"
        tag = SoftTag(tmp_path / "tag.state", pcscd + 1, READERS[1])
        assert wait_until(lambda: manifest.exists() and uid in manifest.read_text(), 60), \
            "reader B's tag waited for reader A's"
        # Reader A's card still holds its command: its tag is not done.
        assert running.poll() is None and len(manifest.read_text().splitlines()) == 1
        record, = lines_of(manifest)
        assert (record["uid"], record["result"], record["reader"]) == (
            uid, "provisioned", READERS[1])
    finally:
        stalled.close()
    out, err = running.communicate(timeout=120)
    assert running.returncode == 2, err
    records = lines_of(manifest)
    assert [(r["reader"], r["result"]) for r in records] == [
        (READERS[1], "provisioned"), (READERS[0], "failed")]
    assert manifest.read_text().endswith("\n")
    assert [line.split(" ", 1)[0] for line in out.splitlines()] == ["provisioned", "failed"]
    assert err.endswith("1 of 2 tags failed; the manifest says at which step\n")
    assert_taps_verify(uid, READERS[1], record["counter"])
    tag.unplug()
