"""sdm_check against published reads and values, as a Python back-end uses
it: one Keys, verify and verify_many, explain, make, derive, decode,
threads."""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import threading

import pytest

import sdm_check

ZERO = "00" * 16
NXP = "https://t.example/?p=EF963FF7828658A599F3041510671E88&c=94EED9EE65337086"
# AN12196, encrypted file data "xxxxxxxxxxxxxxxx", all keys zero.
AN12196 = ("https://choose.url.com/ntag424?picc_data=FDE4AFA99B5C820A2C1BB0F1C792D0EB"
           "&enc=94592FDE69FA06E8E3B6CA686A22842B&cmac=C48B89C17A233B2C")
# NXP's LRP-mode read (AN12304), all keys zero.
LRP = ("https://t.example/?picc_data=1FCBE61B3E4CAD980CBFDD333E7A4AC4A579569BAFD22C5F"
       "&cmac=4231608BA7B02BA9")
# A published TagTamper read, status "CC" at offset 0 of its file data.
TAMPER = ("https://t.example/?picc_data=FDD387BF32A33A7C40CF259675B3A1E2"
          "&enc=EA050C282D8E9043E28F7A171464D697&cmac=758110182134ECE9")


@pytest.fixture(scope="module")
def keys():
    with sdm_check.Keys(ZERO, ZERO) as zero_keys:
        yield zero_keys


@pytest.mark.parametrize(
    "url, mode, uid, counter, file_data",
    [
        (NXP, "aes", "04de5f1eacc040", 61, None),
        (AN12196, "aes", "04958caa5c5e80", 1, "78" * 16),
        (LRP, "lrp", "04940e2a2f7080", 3, None),
    ],
)
def test_published_reads_are_valid(keys, url, mode, uid, counter, file_data):
    read = keys.verify(url)
    assert read.valid and read.reason is None
    assert (read.mode, read.picc_tag, read.uid, read.counter) == (mode, "c7", uid, counter)
    assert read.file_data == file_data
    assert read.file_data_authenticated == (None if file_data is None else True)


def test_nothing_of_a_read_whose_mac_fails_is_authenticated(keys):
    read = keys.verify(AN12196[:-1] + "D")
    assert not read.valid and read.reason == "mac"
    assert (read.file_data, read.file_data_authenticated) == ("78" * 16, False)
    with sdm_check.Keys(bytes(16), bytes(16), tt_offset=0) as tamper_keys:
        read = tamper_keys.verify(TAMPER[:-1] + "A")
    assert (read.tamper, read.tamper_authenticated, read.file_data_authenticated) == (
        "CC", False, False)


def test_tamper_status_and_keys_as_bytes():
    with sdm_check.Keys(bytes(16), bytes(16), tt_offset=0) as tamper_keys:
        read = tamper_keys.verify(TAMPER)
    assert read.valid
    assert (read.tamper, read.tamper_meaning, read.tamper_authenticated) == (
        "CC", "loop closed, never opened", True)


def test_a_changed_mac_or_key_is_not_valid(keys):
    changed = keys.verify(NXP[:-1] + "7")
    assert not changed.valid and changed.reason == "mac"
    assert changed.uid == "04de5f1eacc040"
    with sdm_check.Keys("11" * 16, ZERO) as wrong_meta:
        read = wrong_meta.verify(NXP)
    assert (read.valid, read.reason, read.uid, read.counter) == (False, "picc_tag", None, None)


def test_verify_many_is_verify_of_each_line(keys):
    lines = [NXP, "", AN12196, "https://t.example/?p=EF963FF7", NXP[:-1] + "7"]
    reads = keys.verify_many(lines)
    assert [read.line for read in reads] == [1, 3, 4, 5]
    assert [read.valid for read in reads] == [True, True, False, False]
    assert reads[2].reason == "input" and "16 bytes" in reads[2].error
    for read, url in zip([reads[0], reads[1], reads[3]], [NXP, AN12196, NXP[:-1] + "7"]):
        single = keys.verify(url)
        assert (read.valid, read.uid, read.counter, read.file_data) == (
            single.valid, single.uid, single.counter, single.file_data)


def test_explain_gives_the_steps_and_a_diagnosis():
    with sdm_check.Keys(ZERO, "11" * 16) as wrong_file_key:
        explained = wrong_file_key.explain(NXP)
    assert explained["valid"] is False
    assert explained["steps"]["sv2"] == "3cc300010080" + "04de5f1eacc040" + "3d0000"
    assert "factory_key" in [found["code"] for found in explained["diagnosis"]]


