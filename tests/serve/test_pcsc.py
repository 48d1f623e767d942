"""End to end through PC/SC: a pcscd of the test's own with vsmartcard's
virtual reader, the software tag plugged into it, a reader written apart
from the project speaking PC/SC to it (pyscard), sdm-vector provision
turning the factory tag into one with the sdm-backend scheme's keys, taps
verified counter by counter across a restart of the tag, and a replay
refused by serve; tags left half-provisioned completed, a card that lies
about key 0 (a vpcd card of the test's own in front of the software tag)
reported as it is, and a tag whose originality signature does not verify
left untouched. Skipped, saying why, where pcscd, vpcd or pyscard is
missing, or where PC/SC's socket folder cannot be the test's own (ctest runs
it in a mount namespace of its own, tests/serve/private_pcscd.sh)."""

import hashlib
import hmac
import json
import select
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import SDM_VECTOR, card_present as present_on, sdm_vector, wait_until
from test_tag import ZERO, Reader, Tag, aes_cmac, cbc, crc32_jam, independently_verified

TEMPLATE = "https://t.example/tap?p={picc}&c={mac}"
MASTER = "C0FFEE00112233445566778899AABBCC"
READER = "Virtual PCD 00 00"


@pytest.fixture
def pcscd(start_pcscd):
    return start_pcscd("Virtual PCD")


class PcscCard:
    """A card on the reader through pyscard's PC/SC calls, each context its
    own (a pcscd started anew must not meet one of the last): (data, status
    word)."""

    def __init__(self, reader=READER):
        from smartcard import scard
        self.scard = scard
        result, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        assert result == scard.SCARD_S_SUCCESS, scard.SCardGetErrorMessage(result)
        result, self.card, self.protocol = scard.SCardConnect(
            self.context, reader, scard.SCARD_SHARE_SHARED,
            scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        if result != scard.SCARD_S_SUCCESS:
            scard.SCardReleaseContext(self.context)
            raise AssertionError(scard.SCardGetErrorMessage(result))

    def send(self, apdu):
        result, answer = self.scard.SCardTransmit(self.card, self.protocol, list(apdu))
        assert result == self.scard.SCARD_S_SUCCESS, self.scard.SCardGetErrorMessage(result)
        return bytes(answer[:-2]), "%02X%02X" % (answer[-2], answer[-1])

    def close(self):
        self.scard.SCardDisconnect(self.card, self.scard.SCARD_LEAVE_CARD)
        self.scard.SCardReleaseContext(self.context)


def plug_in(state, port, *args):
    tag = subprocess.Popen([SDM_VECTOR, "tag", "--state", str(state), "--vpcd",
                            "127.0.0.1:%d" % port, *args])
    assert wait_until(card_present), "the tag never showed on the reader: %r" % tag.poll()
    return tag


def card_present():
    return present_on(READER)


def unplug(tag):
    tag.terminate()
    assert tag.wait(timeout=10) in (0, 143)
    assert wait_until(lambda: not card_present())  # pcscd has seen it go


def tag_info(state):
    """A new tag's UID and originality public key, as tag --info tells them."""
    info = json.loads(sdm_vector("tag", "--state", str(state), "--info", "--json").stdout)
    return info["uid"], info["originality_public_key"]


def derived(key_no, uid):
    return json.loads(sdm_vector("derive", "--kdf", "sdm-backend", "--key", MASTER, "--key-no",
                                 str(key_no), "--uid", uid, "--json").stdout)["key"]


def tap():
    # Just after a tag is plugged in, pcscd may still be powering it up.
    done = []
    assert wait_until(lambda: done.append(sdm_vector("tap", "--reader", READER, check=False))
                      or done[-1].returncode == 0), done[-1].stderr
    return done[-1].stdout.strip()


def verified(url, *keys):
    done = sdm_vector("verify", "--template", TEMPLATE, "--url", url, "--json", *keys,
                      check=False)
    return json.loads(done.stdout)


def test_provision_a_tag_and_tap_it_through_pcscd(pcscd, tmp_path, start_server):
    state = tmp_path / "tag.state"
    uid, public_key = tag_info(state)
    tag = plug_in(state, pcscd)
    assert READER in sdm_vector("readers").stdout.splitlines()

    # The independent reader: the factory key is taken, another refused.
    card = PcscCard()
    reader = Reader(card)
    reader.select()
    assert reader.authenticate(0, bytes([0x22] * 16)) == "91AE"
    assert reader.authenticate(0, ZERO) == "9100"
    got, status = reader.secure(0x51)
    assert (got.hex().upper(), status) == (uid, "9100")
    card.close()

    done = sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, "--kdf",
                      "sdm-backend", "--master-key", MASTER, "--change-keys", "--json",
                      "--public-key", public_key)
    report = json.loads(done.stdout)
    assert report["uid"] == uid and report["key_versions"] == [1, 1, 1, 1, 1]
    assert report["tap_counter"] == 1
    # It shows no key: neither the master nor any key it derived.
    shown = done.stdout + done.stderr
    for key in [MASTER] + [derived(n, uid) for n in range(5)]:
        assert key not in shown.upper()

    # Its key 0 is the scheme's key 0 of the UID, and the factory key is gone.
    card = PcscCard()
    reader = Reader(card)
    reader.select()
    assert reader.authenticate(0, ZERO) == "91AE"
    assert reader.authenticate(0, bytes.fromhex(derived(0, uid))) == "9100"
    card.close()

    # Taps verify with the scheme, counter by counter; serve refuses a replay.
    keys = ("--kdf", "sdm-backend", "--master-key", MASTER)
    for counter in (2, 3, 4):
        url = tap()
        answer = verified(url, *keys)
        assert answer["valid"] and answer["counter"] == counter, answer
    # tap verifies as verify does, with the same keys.
    done = sdm_vector("tap", "--reader", READER, "--template", TEMPLATE, "--json", *keys)
    assert json.loads(done.stdout)["counter"] == 5
    server = start_server(*keys, "--template", TEMPLATE)
    target = urllib.parse.urlsplit(url)
    path = target.path + "?" + target.query
    assert server.get(path)[0] == 200
    status, _, body = server.get(path)
    assert status == 403 and json.loads(body)["reason"] == "replay"

    # A restart of the tag from its state: the counter goes on.
    unplug(tag)
    tag = plug_in(state, pcscd)
    answer = verified(tap(), *keys)
    assert answer["valid"] and answer["counter"] == 6, answer
    # Provisioned again with the same configuration, it is left as it is.
    again = json.loads(sdm_vector("provision", "--reader", READER, "--template", TEMPLATE,
                                  "--kdf", "sdm-backend", "--master-key", MASTER,
                                  "--change-keys", "--json", "--public-key", public_key).stdout)
    assert again["already_configured"] and again["key_versions"] is None
    unplug(tag)


