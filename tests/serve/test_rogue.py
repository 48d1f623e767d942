"""A rogue card on vsmartcard's virtual reader: written here, it plugs into
vpcd as a card does and hands each APDU to a real software tag (sdm-vector
tag --stdio) behind it, then tampers with one answer: empty, one byte, the
status word alone, another status word, the data cut short, overlong, its
last byte flipped, never sent at all (a stall), or, where it has learnt the
session from the factory key, forged under a MAC that holds (no data, one
byte, a block of zeros) or a lie (a command answered as done that the tag
never saw). The steps come from a recording of an honest provision and an
honest tap; every kind of answer is tried at every step, on virtual readers
side by side, each with a pcscd of its own (pcsc_lane.py). sdm-vector
provision and tap, given --timeout 1, never crash, never wait past the
bound, name the step that failed and, for a stall, what the tag was left
with, and never report a success for a tag that does not hold what was
asked (read from the tag itself afterwards by a reader written apart from
the project). Skipped, saying why, where pcscd, vpcd or pyscard is missing
or PC/SC's socket folder cannot be the test's own."""

import itertools
import json
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading

import pytest

from conftest import SDM_VECTOR, sdm_vector, skip_without_private_pcscd, vpcd_port
from test_tag import ZERO, Reader, aes_cmac, cbc, rotated, session_keys

TEMPLATE = "https://t.example/tap?p={picc}&c={mac}"
MASTER = "0FF1CE00112233445566778899AABBCC"
UID = "04A1B2C3D4E5F6"
ATR = bytes.fromhex("3B8180018080")
TIMEOUT = 1  # seconds, the --timeout given
HANG = TIMEOUT + 20  # a run longer than this waited past its bound
HERE = os.path.dirname(os.path.abspath(__file__))
LANES = 12  # virtual readers, each with its own rogue, cases run side by side

# Where a failure may name its step: each message begins with one.
STEP = re.compile(r"^sdm-vector: (selecting the application|leaving any session|finding the tag.s key [1-4]|checking the keys|reading the originality signature|checking the originality signature|reading key [1-4].s version|GetVersion|authenticating|"
                  r"reading the UID|reading the settings|selecting the NDEF file|"
                  r"reading the NDEF file|the NDEF file|writing the NDEF file|setting file 2|"
                  r"changing key [0-4]|checking key [0-4]|checking a tap|--reader)")
WRONG_STATUS = {b"\x90\x00": b"\x91\x00", b"\x91\x00": b"\x90\x00", b"\x91\xAF": b"\x91\x00",
                b"\x91\x90": b"\x90\x00"}


class Backend:
    """The real tag behind the rogue: one APDU a hex line in, its answer out."""

    def __init__(self, state):
        self.process = subprocess.Popen([SDM_VECTOR, "tag", "--state", str(state), "--stdio"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, apdu):
        self.process.stdin.write(apdu.hex() + "\n")
        self.process.stdin.flush()
        return bytes.fromhex(self.process.stdout.readline().strip())

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=30) == 0
        self.process.stdout.close()