def test_make_then_verify_under_a_template():
    template = "https://tags.example/t?p={picc}&e={enc}&c={mac}"
    made = sdm_check.make("04A1B2C3D4E5F6", 41, meta_key=ZERO, file_key=ZERO, template=template,
                          file_data="31" * 16)
    with sdm_check.Keys(ZERO, ZERO, template=template) as keys:
        read = keys.verify(made["url"])
    assert (read.valid, read.uid, read.counter, read.file_data) == (
        True, "04a1b2c3d4e5f6", 41, "31" * 16)


@pytest.mark.parametrize(
    "arguments, key",
    [
        # AN10922's examples, AES-128 and AES-192.
        (dict(key="00112233445566778899AABBCCDDEEFF", uid="04782E21801D80",
              suffix="3042F54E585020416275"), "A8DD63A3B89D54B37CA802473FDA9175"),
        (dict(key="00112233445566778899AABBCCDDEEFF0102030405060708", uid="04782E21801D80",
              suffix="3042F54E585020416275"), "CE39C8E1CD82D9A7BEDBE9D74AF59B23176755EE7586E12C"),
        # master_key, as every other call names it; key is its older spelling.
        (dict(master_key="00112233445566778899AABBCCDDEEFF", uid="04782E21801D80",
              suffix="3042F54E585020416275"), "A8DD63A3B89D54B37CA802473FDA9175"),
        # The sdm-backend scheme's key 1, the meta read key every tag shares:
        # the UID does not enter it (HMAC-SHA256(master, "PICCDataKey")).
        (dict(key="C9EB67DF090AFF47C3B19A2516680B9D", uid="010203040506AB", kdf="sdm-backend",
              key_no=1), "A13086F194D7BDFD108DD11716EA2BDF"),
    ],
)
def test_derive_gives_published_keys(arguments, key):
    assert sdm_check.derive(**arguments) == key


@pytest.mark.parametrize(
    "make_keys, message",
    [
        (lambda: sdm_check.Keys(ZERO, "00" * 15),
         "file_key: invalid AES key size 15 bytes, expected 16, 24 or 32"),
        (lambda: sdm_check.Keys(ZERO, ZERO, mode="des"), "mode: expected aes or lrp"),
        (lambda: sdm_check.Keys(ZERO, ZERO, template="https://x/?{uuid}"),
         "template: unknown placeholder \"{uuid}\" at character 11; the placeholders are {picc} "
         "{uid} {ctr} {enc} {tt} {mac} {mac_start}"),
    ],
)
def test_bad_input_raises_error_with_the_library_message(make_keys, message):
    with pytest.raises(sdm_check.Error) as raised:
        make_keys()
    assert str(raised.value) == message
    assert isinstance(raised.value, ValueError)
    assert "00" * 15 not in str(raised.value)


def test_a_url_that_cannot_be_checked_is_a_read_of_reason_input(keys):
    url = "https://t.example/?p=EF963FF7828658A599F3041510671E88"
    read = keys.verify(url)
    assert (read.valid, read.reason, read.uid, read.counter) == (False, "input", None, None)
    assert "no cmac or c parameter" in read.error
    # As verify_many has it, line aside; explain gives its JSON.
    many = keys.verify_many([url])[0]
    assert (many.line, many.error) == (1, read.error)
    assert keys.explain(url) == {"valid": False, "reason": "input", "error": read.error}
    # What fails before any read is checked still raises.
    closed = sdm_check.Keys(ZERO, ZERO)
    closed.close()
    with pytest.raises(sdm_check.Error, match="the keys are closed"):
        closed.verify(url)


def test_one_keys_shared_by_a_thread_pool():
    reads = [sdm_check.make("04A1B2C3D4E5F6", counter, meta_key=ZERO, file_key=ZERO,
                            template="https://t/?p={picc}&c={mac}")["url"]
             for counter in range(400)]
    with sdm_check.Keys(ZERO, ZERO) as keys:
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            checked = list(pool.map(keys.verify, reads * 5))
            batches = list(pool.map(keys.verify_many, [reads[i::8] for i in range(8)]))
    assert all(read.valid for read in checked)
    assert [read.counter for read in checked] == list(range(400)) * 5
    assert sorted(read.counter for batch in batches for read in batch) == list(range(400))