def test_an_independent_reader_drives_the_tag_through_pcscd(pcscd, tmp_path):
    from test_tag import drive_a_factory_tag
    state = tmp_path / "tag.state"

    def plug():
        process = plug_in(state, pcscd)
        card = PcscCard()
        card.process = process
        return card

    def unplug_card(card):
        card.close()
        unplug(card.process)

    drive_a_factory_tag(state, tmp_path, plug, unplug_card)


def test_a_provision_that_fails_says_what_it_changed(pcscd, tmp_path):
    state = tmp_path / "tag.state"
    _, public_key = tag_info(state)
    tag = plug_in(state, pcscd)
    # File 2's settings are now changed with key 1 only: provision, with key
    # 0, writes the NDEF file and is then refused its settings.
    card = PcscCard()
    reader = Reader(card)
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    assert reader.secure(0x5F, b"\x02", bytes.fromhex("00E1EE")) == (b"", "9100")
    card.close()
    done = sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, "--public-key",
                      public_key, check=False)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == (
        "sdm-vector: setting file 2 (ChangeFileSettings): the tag answered 91AE to 905F000019... "
        "(authentication error: a wrong key, or a key right the session does not satisfy: the "
        "file's access rights name another key than the one authenticated; authenticate with the "
        "key they name); the tag was left with the NDEF file written\n")
    # With --json the refusal is also on standard output: its status word
    # and what it means.
    done = sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, "--public-key",
                      public_key, "--json", check=False)
    assert done.returncode == 2
    failure = json.loads(done.stdout)
    assert failure["status"] == "91AE" and failure["meaning"].startswith("authentication error")
    assert failure["error"].startswith("setting file 2 (ChangeFileSettings)")
    # With another key 0 than the factory's, nothing is changed.
    done = sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, "--auth-key",
                      "11" * 16, "--any-tag", check=False)
    assert done.returncode == 2
    assert done.stderr.endswith("nothing was changed\n") and "11" * 16 not in done.stderr
    unplug(tag)