class Eavesdropper:
    """What a card that knows the factory key 0 learns of a session the reader
    opens with it: the session keys, TI and command counter, enough to MAC an
    answer the tag never gave."""

    def __init__(self):
        self.session = None
        self.challenge = None

    def seen(self, apdu, answer):
        status, ins = answer[-2:], apdu[1]
        challenge, self.challenge = self.challenge, None
        if apdu[0] != 0x90:
            self.session = None  # a select ends it
        elif ins == 0x71:
            self.session = None
            if status == b"\x91\xAF" and len(answer) == 18:
                self.challenge = cbc(ZERO, ZERO, answer[:16], encrypt=False)
        elif ins == 0xAF and challenge is not None:
            self.opened(apdu, answer, challenge)
        elif self.session is not None:
            if status not in (b"\x91\x00", b"\x91\x90"):
                self.session = None
            elif ins == 0xC4 and apdu[5] == 0:
                self.session = None  # ChangeKey of key 0 ends it
            else:
                self.session["counter"] += 1

    def opened(self, apdu, answer, rnd_b):
        if len(apdu) != 38 or len(answer) != 34 or answer[-2:] != b"\x91\x00":
            return
        plain = cbc(ZERO, ZERO, apdu[5:37], encrypt=False)
        if plain[16:] != rotated(rnd_b):
            return  # the reader used another key
        rnd_a = plain[:16]
        self.session = {"ti": cbc(ZERO, ZERO, answer[:32], encrypt=False)[:4], "counter": 0}
        self.session.update(session_keys(ZERO, rnd_a, rnd_b))

    def mac(self, data):
        return aes_cmac(self.session["mac"], data)[1::2]

    def forged(self, kind, answer):
        """The tag's answer to the command just seen, other data in it under
        a MAC that holds: none, one byte, or (Full mode) a block that
        decrypts to zeros, no padding in it."""
        s = self.session
        counter = s["counter"].to_bytes(2, "little")
        data = {"forged empty": b"", "forged one byte": answer[:1]}.get(kind)
        if data is None:
            iv = cbc(s["enc"], ZERO, b"\x5A\xA5" + s["ti"] + counter + bytes(8))
            data = cbc(s["enc"], iv, bytes(16))
        status = answer[-2:]
        return data + self.mac(status[1:] + counter + s["ti"] + data) + status

    def lie(self, apdu, backend):
        """The answer of a command done, for one the tag is never sent; the
        tag's counter kept in step by a command it does take instead."""
        if apdu[1] == 0xC4 and apdu[5] == 0:
            self.session = None
            return b"\x91\x00"  # ChangeKey of key 0 answers no MAC
        s = self.session
        counter = s["counter"].to_bytes(2, "little")
        stand_in = bytes([0x90, 0x51, 0, 0, 8]) + self.mac(b"\x51" + counter + s["ti"]) + b"\x00"
        assert backend.send(stand_in)[-2:] == b"\x91\x00"
        s["counter"] += 1
        return self.mac(b"\x00" + s["counter"].to_bytes(2, "little") + s["ti"]) + b"\x91\x00"


def tampered(kind, answer):
    data, status = answer[:-2], answer[-2:]
    return {
        "empty": lambda: b"",
        "one byte": lambda: answer[:1],
        "status only": lambda: status,
        "wrong status": lambda: data + WRONG_STATUS.get(status, b"\x90\x00"),
        "truncated": lambda: data[:-1] + status,
        "overlong": lambda: data + bytes(300 - len(data)) + status,
        "last byte flipped": lambda: data[:-1] + bytes([data[-1] ^ 0x01]) + status,
    }[kind]()


ANSWER_KINDS = ("empty", "one byte", "status only", "wrong status", "truncated", "overlong",
                "last byte flipped")
NEEDS_DATA = ("status only", "truncated", "last byte flipped")
LIED_ABOUT = (0x8D, 0x5F, 0xC4)  # WriteData, ChangeFileSettings, ChangeKey
FORGED = ("forged empty", "forged one byte", "forged zero block")
FULL_ANSWERS = (0x51, 0x3C)  # GetCardUID, Read_Sig


class Rogue(threading.Thread):
    """A card on vpcd's socket (each message two bytes of length, then one
    byte of control, 0 power off, 1 on, 2 reset, 4 the ATR, or an APDU),
    answering as the tag behind it does but at step `at`, where it answers
    as `kind` says."""

    def __init__(self, port, state, kind=None, at=None):
        super().__init__(daemon=True)
        self.kind, self.at = kind, at
        self.backend = Backend(state)
        self.eavesdropper = Eavesdropper()
        self.log = []  # (APDU, the tag's answer, whether a session with key 0 was known)
        self.asked_atr = threading.Event()
        self.failure = None
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.socket.settimeout(None)
        self.start()

    def receive(self):
        head = self.socket.recv(2, socket.MSG_WAITALL)
        if len(head) < 2:
            return None
        size = struct.unpack(">H", head)[0]
        body = self.socket.recv(size, socket.MSG_WAITALL) if size else b""
        return body if len(body) == size else None

    def send(self, payload):
        self.socket.sendall(struct.pack(">H", len(payload)) + payload)

    def run(self):
        try:
            while (message := self.receive()) is not None:
                if len(message) == 1:
                    if message[0] == 0x04:
                        self.asked_atr.set()
                        if self.kind != "stall at the ATR":
                            self.send(ATR)
                    continue
                answer = self.answer(message)
                if answer is not None:
                    self.send(answer)
        except OSError:
            pass
        except Exception as error:  # surfaced by the test, never lost in the thread
            self.failure = error

    def answer(self, apdu):
        step = len(self.log)
        if step == self.at and self.kind == "stall":
            self.log.append((apdu, None, False))
            return None
        if step == self.at and self.kind == "lie" and self.eavesdropper.session is not None:
            self.log.append((apdu, None, True))
            return self.eavesdropper.lie(apdu, self.backend)
        known = self.eavesdropper.session is not None
        answer = self.backend.send(apdu)
        self.log.append((apdu, answer, known))
        self.eavesdropper.seen(apdu, answer)
        if step != self.at:
            return answer
        if self.kind in FORGED:
            return self.eavesdropper.forged(self.kind, answer) if known else answer
        return tampered(self.kind, answer)

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()
        self.join(timeout=30)
        self.backend.close()
        assert self.failure is None, repr(self.failure)