def test_pip_installs_the_module_offline():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory() as target:
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-index",
                        "--target", target, here], check=True)
        version = subprocess.run(
            [sys.executable, "-c", "import sdm_check; print(sdm_check.library_version())"],
            env={**os.environ, "PYTHONPATH": target}, check=True, capture_output=True,
            text=True).stdout.strip()
    assert version == sdm_check.library_version()


def test_verify_many_takes_each_item_as_one_read(keys, tmp_path):
    log = tmp_path / "tags.log"
    log.write_text(NXP + "\n" + AN12196 + "\r\n\n" + NXP[:-1] + "7")
    with open(log) as lines:
        from_file = keys.verify_many(lines)
    assert [(read.line, read.valid) for read in from_file] == [(1, True), (2, True), (4, False)]
    # A log's text is its lines; bytes are taken as text is.
    assert keys.verify_many(log.read_text()) == from_file
    assert keys.verify_many(log.read_bytes()) == from_file
    assert keys.verify_many([NXP.encode(), bytearray(AN12196.encode())]) == keys.verify_many(
        [NXP, AN12196])
    # An item with a line break inside is one read that cannot be checked.
    reads = keys.verify_many([NXP + "\n" + NXP, NXP])
    assert [(read.line, read.valid, read.reason) for read in reads] == [
        (1, False, "input"), (2, True, None)]
    assert reads[0].error == "line 1: a read holds a line break"
    # Items that each end with their line end, one holding a second inside.
    reads = keys.verify_many([NXP + "\n", NXP + "\n" + NXP + "\n", AN12196 + "\n"])
    assert [(read.line, read.valid, read.reason) for read in reads] == [
        (1, True, None), (2, False, "input"), (3, True, None)]
    assert keys.verify_many([]) == []


@pytest.mark.parametrize("call, error", [
    (lambda keys: sdm_check.Keys(meta_key=123, file_key=ZERO), TypeError),
    (lambda keys: sdm_check.Keys(ZERO, ZERO, tt_offset=[0]), TypeError),
    (lambda keys: keys.verify(None), TypeError),
    (lambda keys: keys.verify_many(None), TypeError),
    (lambda keys: keys.verify_many([NXP, 7]), TypeError),
    (lambda keys: sdm_check.derive(ZERO, "04DE5F1EACC040", kdf="sdm-backend", key_no="1"),
     TypeError),
    (lambda keys: sdm_check.derive(ZERO, "04DE5F1EACC040", kdf="sdm-backend",
                                   key_no=2**32 + 1), sdm_check.Error),
    (lambda keys: sdm_check.make(uid=None, counter=1), sdm_check.Error),
])
def test_wrong_types_raise_error_or_type_error(keys, call, error):
    with pytest.raises(error) as raised:
        call(keys)
    assert type(raised.value) is error


def test_verify_many_on_threads_reads_lazily_and_by_column(keys):
    lines = [NXP, "", AN12196, NXP + "\n" + NXP, "https://t.example/?p=EF963FF7", LRP,
             NXP[:-1] + "7"] * 500
    one = keys.verify_many(lines)
    four = keys.verify_many(lines, jobs=4)
    assert len(one) == len(four) == 6 * 500
    assert list(four) == list(one)
    # Each column is what its Reads hold, items with a line break among them.
    for name in ("valid", "reason", "counter", "line", "uid"):
        assert getattr(four, name) == [getattr(read, name) for read in one], name
    assert four[2].error == "line 4: a read holds a line break"
    assert four[-1] == one[len(one) - 1] and four[1:3] == [one[1], one[2]]
    with pytest.raises(IndexError):
        four[len(four)]
    for jobs in (0, 1025, True):
        with pytest.raises((sdm_check.Error, TypeError)):
            keys.verify_many(lines, jobs=jobs)


@pytest.mark.parametrize("call, message", [
    (lambda keys: keys.verify_many([NXP], jobs=0), "jobs: expected a decimal number from 1 to 1024"),
    (lambda keys: keys.verify_many([NXP], jobs=-1), "jobs: expected a decimal number from 1 to 1024"),
    (lambda keys: keys.verify_many([NXP], jobs=1025),
     "jobs: expected a decimal number from 1 to 1024"),
    # Past C's unsigned, not wrapped around to 4 workers.
    (lambda keys: keys.verify_many([NXP], jobs=2**32 + 4),
     "jobs: expected a decimal number from 1 to 1024"),
    (lambda keys: sdm_check.derive(ZERO, "04DE5F1EACC040", kdf="sdm-backend", key_no=256),
     "key_no: expected a decimal number from 0 to 255"),
    (lambda keys: sdm_check.derive(ZERO, "04DE5F1EACC040", kdf="sdm-backend", key_no=-1),
     "key_no: expected a decimal number from 0 to 255"),
    # Past C's int, not wrapped around to key 1.
    (lambda keys: sdm_check.derive(ZERO, "04DE5F1EACC040", kdf="sdm-backend", key_no=2**32 + 1),
     "key_no: expected a decimal number from 0 to 255"),
])
def test_numbers_out_of_range_are_the_library_s_error(keys, call, message):
    with pytest.raises(sdm_check.Error) as raised:
        call(keys)
    assert str(raised.value) == message