def test_a_tap_of_a_factory_tag_says_it_holds_no_url_yet(pcscd, tmp_path):
    state = tmp_path / "tag.state"
    sdm_vector("tag", "--state", str(state), "--info")
    tag = plug_in(state, pcscd)
    # Just after a tag is plugged in, pcscd may still be powering it up.
    done = []
    assert wait_until(lambda: done.append(sdm_vector("tap", "--reader", READER, check=False))
                      or "NDEF" in done[-1].stderr), done[-1].stderr
    assert done[-1].returncode == 2 and done[-1].stdout == ""
    assert done[-1].stderr == (
        "sdm-vector: the NDEF file: the tag holds no URL yet (NLEN 0): provision it first\n")
    unplug(tag)


def test_a_phone_reads_the_tag_through_pcscd_one_read_a_tap(pcscd, tmp_path):
    """The NFC Forum Type 4 read of test_tag (NLEN with Le 02, the body in
    chunks) through pcscd and vpcd: one read a tap, counter 1, 2, 3."""
    from test_tag import configured, type4_read, verified
    state = tmp_path / "tag.state"
    tag = plug_in(state, pcscd)
    card = PcscCard()
    reader = Reader(card)
    config = configured()
    ndef = bytes.fromhex(config["ndef"])
    reader.select()
    assert card.send(bytes.fromhex("00A4000C02E104"))[1] == "9000"
    assert card.send(bytes([0x00, 0xD6, 0, 0, len(ndef)]) + ndef)[1] == "9000"
    assert reader.authenticate(0, ZERO) == "9100"
    assert reader.secure(0x5F, b"\x02", bytes.fromhex(config["file_settings"])) == (b"", "9100")
    reader.leave_session()
    for counter in (1, 2, 3):
        answer = verified(type4_read(card, 0x3B))
        assert answer["valid"] and answer["counter"] == counter, answer
    card.close()
    unplug(tag)


def an10922(master, m):
    """AN10922's AES-128 diversification, transcribed: CMAC's subkeys K1 and
    K2 of the master, D = 01 || M padded to 32 bytes (80 00 ..) with its last
    block XORed with K2 when padded, K1 when not, and the last block of its
    CBC encryption under the master."""
    def doubled(block):
        value = int.from_bytes(block, "big") << 1
        if value >> 128:
            value = (value ^ 0x87) & ((1 << 128) - 1)
        return value.to_bytes(16, "big")

    k1 = doubled(cbc(master, ZERO, ZERO))
    k2 = doubled(k1)
    d = b"\x01" + m
    padded = len(d) < 32
    d = d + (b"\x80" + bytes(31 - len(d)) if padded else b"")
    last = bytes(a ^ b for a, b in zip(d[16:], k2 if padded else k1))
    return cbc(master, ZERO, d[:16] + last)[16:]


# AN10922's AES-128 example: the transcription gives the published key.
assert an10922(bytes.fromhex("00112233445566778899AABBCCDDEEFF"),
               bytes.fromhex("04782E21801D803042F54E585020416275")) == \
    bytes.fromhex("A8DD63A3B89D54B37CA802473FDA9175")


def tag_key(uid, n):
    """Key n of the tag with this UID as provision --kdf an10922 gives it:
    the master diversified with M = UID || n, but key 1, the meta read key
    every tag shares, with n alone."""
    return an10922(bytes.fromhex(MASTER), (b"" if n == 1 else bytes.fromhex(uid)) + bytes([n]))


