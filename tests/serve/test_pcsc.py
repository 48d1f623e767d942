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
        "sdm-vector: setting file 2 (ChangeFileSettings): the tag answered 91AE to 905F000019...; "
        "the tag was left with the NDEF file written\n")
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
    done = []
    assert wait_until(lambda: done.append(sdm_vector(
        "provision", "--reader", READER, "--template", TEMPLATE, "--mode", "lrp",
        "--irreversible", "--json", check=False)) or done[-1].returncode == 0), done[-1].stderr
    assert json.loads(done[-1].stdout)["tap_counter"] == 1
    keys = ("--meta-key", ZERO.hex(), "--file-key", ZERO.hex())
    for counter in (2, 3):
        url = tap()
        assert len(urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["p"][0]) == 48
        answer = verified(url, "--mode", "lrp", *keys)
        assert answer["valid"] and answer["counter"] == counter, answer
    # Provisioned again, the tag in LRP mode is left as it is.
    again = json.loads(sdm_vector("provision", "--reader", READER, "--template", TEMPLATE,
                                  "--mode", "lrp", "--irreversible", "--json").stdout)
    assert again["already_configured"]
    unplug(tag)
    info = json.loads(sdm_vector("tag", "--state", str(state), "--info", "--json").stdout)
    assert info["mode"] == "lrp"