# derive names the master master_key, as every other call does; key, its
# older spelling, still works, and a message names the argument given.
@pytest.mark.parametrize("call, message", [
    (lambda: sdm_check.derive(master_key="00", uid="04DE5F1EACC040"),
     "master_key: invalid AN10922 master key size 1 bytes, expected 16, 24 or 32 (AES-128, "
     "AES-192, AES-256)"),
    (lambda: sdm_check.derive(key="00", uid="04DE5F1EACC040"),
     "key: invalid AN10922 master key size 1 bytes, expected 16, 24 or 32 (AES-128, AES-192, "
     "AES-256)"),
    (lambda: sdm_check.derive(uid="04DE5F1EACC040"),
     "master_key: missing; the master key to diversify"),
    (lambda: sdm_check.derive(ZERO, "04DE5F1EACC040", key=ZERO),
     "master_key: and key, its older spelling, both given; give one"),
])
def test_derive_names_the_master_as_it_was_given(call, message):
    with pytest.raises(sdm_check.Error) as raised:
        call()
    assert str(raised.value) == message


def test_verify_many_answers_are_held_to_a_bound(keys):
    assert len(keys.verify_many(["x"] * 100, max_json_size=1 << 20)) == 100
    # A bound past C's size_t is no bound, not one wrapped around to 100 bytes.
    assert len(keys.verify_many(["x"] * 100, max_json_size=2**64 + 100)) == 100
    with pytest.raises(sdm_check.Error, match=r"^lines: the answers to line \d+ and before "
                                              r"exceed 4096 bytes"):
        keys.verify_many(["x"] * 100, max_json_size=4096)


def test_close_waits_for_the_calls_in_flight():
    lines = [NXP] * 20000
    for _ in range(5):
        keys = sdm_check.Keys(ZERO, ZERO)
        outcomes = []

        def check():
            try:
                outcomes.append(all(read.valid for read in keys.verify_many(lines)))
            except sdm_check.Error as error:
                outcomes.append(str(error))

        threads = [threading.Thread(target=check) for _ in range(4)]
        for thread in threads:
            thread.start()
        keys.close()
        for thread in threads:
            thread.join()
        # Each call either ran whole on the keys or came after the close.
        assert set(outcomes) <= {True, "the keys are closed"} and len(outcomes) == 4
        with pytest.raises(sdm_check.Error, match="the keys are closed"):
            keys.verify(NXP)


def test_sdm_backend_legacy_keys_are_pbkdf2_and_check_reads():
    import hashlib
    master = bytes.fromhex("C9EB67DF090AFF47C3B19A2516680B9D")
    uid = bytes.fromhex("04A1B2C3D4E5F6")
    assert sdm_check.derive(master, kdf="sdm-backend-legacy", key_no=1) == hashlib.pbkdf2_hmac(
        "sha512", master, b"key_no_uid" + bytes([1]), 5000, 16).hex().upper()
    assert sdm_check.derive(master, uid=uid.hex(), kdf="sdm-backend-legacy",
                            key_no=2) == hashlib.pbkdf2_hmac(
        "sha512", master, b"key" + uid + bytes([2]), 5000, 16).hex().upper()
    made = sdm_check.make(uid.hex(), 9, kdf="sdm-backend-legacy", master_key=master,
                          template="https://t/?p={picc}&c={mac}")
    with sdm_check.Keys(kdf="sdm-backend-legacy", master_key=master) as keys:
        reads = keys.verify_many([made["url"]] * 3)
    assert [(read.valid, read.uid, read.counter) for read in reads] == [(True, uid.hex(), 9)] * 3


def test_diversify_is_the_an10922_kdf():
    master = "11" * 16
    made = sdm_check.make("04A1B2C3D4E5F6", 9, meta_key=ZERO, file_key=master, kdf="an10922")
    url = "https://t.example/?p=" + made["picc"] + "&c=" + made["mac"]
    with sdm_check.Keys(ZERO, master, diversify=True) as diversified, \
            sdm_check.Keys(ZERO, master) as plain:
        assert diversified.verify(url).valid and not plain.verify(url).valid