def sdm_backend_key(uid, n):
    """sdm-backend's scheme as its README gives it: key 1 is
    HMAC-SHA256(M, "PICCDataKey")[0..15]; key n of a UID the AES-CMAC, under
    HMAC-SHA256(M, "SlotMasterKey" || n)[0..15], of 01 ||
    HMAC-SHA256(HMAC-SHA256(M, "DivBaseKey"), UID)[0..15]."""
    master = bytes.fromhex(MASTER)

    def mac(key, message):
        return hmac.new(key, message, hashlib.sha256).digest()

    if n == 1:
        return mac(master, b"PICCDataKey")[:16]
    base = mac(master, b"DivBaseKey")
    return aes_cmac(mac(master, b"SlotMasterKey" + bytes([n]))[:16],
                    b"\x01" + mac(base, bytes.fromhex(uid))[:16])


def sdm_backend_legacy_key(uid, n):
    """sdm-backend's legacy scheme: PBKDF2-HMAC-SHA512 of the master, 5,000
    rounds, 16 bytes, salt "key" || UID || n, or "key_no_uid" || n for key
    1, which every tag shares."""
    salt = b"key_no_uid" + bytes([n]) if n == 1 else b"key" + bytes.fromhex(uid) + bytes([n])
    return hashlib.pbkdf2_hmac("sha512", bytes.fromhex(MASTER), salt, 5000, 16)


SCHEME_KEYS = {"an10922": tag_key, "sdm-backend": sdm_backend_key,
               "sdm-backend-legacy": sdm_backend_legacy_key}


# Each scheme provision offers gives taps that a back-end checks from the
# scheme and the master alone: the tag holds the keys each scheme's
# transcription gives, its settings name key 1 for the card data and key 2
# for the MAC, and verify and serve accept its taps given nothing else.
@pytest.mark.parametrize("kdf", sorted(SCHEME_KEYS))
def test_each_scheme_provisions_taps_verified_from_the_master_alone(pcscd, tmp_path,
                                                                    start_server, kdf):
    state = tmp_path / "tag.state"
    uid, public_key = tag_info(state)
    tag = plug_in(state, pcscd)
    provision = ("provision", "--reader", READER, "--template", TEMPLATE, "--kdf", kdf,
                 "--master-key", MASTER, "--change-keys", "--public-key", public_key)
    # A file read key the scheme does not derive: refused, the tag untouched.
    refused = sdm_vector(*provision, "--file-key-no", "3", check=False)
    assert refused.returncode == 2 and refused.stderr.startswith("sdm-vector: --file-key-no: ")
    untouched = sdm_vector("tap", "--reader", READER, check=False)
    assert untouched.returncode == 2 and "holds no URL yet" in untouched.stderr, untouched.stderr

    done = sdm_vector(*provision, "--json", check=False)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["uid"] == uid and report["tap_counter"] == 1
    # SDMAccessRights: RFU F, counter key 1, meta read key 1, file read key 2.
    assert report["file_settings"][8:12] == "F112", report["file_settings"]
    keys = [SCHEME_KEYS[kdf](uid, n) for n in range(5)]
    card = PcscCard()
    reader = Reader(card)
    assert all(holds(reader, n, keys[n]) for n in range(5))
    assert not holds(reader, 0, ZERO)
    card.close()

    backend = ("--kdf", kdf, "--master-key", MASTER)
    for counter in (2, 3):
        url = tap()
        assert independently_verified(url, keys[1], keys[2])
        answer = json.loads(sdm_vector("verify", "--url", url, "--json", *backend).stdout)
        assert answer["valid"] and answer["counter"] == counter, answer
    server = start_server(*backend)
    target = urllib.parse.urlsplit(tap())
    status, _, body = server.get(target.path + "?" + target.query)
    assert status == 200, body
    unplug(tag)


def change_key(reader, n, new, old=ZERO):
    """ChangeKey of a key other than the session's: (new xor old) || version
    1 || JAMCRC32 of the new key."""
    data = bytes(a ^ b for a, b in zip(new, old)) + b"\x01" + \
        crc32_jam(new).to_bytes(4, "little")
    assert reader.secure(0xC4, bytes([n]), data) == (b"", "9100")


def holds(reader, n, key):
    reader.select()
    return reader.authenticate(n, key) == "9100"