def derived(key_no, uid):
    """The scheme's key of the tag: its key 1, the meta read key, is every
    tag's (no UID enters it)."""
    tag = ("--uid", uid) if key_no != 1 else ()
    return bytes.fromhex(json.loads(sdm_vector(
        "derive", "--kdf", "sdm-backend", "--key", MASTER, "--key-no", str(key_no), *tag,
        "--json").stdout)["key"])


def keys_and_template():
    return ("--kdf", "sdm-backend", "--master-key", MASTER, "--template", TEMPLATE)


def provision_arguments():
    arguments = [*keys_and_template(), "--change-keys", "--json"]
    if "--any-tag" in sdm_vector("provision", "--help").stdout:
        arguments.append("--any-tag")  # the software tag's signature is not NXP's
    return arguments


class StdioCard:
    def __init__(self, state):
        self.backend = Backend(state)

    def send(self, apdu):
        answer = self.backend.send(apdu)
        return answer[:-2], answer[-2:].hex().upper()


def holds_what_was_asked(state, wanted_settings):
    """Whether the tag holds the scheme's keys 0 to 4 of its UID, the
    settings asked for and a URL that verifies: read from the tag itself by
    the reader written here, the read checked with pyca."""
    card = StdioCard(state)
    try:
        reader = Reader(card)
        reader.select()
        for n in range(5):
            if reader.authenticate(n, derived(n, UID)) != "9100":
                return "key %d is not the scheme's" % n
        got, status = reader.secure(0xF5, b"\x02", full=False)
        settings = bytes.fromhex(wanted_settings)
        if (status, got) != ("9100", b"\x00" + settings[:3] + b"\x00\x01\x00" + settings[3:]):
            return "file 2's settings are " + (got or b"").hex()
        url = reader.read_ndef()
        counter = genuine_counter(url)
        if counter is None:
            return "its read does not verify: " + url
        return None
    finally:
        card.backend.close()


def genuine_counter(url):
    """The counter of a read that verifies under the scheme's keys 1 and 2
    (pyca's AES and CMAC, as the data sheet gives SDM), or None."""
    match = re.fullmatch(r"https://t\.example/tap\?p=([0-9A-F]{32})&c=([0-9A-F]{16})", url)
    if not match:
        return None
    plain = cbc(derived(1, UID), ZERO, bytes.fromhex(match.group(1)), encrypt=False)
    if plain[0] != 0xC7 or plain[1:8].hex().upper() != UID:
        return None
    sv2 = bytes.fromhex("3CC300010080") + plain[1:11]
    session = aes_cmac(derived(2, UID), sv2)
    if aes_cmac(session, b"")[1::2].hex().upper() != match.group(2):
        return None
    return int.from_bytes(plain[8:11], "little")


def url_of(file_answer):
    data = file_answer[:-2]
    length = int.from_bytes(data[:2], "big")
    return "https://" + data[7:2 + length].decode(errors="replace")