def test_make_with_a_count_gives_that_many_reads():
    template = "https://tags.example/t?p={picc}&c={mac}"
    made = sdm_check.make("04A1B2C3D4E5F6", 41, meta_key=ZERO, file_key=ZERO, template=template,
                          count=3)
    assert [read["counter"] for read in made] == [41, 42, 43]
    with sdm_check.Keys(ZERO, ZERO, template=template) as keys:
        assert all(keys.verify(read["url"]).valid for read in made)
    with pytest.raises(sdm_check.Error, match="^count: at most 100000 reads a call$"):
        sdm_check.make("04A1B2C3D4E5F6", 1, meta_key=ZERO, file_key=ZERO, count=100001)


AN12196_TEMPLATE = "https://choose.url.com/ntag424?e={picc}&c={mac}"
AN12196_NDEF = ("0051D1014D550463686F6F73652E75726C2E636F6D2F6E7461673432343F653D" + "30" * 32
                + "26633D" + "30" * 16)
AN12196_SIGNATURE = ("D1940D17CFEDA4BFF80359AB975F9F6514313E8F90C1D3CAAF5941AD744A1CDF9A83F883CA"
                     "FE0FE95D1939B1B7E47113993324473B785D21")


def test_configure_settings_and_originality_of_a_tag():
    configured = sdm_check.configure(AN12196_TEMPLATE)
    assert (configured["ndef"], configured["file_settings"]) == (
        AN12196_NDEF, "4000E0C1F121200000430000430000")
    assert configured["offsets"]["picc_data"] == 0x20 and configured["offsets"]["mac"] == 0x43
    back = sdm_check.settings(configured["file_settings"], ndef=configured["ndef"])
    assert back["valid"] and back["template"] == AN12196_TEMPLATE
    swapped = sdm_check.settings("40E000C1F121200000430000430000")
    assert not swapped["valid"] and "swapped" in swapped["broken"][0]
    assert sdm_check.originality("04518DFAA96180", AN12196_SIGNATURE)
    assert not sdm_check.originality("04518DFAA96181", AN12196_SIGNATURE)
    # A read made from the tag's own settings verifies under them.
    made = sdm_check.make("04DE5F1EACC040", 61, meta_key=ZERO, file_key=ZERO,
                          file_settings=configured["file_settings"], ndef=configured["ndef"])
    keys = sdm_check.Keys(ZERO, ZERO, file_settings=configured["file_settings"],
                          ndef=configured["ndef"])
    assert keys.verify(made["url"]).counter == 61
    for call, message in (
            (lambda: sdm_check.configure("https://t.example/{tt}{picc}{mac}"),
             "template: {tt} is not configured this way"),
            (lambda: sdm_check.originality("04518DFAA961", AN12196_SIGNATURE),
             "uid: 12 hex digits"),
            (lambda: sdm_check.settings("40"), "file_settings: ends before AccessRights")):
        with pytest.raises(sdm_check.Error) as raised:
            call()
        assert str(raised.value).startswith(message)


def an10922_transcribed(master, m):
    """AN10922's AES-128 diversification: CMAC's subkeys K1, K2 of the
    master, D = 01 || M padded to 32 bytes (80 00 ..), its last block XORed
    with K2 when padded, K1 when not, and the last block of D's CBC under the
    master."""
    ciphers = pytest.importorskip("cryptography.hazmat.primitives.ciphers")

    def cbc(data):
        encryptor = ciphers.Cipher(ciphers.algorithms.AES(master),
                                   ciphers.modes.CBC(bytes(16))).encryptor()
        return encryptor.update(data) + encryptor.finalize()

    def doubled(block):
        value = int.from_bytes(block, "big") << 1
        return (value ^ 0x87 if value >> 128 else value).to_bytes(17, "big")[1:]

    k1 = doubled(cbc(bytes(16)))
    k2 = doubled(k1)
    d = b"\x01" + m
    padded = len(d) < 32
    d = d + (b"\x80" + bytes(31 - len(d)) if padded else b"")
    return cbc(d[:16] + bytes(a ^ b for a, b in zip(d[16:], k2 if padded else k1)))[16:]