def provision_an10922(*extra):
    return sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, "--kdf",
                      "an10922", "--master-key", MASTER, "--change-keys", "--json", *extra,
                      check=False)


def assert_provisioned(uid, counter):
    """Each key the KDF's, the factory key 0 refused, and taps that verify
    under the KDF's keys, counter by counter after the one given."""
    card = PcscCard()
    reader = Reader(card)
    assert all(holds(reader, n, tag_key(uid, n)) for n in range(5))
    assert not holds(reader, 0, ZERO)
    card.close()
    # The scheme's meta read key is key 1, its file read key key 2.
    for counter in (counter + 1, counter + 2):
        url = tap()
        assert independently_verified(url, tag_key(uid, 1), tag_key(uid, 2))
        plain = cbc(tag_key(uid, 1), ZERO, bytes.fromhex(url.split("p=")[1][:32]), False)
        assert int.from_bytes(plain[8:11], "little") == counter


# A tag cut off part way through its keys: keys 1 to 4 change first, key 0
# last. Provision finds which it holds and changes only the others.
@pytest.mark.parametrize("changed_before, changed_now", [
    ((), [1, 2, 3, 4, 0]),
    ((1,), [2, 3, 4, 0]),
    ((1, 2), [3, 4, 0]),
    ((1, 2, 3, 4), [0]),
    ((1, 2, 3, 4, 0), []),
])
def test_a_half_provisioned_tag_is_completed(pcscd, tmp_path, changed_before, changed_now):
    state = tmp_path / "tag.state"
    uid, public_key = tag_info(state)
    tag = Tag(state)
    reader = Reader(tag)
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    for n in changed_before:
        if n:
            change_key(reader, n, tag_key(uid, n))
        else:
            command = reader.session
            padded = tag_key(uid, 0) + b"\x01" + b"\x80" + bytes(14)
            data = cbc(command["enc"], reader._iv(b"\xA5\x5A", command["counter"]), padded)
            mac = reader._mac(b"\xC4" + command["counter"].to_bytes(2, "little") +
                              command["ti"] + b"\x00" + data)
            assert reader.native(0xC4, b"\x00" + data + mac) == (b"", "9100")
    tag.close()

    tag = plug_in(state, pcscd)
    done = provision_an10922("--public-key", public_key)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["keys_changed"] == changed_now and report["tap_counter"] == 1
    assert report["key_versions"] == ([1] * 5 if changed_now else None)
    assert_provisioned(uid, report["tap_counter"])
    unplug(tag)


