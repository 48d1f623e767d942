"""End to end through PC/SC: a pcscd of the test's own with vsmartcard's
virtual reader, the software tag plugged into it, a reader written apart
from the project speaking PC/SC to it (pyscard), sdm-vector provision
turning the factory tag into one with the sdm-backend scheme's keys, taps
verified counter by counter across a restart of the tag, and a replay
refused by serve. Skipped, saying why, where pcscd, vpcd or pyscard is
missing, or where PC/SC's socket folder cannot be the test's own (ctest runs
it in a mount namespace of its own, tests/serve/private_pcscd.sh)."""

import json
import subprocess
import urllib.parse

import pytest

from conftest import SDM_VECTOR, card_present as present_on, sdm_vector, wait_until
from test_tag import ZERO, Reader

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

    def __init__(self):
        from smartcard import scard
        self.scard = scard
        result, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        assert result == scard.SCARD_S_SUCCESS, scard.SCardGetErrorMessage(result)
        result, self.card, self.protocol = scard.SCardConnect(
            self.context, READER, scard.SCARD_SHARE_SHARED,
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
    uid = json.loads(sdm_vector("tag", "--state", str(state), "--info", "--json").stdout)["uid"]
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
                      "sdm-backend", "--master-key", MASTER, "--change-keys", "--json")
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
                                  "--change-keys", "--json").stdout)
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
    sdm_vector("tag", "--state", str(state), "--info")
    tag = plug_in(state, pcscd)
    # File 2's settings are now changed with key 1 only: provision, with key
    # 0, writes the NDEF file and is then refused its settings.
    card = PcscCard()
    reader = Reader(card)
    reader.select()
    assert reader.authenticate(0, ZERO) == "9100"
    assert reader.secure(0x5F, b"\x02", bytes.fromhex("00E1EE")) == (b"", "9100")
    card.close()
    done = sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, check=False)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == (
        "sdm-vector: setting file 2 (ChangeFileSettings): the tag answered 919D to 905F000019... "
        "(permission denied: the access rights refuse this command in this session, or there is "
        "no session; authenticate with the key they name); the tag was left with the NDEF file "
        "written\n")
    # With another key 0 than the factory's, nothing is changed.
    done = sdm_vector("provision", "--reader", READER, "--template", TEMPLATE, "--auth-key",
                      "11" * 16, check=False)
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
                      "sdm-backend", "--master-key", MASTER, "--change-keys", "--json")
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
    assert report["key_versions"] == [None] * 5  # the software tag has no GetKeyVersion
    assert report["card_uid"] is None and report["tap"] is None

    # With the scheme's keys: a session, GetCardUID, and the tap checked.
    keyed = json.loads(inspected("--kdf", "sdm-backend", "--master-key", MASTER,
                                 "--public-key", public_key).stdout)
    assert keyed["card_uid"] == uid and keyed["sdm_counter"] == 3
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