def test_an10922_master_key_reads_a_tag_as_provision_keys_it():
    # AN10922's own example: the transcription gives the published key.
    assert an10922_transcribed(
        bytes.fromhex("00112233445566778899AABBCCDDEEFF"),
        bytes.fromhex("04782E21801D803042F54E585020416275")).hex().upper() == \
        "A8DD63A3B89D54B37CA802473FDA9175"
    master = bytes.fromhex("C0FFEE00112233445566778899AABBCC")
    uid = "04A1B2C3D4E5F6"
    # Key 1, the meta read key, is the master diversified with 01 alone; key
    # 2, the file read key, with UID || 02.
    meta = an10922_transcribed(master, b"\x01").hex()
    file = an10922_transcribed(master, bytes.fromhex(uid) + b"\x02").hex()
    made = sdm_check.make(uid, 9, meta_key=meta, file_key=file)
    url = "https://t.example/?p=" + made["picc"] + "&c=" + made["mac"]
    with sdm_check.Keys(kdf="an10922", master_key=master.hex()) as keys:
        read = keys.verify(url)
        assert (read.valid, read.uid.upper(), read.counter) == (True, uid, 9)
        # A tag of another master does not verify.
        other = sdm_check.make(uid, 9, meta_key=meta, file_key=ZERO)
        assert not keys.verify("https://t.example/?p=" + other["picc"] + "&c=" +
                               other["mac"]).valid
    with pytest.raises(sdm_check.Error, match="^div_suffix: with kdf an10922 and master_key "):
        sdm_check.Keys(kdf="an10922", master_key=master.hex(), div_suffix="01")


# AN12196's reads without their MAC: NXP's example card data (its decrypted
# card data as published) and the read with file data "xxxxxxxxxxxxxxxx",
# all keys zero.
NXP_PICC = "EF963FF7828658A599F3041510671E88"
AN12196_PICC, AN12196_ENC = "FDE4AFA99B5C820A2C1BB0F1C792D0EB", "94592FDE69FA06E8E3B6CA686A22842B"


@pytest.mark.parametrize("arguments, members", [
    (dict(url="https://t.example/?p=" + NXP_PICC, meta_key=ZERO),
     {"uid": "04de5f1eacc040", "counter": 61, "file_data": None,
      "picc_plain": "c704de5f1eacc0403d0000da5cf60941"}),
    (dict(picc=NXP_PICC, meta_key=bytes(16)),
     {"uid": "04de5f1eacc040", "counter": 61, "picc_plain": "c704de5f1eacc0403d0000da5cf60941"}),
    (dict(picc=AN12196_PICC, enc=AN12196_ENC, meta_key=ZERO, file_key=ZERO),
     {"uid": "04958caa5c5e80", "counter": 1, "file_data": "78" * 16,
      "file_data_authenticated": False}),
])
def test_decode_gives_published_values(arguments, members):
    decoded = sdm_check.decode(**arguments)
    assert decoded["mode"] == "aes" and decoded["picc_tag"] == "c7"
    assert {name: decoded[name] for name in members} == members
    assert "valid" not in decoded


def test_decode_under_a_wrong_key_is_what_aes_gives():
    ciphers = pytest.importorskip("cryptography.hazmat.primitives.ciphers")
    key = bytes(15) + b"\x01"
    decryptor = ciphers.Cipher(ciphers.algorithms.AES(key), ciphers.modes.CBC(bytes(16))).decryptor()
    plain = decryptor.update(bytes.fromhex(NXP_PICC)) + decryptor.finalize()
    assert plain[0] != 0xC7  # not card data: the tag byte says so
    decoded = sdm_check.decode(picc=NXP_PICC, meta_key=key)
    assert decoded["picc_tag"] == "%02x" % plain[0]
    assert decoded["picc_plain"] == plain.hex() and decoded["uid"] is None


@pytest.mark.parametrize("arguments, message", [
    (dict(picc=NXP_PICC), "meta_key: missing; the read has card data, which it decrypts"),
    (dict(url="https://t.example/?p=" + NXP_PICC, picc=NXP_PICC, meta_key=ZERO),
     "picc: the read is given by url; give one or the other"),
    (dict(url="https://t.example/?x=1", meta_key=ZERO),
     "url: the read has neither card data nor file data, so there is nothing to decrypt"),
    (dict(picc=AN12196_PICC, enc=AN12196_ENC, meta_key=ZERO),
     "file_key: missing; the read has file data, encrypted under a session key that derives "
     "from it"),
])
def test_decode_of_a_read_it_cannot_decrypt_raises(arguments, message):
    with pytest.raises(sdm_check.Error) as raised:
        sdm_check.decode(**arguments)
    assert str(raised.value) == message