class Lane:
    """A virtual reader and the pcscd it is on, in a mount namespace of their
    own (pcsc_lane.py), and the commands that reach them."""

    def __init__(self, folder, name):
        folder.mkdir()
        self.reader = name + " 00 00"
        self.port = vpcd_port()
        self.process = subprocess.Popen(
            [os.path.join(HERE, "private_pcscd.sh"), sys.executable,
             os.path.join(HERE, "pcsc_lane.py"), str(folder), name, str(self.port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=HERE)
        self.ready = None

    def started(self):
        """Whether its pcscd is up, with why not."""
        if self.ready is None:
            self.ready = self.ask({})
        return self.ready

    def ask(self, request):
        if request:
            self.process.stdin.write(json.dumps(request) + "\n")
            self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, "the lane stopped"
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class Lanes:
    """Virtual readers side by side, each taking cases from one queue."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.lanes = [Lane(tmp_path / ("lane%d" % n), "Rogue %d" % n) for n in range(LANES)]
        self.numbers = itertools.count()

    def close(self):
        for lane in self.lanes:
            lane.close()

    def run(self, start_state, command, arguments, kind=None, at=None):
        """(exit status, output, error, seconds, the rogue's log, the state)."""
        outcome = self.run_all([(start_state, command, arguments, kind, at)])[0]
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    def run_all(self, cases):
        work = queue.Queue()
        for number, case in enumerate(cases):
            work.put((number, case))
        outcomes = [None] * len(cases)

        def take(lane):
            while True:
                try:
                    number, case = work.get_nowait()
                except queue.Empty:
                    return
                try:
                    outcomes[number] = self.one(lane, *case)
                except Exception as error:  # reported with its case
                    outcomes[number] = error

        threads = [threading.Thread(target=take, args=(lane,)) for lane in self.lanes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return outcomes

    def one(self, lane, start_state, command, arguments, kind, at):
        state = self.tmp_path / ("case%d.state" % next(self.numbers))
        shutil.copyfile(start_state, state)
        os.chmod(state, 0o600)
        rogue = Rogue(lane.port, state, kind, at)
        try:
            if kind == "stall at the ATR":
                assert rogue.asked_atr.wait(30), "pcscd never asked for the ATR"
            else:
                assert lane.ask({"present": lane.reader})["ok"], "the rogue never showed"
            done = lane.ask({"run": [SDM_VECTOR, command, "--reader", lane.reader, "--timeout",
                                     str(TIMEOUT), *arguments]})
        finally:
            rogue.close()
        assert lane.ask({"absent": lane.reader})["ok"], "pcscd never saw the rogue go"
        assert done["status"] is not None, done["err"]
        return done["status"], done["out"], done["err"], done["seconds"], rogue.log, state


def table(log, lies):
    """Every kind of answer at every step of a recording; a lie where a
    session with the factory key lets the rogue MAC one."""
    rows = [("stall at the ATR", None)]
    for step, (apdu, answer, known) in enumerate(log):
        for kind in ANSWER_KINDS:
            if kind not in NEEDS_DATA or len(answer) > 2:
                rows.append((kind, step))
        rows.append(("stall", step))
        if not (lies and known and apdu[0] == 0x90):
            continue
        if apdu[1] in LIED_ABOUT:
            rows.append(("lie", step))
        if answer[-2:] in (b"\x91\x00", b"\x91\x90") and len(answer) > 10:
            rows += [(kind, step) for kind in FORGED
                     if kind != "forged zero block" or apdu[1] in FULL_ANSWERS]
    return rows


def described(log, kind, step):
    if step is None:
        return kind
    apdu = log[step][0]
    return "%s at step %d (%s...)" % (kind, step, apdu[:5].hex().upper())


def common_faults(outcome, secrets):
    """What no run may do, whatever the card answered."""
    status, out, err, seconds, _, _ = outcome
    faults = []
    if status < 0:
        faults.append("ended by signal %s" % signal.Signals(-status).name)
    if seconds > HANG:
        faults.append("took %.1f s" % seconds)
    if status == 2 and not STEP.match(err):
        faults.append("names no step: %r" % err)
    if any(secret in (out + err).upper() for secret in secrets):
        faults.append("shows a key")
    return faults


@pytest.fixture(scope="module")
def lanes(tmp_path_factory):
    skip_without_private_pcscd()
    lanes = Lanes(tmp_path_factory.mktemp("lanes"))
    try:
        for lane in lanes.lanes:
            if not lane.started()["ready"]:
                pytest.skip("a lane's pcscd could not have a socket folder of its own: %s"
                            % lane.started().get("why"))
        yield lanes
    finally:
        lanes.close()


@pytest.fixture
def factory_state(tmp_path):
    state = tmp_path / "factory.state"
    sdm_vector("tag", "--state", str(state), "--uid", UID, "--info")
    return state


def test_a_rogue_card_at_every_step_of_provision(lanes, factory_state):
    arguments = provision_arguments()
    wanted = json.loads(sdm_vector("configure", "--template", TEMPLATE, "--meta-key-no", "1",
                                   "--file-key-no", "2", "--json").stdout)["file_settings"]
    secrets = [MASTER] + [derived(n, UID).hex().upper() for n in range(5)]
    honest = lanes.run(factory_state, "provision", arguments)
    assert honest[0] == 0 and json.loads(honest[1])["key_versions"] == [1] * 5, honest[2]
    assert holds_what_was_asked(honest[5], wanted) is None
    log = honest[4]
    rows = table(log, lies=True)
    outcomes = lanes.run_all([(factory_state, "provision", arguments, kind, step)
                              for kind, step in rows])
    failures = []
    for (kind, step), outcome in zip(rows, outcomes):
        if isinstance(outcome, Exception):
            failures.append("%s: %r" % (described(log, kind, step), outcome))
            continue
        status, out, err, _, _, state = outcome
        faults = common_faults(outcome, secrets)
        if status not in (0, 2):
            faults.append("exit status %d" % status)
        if status == 0:
            wrong = holds_what_was_asked(state, wanted)
            if wrong:
                faults.append("reported a success, but " + wrong)
        if kind == "stall":
            if status != 2 or "within %d s" % TIMEOUT not in err:
                faults.append("a stall not named as one: %r" % err)
            elif not re.search(r"(nothing|the tag was left with).*\n$", err):
                faults.append("does not say what the tag was left with: %r" % err)
        if faults:
            failures.append("%s: %s" % (described(log, kind, step), "; ".join(faults)))
    assert not failures, "%d of %d rows:\n" % (len(failures), len(rows)) + "\n".join(failures)


def test_a_rogue_card_at_every_step_of_tap(lanes, factory_state):
    secrets = [MASTER] + [derived(n, UID).hex().upper() for n in range(5)]
    provisioned = lanes.run(factory_state, "provision", provision_arguments())
    assert provisioned[0] == 0, provisioned[2]
    honest = lanes.run(provisioned[5], "tap", [*keys_and_template(), "--json"])
    assert honest[0] == 0 and json.loads(honest[1])["valid"], honest[2]
    log = honest[4]
    rows = table(log, lies=False)
    outcomes = lanes.run_all([(provisioned[5], "tap", [*keys_and_template(), "--json"], kind,
                               step) for kind, step in rows])
    failures = []
    for (kind, step), outcome in zip(rows, outcomes):
        if isinstance(outcome, Exception):
            failures.append("%s: %r" % (described(log, kind, step), outcome))
            continue
        status, out, err, _, rogue_log, _ = outcome
        faults = common_faults(outcome, secrets)
        if status not in (0, 1, 2):
            faults.append("exit status %d" % status)
        if status == 0:
            # Valid only when what the tag itself sent verifies, with the
            # counter the tag gave.
            read = json.loads(out)
            genuine = [genuine_counter(url_of(answer)) for apdu, answer, _ in rogue_log
                       if apdu[:2] == b"\x00\xB0" and answer is not None]
            if not read["valid"] or not genuine or read["counter"] != genuine[-1]:
                faults.append("reported %s, the tag sent counter %s" % (out.strip(), genuine))
        if kind == "stall" and (status != 2 or "within %d s" % TIMEOUT not in err):
            faults.append("a stall not named as one: %r" % err)
        if faults:
            failures.append("%s: %s" % (described(log, kind, step), "; ".join(faults)))
    assert not failures, "%d of %d rows:\n" % (len(failures), len(rows)) + "\n".join(failures)


@pytest.mark.parametrize("command", [["tap"], ["provision", "--template", TEMPLATE]])
@pytest.mark.parametrize("given", ["0", "601", "1.5", "-1", "5s", "99999999999"])
def test_a_timeout_out_of_its_range_is_named_before_any_reader_is_opened(command, given):
    done = subprocess.run([SDM_VECTOR, *command, "--reader", "Nowhere 00 00", "--timeout", given],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "sdm-vector: --timeout: expected a decimal number from 1 to 600\n"