def recv_all(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class LyingCard:
    """A card on vpcd that hands each APDU to a software tag (over --stdio)
    and its answer back, but answers those that lie(apdu) answers itself."""

    ATR = bytes.fromhex("3B8180018080")

    def __init__(self, state, port, lie):
        self.tag = Tag(state)
        self.lie = lie
        # vpcd takes up a connection once it has closed the last card's.
        while True:
            self.sock = socket.create_connection(("127.0.0.1", port))
            if select.select([self.sock], [], [], 1.0)[0]:
                break
            self.sock.close()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        assert wait_until(card_present), "the lying card never showed on the reader"

    def serve(self):
        try:
            self.answer_all()
        except OSError:
            pass  # the test closed the connection

    def answer_all(self):
        while True:
            head = recv_all(self.sock, 2)
            message = head and recv_all(self.sock, int.from_bytes(head, "big"))
            if not message:
                return
            if len(message) == 1:
                if message[0] == 4:
                    self.sock.sendall(len(self.ATR).to_bytes(2, "big") + self.ATR)
                continue
            answer = self.lie(message)
            if answer is None:
                data, status = self.tag.send(message)
                answer = data + bytes.fromhex(status)
            self.sock.sendall(len(answer).to_bytes(2, "big") + answer)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join(timeout=10)
        self.sock.close()
        self.tag.close()
        assert wait_until(lambda: not card_present())


def change_key_0(answer):
    return lambda apdu: answer if apdu[:2] == b"\x90\xC4" and apdu[5] == 0 else None


# Key 0 is changed last; a card that refuses it, or says it took it and did
# not, is left with keys 1 to 4 changed, and provision says so truly.
@pytest.mark.parametrize("answer, error", [
    (b"\x91\x00",
     "checking the keys: the tag refuses the KDF's key 0 (91AE), though it answered 9100 to "
     "ChangeKey 0, and still takes its old key 0; keys 1 to 4 are the KDF's; the tag was left "
     "with the NDEF file written, file 2's settings set, keys 1 to 4 changed"),
    (b"\x91\x9D",
     "changing key 0 (ChangeKey): the tag answered 919D to 90C4000029... (permission denied: "
     "the access rights refuse this command in this session, or there is no session; "
     "authenticate with the key they name); the tag was left with the NDEF file written, "
     "file 2's settings set, keys 1 to 4 changed"),
])
def test_a_refused_key_0_is_reported_as_the_tag_holds_it(pcscd, tmp_path, answer, error):
    state = tmp_path / "tag.state"
    uid, public_key = tag_info(state)
    card = LyingCard(state, pcscd, change_key_0(answer))
    done = provision_an10922("--public-key", public_key)
    card.close()
    assert (done.returncode, done.stderr) == (2, "sdm-vector: " + error + "\n")
    # A refusal by status word is also --json's answer; a key the tag did
    # not take though it said so is no status word of the tag's.
    refused = json.loads(done.stdout) if done.stdout else None
    meaning = ("permission denied: the access rights refuse this command in this session, or "
               "there is no session; authenticate with the key they name")
    assert refused == (None if answer == b"\x91\x00" else
                       {"error": error, "status": "919D", "meaning": meaning})
    # The tag kept its factory key 0; provision finishes it from there.
    tag = plug_in(state, pcscd)
    done = provision_an10922("--public-key", public_key)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["keys_changed"] == [0] and report["already_configured"]
    assert_provisioned(uid, report["tap_counter"])
    unplug(tag)


# A card whose signature does not verify under the key it must is refused
# before anything is sent to it; --any-tag takes it as it is.
@pytest.mark.parametrize("given, error", [
    ((), "checking the originality signature (Read_Sig): it does not verify under NXP's key, "
         "so this is no NTAG 424 DNA of NXP's (a tag of software names its key with tag "
         "--info: give it with --public-key, or --any-tag); nothing was changed"),
    (("--public-key", "other"),
     "checking the originality signature (Read_Sig): it does not verify under --public-key; "
     "nothing was changed"),
    (("--any-tag",), None),
    (("--public-key", "own"), None),
])
def test_a_tag_not_under_the_originality_key_gets_no_key(pcscd, tmp_path, given, error):
    state = tmp_path / "tag.state"
    uid, public_key = tag_info(state)
    _, other_key = tag_info(tmp_path / "other.state")
    keys = {"own": public_key, "other": other_key}
    given = [keys.get(word, word) for word in given]
    before = state.read_bytes()
    tag = plug_in(state, pcscd)
    done = provision_an10922(*given)
    if error is None:
        assert done.returncode == 0, done.stderr
        assert_provisioned(uid, json.loads(done.stdout)["tap_counter"])
        unplug(tag)
        return
    assert (done.returncode, done.stdout, done.stderr) == (2, "", "sdm-vector: " + error + "\n")
    unplug(tag)
    # Nothing on the tag changed: its keys, settings and files are as they were.
    assert state.read_bytes() == before


def get_version(card):
    """GetVersion's three parts through pyscard, decoded as the data sheet lays
    them out: 7 bytes of hardware, 7 of software (vendor, type, subtype, major,
    minor, storage size, protocol), then UID, batch (4 bytes and a nibble),
    FabKey/week and year (BCD)."""
    parts = []
    for ins in (0x60, 0xAF, 0xAF):
        data, status = card.send([0x90, ins, 0, 0, 0])
        assert status == ("9100" if len(parts) == 2 else "91AF")
        parts.append(data)
    hardware, software, production = parts

    def part(p):
        return {"vendor": p[0], "type": p[1], "subtype": p[2], "major_version": p[3],
                "minor_version": p[4], "storage_size": 2 ** (p[5] >> 1),
                "storage_size_exact": p[5] & 1 == 0, "protocol": p[6], "hex": p.hex().upper()}

    def bcd(byte):
        return (byte >> 4) * 10 + (byte & 15)

    return {"hardware": part(hardware), "software": part(software),
            "batch": production[7:12].hex().upper()[:9],
            "production_week": bcd(production[12] & 0x7F),
            "production_year": 2000 + bcd(production[13]), "hex": production.hex().upper()}


def inspected(*args, check=True):
    # Just after a tag is plugged in, pcscd may still be powering it up.
    done = []
    assert wait_until(lambda: done.append(sdm_vector("inspect", "--reader", READER, "--json",
                                                     *args, check=False))
                      or "SCard" not in done[-1].stderr), done[-1].stderr
    if check:
        assert done[-1].returncode == 0, done[-1].stderr
    return done[-1]


def test_inspect_tells_what_the_tag_is(pcscd, tmp_path):
    from test_tag import openssl_verifies
    state = tmp_path / "tag.state"
    info = json.loads(sdm_vector("tag", "--state", str(state), "--info", "--json").stdout)
    uid, public_key = info["uid"], info["originality_public_key"]
    tag = plug_in(state, pcscd)

    # A factory tag: no URL, no SDM, its signature not NXP's (a software tag).
    factory = inspected(check=False)
    assert factory.returncode == 1, factory.stderr  # not genuine under NXP's key
    report = json.loads(factory.stdout)
    assert report["uid"] == uid and report["url"] is None and report["sdm_counter"] is None
    assert report["originality"]["key"] == "nxp" and report["originality"]["verified"] is False
    assert [f["number"] for f in report["files"]] == [1, 2, 3]
    # File 2 as it leaves the factory: reads and writes free, changes with key 0.
    assert report["files"][1]["file_settings"] == "00E0EE" and report["files"][1]["size"] == 256

    done = sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, "--kdf",
                      "sdm-backend", "--master-key", MASTER, "--change-keys", "--public-key",
                      public_key, "--json")
    wanted = json.loads(sdm_vector("configure", "--template", TEMPLATE, "--meta-key-no", "1",
                                   "--file-key-no", "2", "--json").stdout)

    report = json.loads(inspected("--public-key", public_key).stdout)
    card = PcscCard()
    assert report["version"] == {**get_version(card), "hardware": {
        **get_version(card)["hardware"], "vendor_name": "NXP", "type_name": "NTAG"},
        "software": {**get_version(card)["software"], "vendor_name": "NXP",
                     "type_name": "NTAG"}}
    card.close()
    assert report["uid"] == uid and report["version"]["hex"][:14] == uid
    signature = bytes.fromhex(report["originality"]["signature"])
    assert openssl_verifies(public_key, bytes.fromhex(uid), signature, tmp_path)
    assert report["originality"] == {"signature": signature.hex().upper(), "verified": True,
                                     "key": "given"}
    file2 = report["files"][1]
    assert file2["file_settings"] == wanted["file_settings"] and file2["valid"]
    assert file2["broken"] == [] and file2["size"] == 256
    assert report["template"] == TEMPLATE
    # The tap provision checked was counter 1; inspect's read is the second.
    read = verified(report["url"], "--kdf", "sdm-backend", "--master-key", MASTER)
    assert read["valid"] and read["counter"] == 2
    # Its retrieval needs key 1 (SDMAccessRights' low nibble of its first
    # byte, after FileOption, AccessRights and SDMOptions): not given.
    assert int(wanted["file_settings"][8:10], 16) & 0x0F == 1 and report["sdm_counter"] is None
    assert report["key_versions"] == [1] * 5  # as provision's ChangeKey set them
    assert report["card_uid"] is None and report["tap"] is None

    # With the scheme's keys: a session, GetCardUID, and the tap checked.
    keyed = json.loads(inspected("--kdf", "sdm-backend", "--master-key", MASTER,
                                 "--public-key", public_key).stdout)
    assert keyed["card_uid"] == uid and keyed["sdm_counter"] == 3
    assert keyed["key_versions"] == [1] * 5
    assert keyed["tap"] == {"checked": True, "valid": True, "counter": 3, "reason": ""}
    shown = json.dumps(keyed).upper()
    for key in [MASTER] + [derived(n, uid) for n in range(5)]:
        assert key not in shown

    # A wrong key 0: the status word, named, in the message and the JSON.
    wrong = inspected("--auth-key", "11" * 16, check=False)
    assert wrong.returncode == 2 and "11" * 16 not in wrong.stdout + wrong.stderr
    failure = json.loads(wrong.stdout)
    assert failure["status"] == "91AE" and failure["meaning"].startswith("authentication error")
    assert wrong.stderr.startswith("sdm-vector: authenticating with key 0: the tag answered 91AE")
    assert "another key" in wrong.stderr
    unplug(tag)


def test_provision_switches_a_tag_to_lrp_only_when_told_it_is_irreversible(pcscd, tmp_path):
    state = tmp_path / "tag.state"
    sdm_vector("tag", "--state", str(state), "--info")
    # Refused before the card is touched: no tag is even on the reader, so
    # anything sent would have failed otherwise.
    refused = sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, "--mode", "lrp",
                         check=False)
    assert refused.returncode == 2 and refused.stdout == ""
    assert refused.stderr == (
        "sdm-vector: --mode lrp: needs --irreversible, which lets provision switch a tag in AES "
        "mode to LRP mode for good (a tag in LRP mode is left as it is); nothing was sent\n")
    tag = plug_in(state, pcscd)
    # A software tag's signature does not verify under NXP's key: refused
    # before the switch, which cannot be undone, so the tag stays in AES mode.
    done = []
    assert wait_until(lambda: done.append(sdm_vector(
        "provision", "--reader", READER, "--template", TEMPLATE, "--mode", "lrp",
        "--irreversible", check=False)) or "Read_Sig" in done[-1].stderr), done[-1].stderr
    assert done[-1].returncode == 2 and "it does not verify under NXP's key" in done[-1].stderr
    assert done[-1].stderr.rstrip().endswith("the tag is still in AES mode"), done[-1].stderr
    unplug(tag)
    info = json.loads(sdm_vector("tag", "--state", str(state), "--info", "--json").stdout)
    assert info["mode"] == "aes"
    tag = plug_in(state, pcscd)
    done = []
    assert wait_until(lambda: done.append(sdm_vector(
        "provision", "--reader", READER, "--template", TEMPLATE, "--mode", "lrp",
        "--irreversible", "--any-tag", "--json", check=False)) or done[-1].returncode == 0), \
        done[-1].stderr
    assert json.loads(done[-1].stdout)["tap_counter"] == 1
    keys = ("--meta-key", ZERO.hex(), "--file-key", ZERO.hex())
    for counter in (2, 3):
        url = tap()
        assert len(urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["p"][0]) == 48
        answer = verified(url, "--mode", "lrp", *keys)
        assert answer["valid"] and answer["counter"] == counter, answer
    # Provisioned again, the tag in LRP mode is left as it is.
    again = json.loads(sdm_vector("provision", "--reader", READER, "--template", TEMPLATE,
                                  "--mode", "lrp", "--irreversible", "--any-tag",
                                  "--json").stdout)
    assert again["already_configured"]
    unplug(tag)
    info = json.loads(sdm_vector("tag", "--state", str(state), "--info", "--json").stdout)
    assert info["mode"] == "lrp"


def test_inspect_derives_each_schemes_keys_as_provision_wrote_them(pcscd, tmp_path):
    """A tag provisioned under AN10922, whose key 1 is the master diversified
    with its number alone: inspect with the scheme and the master
    authenticates, reads the UID and checks the tap."""
    state = tmp_path / "tag.state"
    uid, public_key = tag_info(state)
    tag = plug_in(state, pcscd)
    done = []
    assert wait_until(lambda: done.append(provision_an10922("--public-key", public_key))
                      or done[-1].returncode == 0), done[-1].stderr
    keyed = json.loads(inspected("--kdf", "an10922", "--master-key", MASTER,
                                 "--public-key", public_key).stdout)
    assert keyed["card_uid"] == uid and keyed["key_versions"] == [1] * 5
    assert keyed["tap"]["checked"] and keyed["tap"]["valid"], keyed["tap"]
    assert MASTER not in json.dumps(keyed).upper()
    unplug(tag)
