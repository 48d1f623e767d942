"""sdm-vector serve as its users meet it: a real HTTP client on loopback
against the running command, each answer compared whole."""

import datetime
import http.client
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import threading
import time

import pytest

from conftest import (NXP_MAC, NXP_PICC, NXP_TAP, SDM_VECTOR, ZERO, make_taps, sdm_vector,
                      tap_at_once, wait_until)

NXP_VALID = ('{"valid":true,"reason":null,"mode":"aes","picc_tag":"c7","uid":"04de5f1eacc040",'
             '"counter":61,"tamper":null,"tamper_meaning":null,"tamper_authenticated":null,'
             '"file_data":null,"file_data_authenticated":null,"mac_input":"",'
             '"replay":{"checked":true,"last_counter":null}}')
NXP_REPLAY = NXP_VALID.replace('"valid":true,"reason":null', '"valid":false,"reason":"replay"') \
                      .replace('"last_counter":null', '"last_counter":61')
ZERO_KEYS = ("--meta-key", ZERO, "--file-key", ZERO)
NXP_URL = "https://tags.example/tap?picc_data=" + NXP_PICC + "&cmac=" + NXP_MAC


def test_a_tap_is_accepted_once_then_is_a_replay(start_server, tmp_path):
    server = start_server(*ZERO_KEYS, "--state", str(tmp_path / "state.db"))
    assert server.get(NXP_TAP)[::2] == (200, NXP_VALID)
    assert server.get(NXP_TAP)[::2] == (403, NXP_REPLAY)
    # A higher counter of the same tag is accepted, and its replay names it.
    target = make_taps("04DE5F1EACC040", 62, 1)[0]
    status, _, body = server.get(target)
    assert status == 200 and json.loads(body)["counter"] == 62
    status, _, body = server.get(NXP_TAP)
    assert status == 403 and json.loads(body)["replay"] == {"checked": True, "last_counter": 62}
    status, rest = server.stop()
    assert status == 0, rest
    # What serve accepted is what state show reads, in the file batch uses,
    # named as serve's: no file or line of a log set it.
    state = str(tmp_path / "state.db")
    shown = json.loads(sdm_vector("state", "show", "--state", state).stdout)
    seen = shown.pop("seen")
    assert shown == {"uid": "04de5f1eacc040", "counter": 62, "source": "serve", "file": None,
                     "line": None}
    seen_at = datetime.datetime.strptime(seen, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)
    assert abs(datetime.datetime.now(datetime.timezone.utc) - seen_at).total_seconds() < 60
    # A batch on that state finds the tap's replay, and names serve as what set it.
    replayed = subprocess.run([SDM_VECTOR, "batch", "--quiet", "--state", state, *ZERO_KEYS],
                              input="https://tags.example" + NXP_TAP + "\n", capture_output=True,
                              text=True, timeout=60, check=False)
    assert replayed.returncode == 1, replayed.stderr
    assert json.loads(replayed.stdout)["previous"] == {"source": "serve", "file": None,
                                                       "line": None}


# Each tap's replay member names the counter on record before it: the one
# accepted before a valid tap (none for a tag's first), the one that refuses
# a replay.
@pytest.mark.parametrize("store", ["memory", "sqlite"])
def test_a_tap_names_the_counter_on_record_before_it(start_server, tmp_path, store):
    state = ("--state", str(tmp_path / "state.db")) if store == "sqlite" else ()
    server = start_server(*ZERO_KEYS, *state)
    at_62, at_63 = make_taps("04DE5F1EACC040", 62, 2)
    cases = [
        (NXP_TAP, 200, None),
        (at_62, 200, 61),
        (at_63, 200, 62),
        (NXP_TAP, 403, 63),
        (at_62, 403, 63),
    ]
    for target, status, last in cases:
        answer, _, body = server.get(target)
        assert (answer, json.loads(body)["replay"]) == (
            status, {"checked": True, "last_counter": last}), target
    assert server.stop()[0] == 0


def test_a_state_file_of_version_1_is_read_and_brought_up_to_date(start_server, tmp_path):
    path = str(tmp_path / "old.db")
    with sqlite3.connect(path) as db:
        db.executescript(
            "CREATE TABLE sdm_vector_meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
            "INSERT INTO sdm_vector_meta VALUES('schema_version', 1);"
            "CREATE TABLE counters(uid BLOB PRIMARY KEY, counter INTEGER NOT NULL, file TEXT NOT "
            "NULL, line INTEGER NOT NULL) WITHOUT ROWID;"
            "INSERT INTO counters VALUES(x'04de5f1eacc040', 60, 'tags.log', 3);")
    db.close()
    old_row = ('{"uid":"04de5f1eacc040","counter":60,"source":"batch","file":"tags.log","line":3,'
               '"seen":null}\n')
    assert sdm_vector("state", "show", "--state", path).stdout == old_row
    server = start_server(*ZERO_KEYS, "--state", path)
    assert server.get(NXP_TAP)[0] == 200
    status, rest = server.stop()
    assert status == 0, rest
    row = json.loads(sdm_vector("state", "show", "--state", path).stdout)
    assert row["counter"] == 61 and row["seen"] is not None
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT value FROM sdm_vector_meta").fetchone() == (2,)
    db.close()


def test_replay_state_lasts_across_a_restart(start_server, tmp_path):
    state = str(tmp_path / "state.db")
    first = start_server(*ZERO_KEYS, "--state", state)
    assert first.get(NXP_TAP)[0] == 200
    assert first.stop()[0] == 0
    second = start_server(*ZERO_KEYS, "--state", state)
    assert second.get(NXP_TAP)[::2] == (403, NXP_REPLAY)


def test_without_state_replays_are_caught_in_memory(start_server):
    server = start_server(*ZERO_KEYS)
    assert server.get(NXP_TAP)[0] == 200
    assert server.get(NXP_TAP)[0] == 403
    assert server.get("/healthz")[::2] == (200, '{"status":"ok","state":"memory"}')


def test_tap_by_template_and_as_a_page(start_server):
    template = "https://tags.example/t?p={picc}&c={mac}"
    server = start_server(*ZERO_KEYS, "--template", template)
    target = make_taps("04DE5F1EACC040", 70, 1, template=template)[0]
    assert target.startswith("/t?p=")
    status, headers, body = server.get(target, headers={"Accept": "text/html"})
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert "default-src 'self'" in headers["Content-Security-Policy"]
    assert '<p class="verdict good" id="verdict">Valid tap</p>' in body
    assert '<dd id="uid">04de5f1eacc040</dd>' in body and '<dd id="counter">70</dd>' in body
    status, _, body = server.get(target, headers={"Accept": "text/html"})
    assert status == 403 and "Replayed: this read was seen before" in body
    # Another path is not the taps'; a wrong MAC is a refusal, never a tap.
    assert server.get(NXP_TAP)[0] == 404
    broken = target[:-1] + ("0" if target[-1] != "0" else "1")
    status, _, body = server.get(broken)
    assert status == 403 and json.loads(body)["reason"] == "mac"


def test_several_templates_each_on_its_own_path_share_keys_and_state(start_server):
    layouts = ["https://tags.example/a?p={picc}&c={mac}",
               "https://tags.example/b/{uid}/{ctr}?c={mac}",
               "https://tags.example/e?p={picc}&e={enc}&c={mac}"]
    args = [*ZERO_KEYS]
    for layout in layouts:
        args += ["--template", layout]
    server = start_server(*args)
    assert "(taps at /a, /e, /b/..., " in server.first_line
    encrypted = make_taps("04DE5F1EACC040", 70, 1, template=layouts[0])[0]
    plain = make_taps("04DE5F1EACC041", 5, 1, template=layouts[1])[0]
    with_file = make_taps("04DE5F1EACC042", 9, 1, template=layouts[2],
                          extra=("--file-data", "31" * 16))[0]
    for target, uid, counter, file_data in [(encrypted, "04de5f1eacc040", 70, None),
                                            (plain, "04de5f1eacc041", 5, None),
                                            (with_file, "04de5f1eacc042", 9, "31" * 16)]:
        status, _, body = server.get(target)
        read = json.loads(body)
        assert status == 200 and (read["uid"], read["counter"], read["file_data"]) == (
            uid, counter, file_data), body
    # One replay state: the same tag at the same counter by another layout.
    again = make_taps("04DE5F1EACC040", 70, 1, template=layouts[1])[0]
    status, _, body = server.get(again)
    assert status == 403 and json.loads(body)["reason"] == "replay"
    # A read sent to a path of another layout does not match it.
    status, _, body = server.get("/e" + encrypted[2:])
    assert status == 400


@pytest.mark.parametrize("target, status, error", [
    ("/tap?picc_data=" + NXP_PICC, 400, "url: no cmac or c parameter; the read's MAC is needed"),
    ("/tap?picc_data=ZZ&cmac=" + NXP_MAC, 400, None),
    ("/tap", 400, None),
])
def test_a_tap_that_cannot_be_checked_is_400(start_server, target, status, error):
    server = start_server(*ZERO_KEYS)
    got_status, _, body = server.get(target)
    assert got_status == status
    answer = json.loads(body)
    assert list(answer) == ["valid", "reason", "error"]
    assert (answer["valid"], answer["reason"]) == (False, "input")
    if error:
        assert answer["error"] == error


def cli_json(command, *args):
    done = sdm_vector(command, "--json", *args)
    return done.stdout.rstrip("\n")


def test_each_api_call_answers_as_the_command_does(start_server):
    server = start_server(*ZERO_KEYS)
    broken = NXP_URL[:-1] + "7"
    cases = [
        ("verify", {"url": NXP_URL, "meta_key": ZERO, "file_key": ZERO},
         ("verify", "--url", NXP_URL, *ZERO_KEYS)),
        ("explain", {"url": broken, "meta_key": ZERO, "file_key": "11" * 16},
         ("verify", "--explain", "--url", broken, "--meta-key", ZERO, "--file-key", "11" * 16)),
        ("verify", {"picc": NXP_PICC, "mac": NXP_MAC, "meta_key": ZERO, "file_key": ZERO,
                    "strict": True},
         ("verify", "--picc", NXP_PICC, "--mac", NXP_MAC, *ZERO_KEYS, "--strict")),
        ("decode", {"url": NXP_URL, "meta_key": ZERO},
         ("decode", "--url", NXP_URL, "--meta-key", ZERO)),
        ("make", {"uid": "04DE5F1EACC040", "counter": 9, "meta_key": ZERO, "file_key": ZERO,
                  "padding": "0102030405", "template": "https://t.example/?p={picc}&c={mac}"},
         ("make", "--uid", "04DE5F1EACC040", "--counter", "9", *ZERO_KEYS, "--padding",
          "0102030405", "--template", "https://t.example/?p={picc}&c={mac}")),
        ("derive", {"key": "00112233445566778899AABBCCDDEEFF", "uid": "04782E21801D80",
                    "suffix": "3042F54E585020416275"},
         ("derive", "--key", "00112233445566778899AABBCCDDEEFF", "--uid", "04782E21801D80",
          "--suffix", "3042F54E585020416275")),
    ]
    for name, members, command in cases:
        status, headers, body = server.post("/api/" + name, members)
        assert (status, body) == (200, cli_json(*command)), name
        assert headers["Content-Type"] == "application/json"
        assert headers["Cache-Control"] == "no-store"
    # make with a count: the objects of make --count --json, as an array,
    # and no more than the bound.
    members = {"uid": "04DE5F1EACC040", "counter": 9, "count": 3, "meta_key": ZERO,
               "file_key": ZERO}
    status, _, body = server.post("/api/make", members)
    made = sdm_vector("make", "--uid", "04DE5F1EACC040", "--counter", "9", "--count", "3",
                      *ZERO_KEYS, "--json").stdout.splitlines()
    assert status == 200 and [item["counter"] for item in json.loads(body)] == [9, 10, 11]
    # The card data's padding is random: all but it and its MAC agree.
    def fixed(item):
        return {name: value for name, value in item.items() if name not in ("picc", "mac")}
    assert [fixed(item) for item in json.loads(body)] == [fixed(json.loads(line)) for line in made]
    status, _, body = server.post("/api/make", {**members, "count": 1001})
    assert status == 400 and json.loads(body)["error"] == "count: at most 1000 reads a call"
    # AN10922's published diversified key.
    derived = json.loads(server.post("/api/derive", cases[-1][1])[2])
    assert derived["key"] == "A8DD63A3B89D54B37CA802473FDA9175"
    # The bench touches nothing of the server's own replay state.
    assert server.get(NXP_TAP)[0] == 200


# AN12196's reads as it publishes them: its SDM example (PICCData and a MAC
# in e and c, the NDEF file of its section on personalisation) and its read
# with encrypted file data. Where each value stands is counted by hand.
AN12196_PICC_URL = ("https://choose.url.com/ntag424?e=EF963FF7828658A599F3041510671E88"
                    "&c=94EED9EE65337086")
AN12196_PICC_TEMPLATE = "https://choose.url.com/ntag424?e={picc}&c={mac}"
AN12196_ENC_URL = ("https://choose.url.com/ntag424?picc_data=FDE4AFA99B5C820A2C1BB0F1C792D0EB"
                   "&enc=94592FDE69FA06E8E3B6CA686A22842B&cmac=C48B89C17A233B2C")
AN12196_SETTINGS = "4000E0C1F121200000430000430000"
AN12196_NDEF = ("0051D1014D5504" + "choose.url.com/ntag424?e=".encode().hex().upper() +
                "30" * 32 + "26633D" + "30" * 16)


def field(name, offset, length, query):
    return {"name": name, "offset": offset, "length": length, "query": query}


# "https://" 8 + "choose.url.com" 14 + "/ntag424" 8 = 30 characters, then
# "?e=" puts the card data at 33 (32 digits, to 65) and "&c=" the MAC at 68.
AN12196_PICC_SPANS = {"fields": [field("picc", 33, 32, "e"), field("mac", 68, 16, "c")],
                      "mac_input": {"offset": 68, "length": 0}}
# 30, "?picc_data=" 11: the card data at 41 to 73; "&enc=" 5: the file data
# at 78 to 110; "&cmac=" 6: the MAC at 116. The MAC input is 78 to 116.
AN12196_ENC_SPANS = {"fields": [field("picc", 41, 32, "picc_data"), field("enc", 78, 32, "enc"),
                                field("mac", 116, 16, "cmac")],
                     "mac_input": {"offset": 78, "length": 38}}


@pytest.mark.parametrize("members, template, spans", [
    # The template alone, its widths fixed by the mode.
    ({"template": AN12196_PICC_TEMPLATE, "mode": "aes"}, AN12196_PICC_TEMPLATE,
     AN12196_PICC_SPANS),
    # Without a mode the card data runs to the literal after it.
    ({"template": AN12196_PICC_TEMPLATE, "url": AN12196_PICC_URL}, AN12196_PICC_TEMPLATE,
     AN12196_PICC_SPANS),
    # The tag's own settings and NDEF file give the same template.
    ({"file_settings": AN12196_SETTINGS, "ndef": AN12196_NDEF, "url": AN12196_PICC_URL},
     AN12196_PICC_TEMPLATE, AN12196_PICC_SPANS),
    ({"file_settings": AN12196_SETTINGS, "ndef": AN12196_NDEF}, AN12196_PICC_TEMPLATE,
     AN12196_PICC_SPANS),
    # Without a template: by the parameters' names.
    ({"url": AN12196_ENC_URL}, None, AN12196_ENC_SPANS),
    ({"url": AN12196_ENC_URL,
      "template": "https://choose.url.com/ntag424?picc_data={picc}&enc={enc}&cmac={mac}"},
     "https://choose.url.com/ntag424?picc_data={picc}&enc={enc}&cmac={mac}", AN12196_ENC_SPANS),
    # LRP card data is 48 digits: "https://t.example/r?" 20, "p=" to 22, the
    # card data to 70, "&c=" to 73; a MAC input from the start of the query.
    ({"template": "https://t.example/r?{mac_start}p={picc}&c={mac}", "mode": "lrp"},
     "https://t.example/r?{mac_start}p={picc}&c={mac}",
     {"fields": [field("picc", 22, 48, "p"), field("mac", 73, 16, "c")],
      "mac_input": {"offset": 20, "length": 53}}),
    # Plain mirrors in the path, no parameter of their own: "https://t.example/"
    # 18, the UID to 32, "/" to 33, the counter to 39, "?m=" to 42.
    ({"template": "https://t.example/{uid}/{ctr}?m={mac}"},
     "https://t.example/{uid}/{ctr}?m={mac}",
     {"fields": [field("uid", 18, 14, None), field("ctr", 33, 6, None),
                 field("mac", 42, 16, "m")],
      "mac_input": {"offset": 42, "length": 0}}),
])
def test_the_api_lays_out_a_template_as_the_published_urls_hold_it(start_server, members,
                                                                    template, spans):
    server = start_server()
    status, _, body = server.post("/api/template", members)
    assert status == 200, body
    assert json.loads(body) == {"template": template, **spans}
    if "url" in members:
        url = members["url"]
        published = {"picc": ("EF963FF7828658A599F3041510671E88", "FDE4AFA99B5C820A2C1BB0F1C792D0EB"),
                     "enc": ("94592FDE69FA06E8E3B6CA686A22842B",),
                     "mac": ("94EED9EE65337086", "C48B89C17A233B2C")}
        for found in json.loads(body)["fields"]:
            assert url[found["offset"]:found["offset"] + found["length"]] in published[found["name"]]


@pytest.mark.parametrize("members, error", [
    ({"template": AN12196_PICC_TEMPLATE}, "url: missing; where the values stand depends on the "
     "URL: {enc}, and {picc} without mode, have no fixed width"),
    ({"template": AN12196_PICC_TEMPLATE, "url": AN12196_ENC_URL},
     None),
    ({"url": AN12196_PICC_URL.replace("&c=", "&e=")},
     "url: the parameter for {enc} appears twice (at characters 33 and 68)"),
    ({}, "template: missing; give the template, the tag's settings and NDEF file, or a URL to "
     "read by its names"),
    ({"template": "https://t.example/?p={picc}{enc}&c={mac}"}, None),
    ({"ndef": AN12196_NDEF}, "ndef: needs file_settings, the tag's settings"),
    ({"template": AN12196_PICC_TEMPLATE, "file_settings": AN12196_SETTINGS,
      "ndef": AN12196_NDEF}, "template: not with file_settings and ndef, which give it"),
    ({"url": "x", "uid": "04"}, 'body: unknown member "uid"'),
])
def test_a_template_call_that_places_nothing_is_400(start_server, members, error):
    server = start_server()
    status, _, body = server.post("/api/template", members)
    answer = json.loads(body)
    assert status == 400 and list(answer) == ["error"]
    if error:
        assert answer["error"] == error
    else:
        assert answer["error"].startswith(("url: ", "template: "))


KEY = "00112233445566778899AABBCCDDEEZZ"


@pytest.mark.parametrize("body, status, error", [
    (b"not json", 400, "body: a JSON object was expected at byte 1"),
    (b"[1]", 400, "body: a JSON object was expected at byte 1"),
    (b'{"url": {"a": 1}}', 400,
     "body: members are strings, numbers, booleans or null, not objects or arrays at byte 9"),
    (b'{"url": "a", "url": "b"}', 400, 'body: member "url" given twice at byte 24'),
    (b'{"url": "a"} x', 400, "body: text after the object at byte 14"),
    (b'{"url": "a', 400, "body: the string does not end at byte 11"),
    (b'{"url": "\\ud800"}', 400, "body: a lone surrogate at byte 16"),
    (b'{"url": "' + NXP_URL.encode() + b'", "meta_kee": "00"}', 400,
     'body: unknown member "meta_kee"'),
    (b'{"url": "x", "strict": "yes"}', 400, "strict: true or false was expected"),
    (b'{"url": "x", "meta_key": 5}', 400, "meta_key: a string of hex digits was expected"),
    (('{"url": "%s", "meta_key": "%s", "file_key": "%s"}' % (NXP_URL, KEY, ZERO)).encode(),
     400, None),
    (('{"url": "%s", "picc": "%s"}' % (NXP_URL, NXP_PICC)).encode(), 400,
     "picc: the read is given by url; give one or the other"),
    (b'{"counter": 1}', 400, "uid: missing; make needs the UID and the counter"),
])
def test_a_bad_body_is_400_in_the_commands_words(start_server, body, status, error):
    server = start_server()
    name = "make" if b"counter" in body else "verify"
    got_status, _, text = server.post("/api/" + name, body)
    answer = json.loads(text)
    # A read that cannot be checked answers as a result with reason input.
    members = ["error"] if name == "make" else ["valid", "reason", "error"]
    assert got_status == status and list(answer) == members
    if name == "verify":
        assert (answer["valid"], answer["reason"]) == (False, "input")
    if error:
        assert answer["error"] == error
    assert KEY.lower() not in text.lower()
    assert not answer["error"].startswith("--")


# /api/derive names the master master_key, as every other call does; key,
# its older spelling, still works, and a message names the member given.
# AN10922's published example: master 00112233..EEFF, M = UID || suffix.
AN10922_MASTER = "00112233445566778899AABBCCDDEEFF"
AN10922_INPUT = {"uid": "04782E21801D80", "suffix": "3042F54E585020416275"}


@pytest.mark.parametrize("members, status, answer", [
    ({"master_key": AN10922_MASTER, **AN10922_INPUT}, 200,
     {"key": "A8DD63A3B89D54B37CA802473FDA9175", "input": "04782E21801D803042F54E585020416275"}),
    ({"key": AN10922_MASTER, **AN10922_INPUT}, 200,
     {"key": "A8DD63A3B89D54B37CA802473FDA9175", "input": "04782E21801D803042F54E585020416275"}),
    ({"master_key": AN10922_MASTER, "key": AN10922_MASTER, **AN10922_INPUT}, 400,
     {"error": "master_key: and key, its older spelling, both given; give one"}),
    (AN10922_INPUT, 400, {"error": "master_key: missing; the master key to diversify"}),
    ({"master_key": "00", **AN10922_INPUT}, 400,
     {"error": "master_key: invalid AN10922 master key size 1 bytes, expected 16, 24 or 32 "
               "(AES-128, AES-192, AES-256)"}),
    ({"key": "00", **AN10922_INPUT}, 400,
     {"error": "key: invalid AN10922 master key size 1 bytes, expected 16, 24 or 32 "
               "(AES-128, AES-192, AES-256)"}),
    ({"master_key": AN10922_MASTER, "uid": "04782E21801D80", "kdf": "sdm-backend"}, 400,
     {"error": "key_no: missing; the number of the tag's key (1 the meta read key, 2 the file "
               "read key)"}),
])
def test_derive_takes_master_key_and_its_older_spelling(start_server, members, status, answer):
    server = start_server()
    got_status, _, text = server.post("/api/derive", members)
    assert (got_status, json.loads(text)) == (status, answer)


@pytest.mark.parametrize("headers, status", [
    ({"Content-Type": "text/plain"}, 415),
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": "null"}, 403),
    ({"Sec-Fetch-Site": "cross-site"}, 403),
    ({"Sec-Fetch-Site": "same-site"}, 403),
    ({"Origin": "same"}, 200),
    ({"Sec-Fetch-Site": "same-origin"}, 200),
])
def test_cross_site_posts_are_refused(start_server, headers, status):
    server = start_server()
    if headers.get("Origin") == "same":
        headers = {"Origin": "http://" + server.host}
    body = json.dumps({"url": NXP_URL, "meta_key": ZERO, "file_key": ZERO})
    got_status, _, text = server.request(
        "POST", "/api/verify", body=body,
        headers={"Content-Type": "application/json", **headers})
    assert got_status == status, text
    if status != 200:
        assert list(json.loads(text)) == ["error"]


def test_methods_and_paths(start_server):
    server = start_server(*ZERO_KEYS)
    status, headers, _ = server.get("/api/verify")
    assert status == 405 and headers["Allow"] == "POST"
    status, headers, _ = server.request("POST", NXP_TAP, body=b"{}",
                                        headers={"Content-Type": "application/json"})
    assert status == 405 and headers["Allow"] == "GET"
    # A HEAD does not use up a read: the GET after it is still accepted.
    status, headers, _ = server.request("HEAD", NXP_TAP)
    assert status == 405 and headers["Allow"] == "GET"
    status, headers, _ = server.request("POST", "/metrics", body=b"{}")
    assert status == 405 and headers["Allow"] == "GET, HEAD"
    assert server.request("HEAD", "/healthz")[0] == 200
    assert server.get("/nothing")[0] == 404
    assert server.post("/api/nothing", {})[0] == 404
    status, headers, page = server.get("/")
    assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["Content-Security-Policy"].startswith("default-src 'self'")
    # The page asks nothing of any other host.
    assert re.findall(r'(?:src|href)="([^"]*)"', page) == ["/app.css", "/app.js"]
    status, headers, script = server.get("/app.js")
    assert status == 200 and headers["Content-Type"] == "text/javascript; charset=utf-8"
    assert re.findall(r"fetch\(([^,]*),", script) == ['"/api/" + name']
    # The icon a browser asks for on every load: none, and no error.
    assert server.get("/favicon.ico")[:3:2] == (204, "")
    assert server.get(NXP_TAP)[0] == 200


# The data sheet's names of the tag's answers (NT4H2421Gx, its table of
# status words; the ISO 7816 ones in ISO's words), transcribed.
DATA_SHEET_STATUS_NAMES = {
    "91AE": "AUTHENTICATION_ERROR",
    "919E": "PARAMETER_ERROR",
    "917E": "LENGTH_ERROR",
    "91AD": "AUTHENTICATION_DELAY",
    "91CA": "COMMAND_ABORTED",
    "911E": "INTEGRITY_ERROR",
    "6982": "Security status not satisfied",
    "6A82": "File or application not found",
}


def test_the_status_words_are_one_table_for_the_page(start_server):
    server = start_server()
    status, headers, text = server.get("/api/status-words")
    assert status == 200, text
    assert headers["Content-Type"] == "application/json"
    table = json.loads(text)
    by_word = {row["status"]: row for row in table}
    assert len(by_word) == len(table), "a word listed twice"
    for word, name in DATA_SHEET_STATUS_NAMES.items():
        assert by_word[word]["name"] == name.replace("_", " ").lower(), word
    for row in table:
        assert re.fullmatch(r"[0-9A-F]{4}", row["status"]) and row["meaning"], row
        for command in row["commands"]:
            assert re.fullmatch(r"[0-9A-F]{2}", command["ins"]) and command["meaning"], row
    # A command that gives a word a cause of its own: ChangeFileSettings'
    # 919E is a settings rule broken, an AuthenticateEV2First's 91AE a key.
    settings = {c["ins"]: c for c in by_word["919E"]["commands"]}["5F"]
    assert settings["name"] == "parameter error" and "settings" in settings["meaning"]
    assert settings["meaning"] != by_word["919E"]["meaning"]
    assert "71" in {c["ins"] for c in by_word["91AE"]["commands"]}
    # Read only: a GET or a HEAD, never a POST; other API calls stay POST.
    assert server.request("HEAD", "/api/status-words")[0] == 200
    status, headers, _ = server.post("/api/status-words", {})
    assert status == 405 and headers["Allow"] == "GET, HEAD"
    assert server.get("/api/status-words/x")[1]["Allow"] == "POST"


def test_oversized_bodies_and_headers_are_refused(start_server):
    server = start_server("--timeout", "2")
    big = b'{"url": "' + b"a" * 70000 + b'"}'
    status, _, text = server.post("/api/verify", big)
    assert (status, text) == (413, '{"error":"body: larger than 65536 bytes"}')
    # Without a length: chunks, and the connection closed once they pass the
    # limit (no answer can be queued in the middle of an upload).
    connection = socket.create_connection(("127.0.0.1", server.port))
    connection.sendall(b"POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json"
                       b"\r\nTransfer-Encoding: chunked\r\n\r\n")
    connection.settimeout(10)
    closed = False
    try:
        for _ in range(20):
            chunk = b"a" * 8192
            connection.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        connection.sendall(b"0\r\n\r\n")
        closed = connection.recv(1000) == b""
    except (BrokenPipeError, ConnectionResetError):
        closed = True
    connection.close()
    assert closed
    # Requests that are no HTTP: answered 400 or 505, or cut off (at the
    # latest when the connection has been silent for --timeout); the server
    # goes on.
    for garbage in (b"GARBAGE\r\n\r\n", b"GET /healthz HTTP/9.9\r\n\r\n", b"\x00" * 100 + b"\r\n\r\n",
                    b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"):
        raw = socket.create_connection(("127.0.0.1", server.port))
        raw.settimeout(10)
        raw.sendall(garbage)
        try:
            answer = raw.recv(100)
        except ConnectionResetError:
            answer = b""
        raw.close()
        assert answer == b"" or re.match(rb"HTTP/1\.[01] (400|505) ", answer), answer
    # Headers beyond the connection's memory.
    status, _, _ = server.get("/healthz", headers={"X-Big": "b" * 40000})
    assert 400 <= status < 500
    assert server.get("/healthz")[0] == 200


def test_a_silent_client_is_cut_off_and_others_are_served(start_server):
    server = start_server("--timeout", "1")
    slow = socket.create_connection(("127.0.0.1", server.port))
    slow.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    assert server.get("/healthz")[0] == 200
    slow.settimeout(10)
    started = time.monotonic()
    try:
        assert slow.recv(100) == b""
    except ConnectionResetError:
        pass
    assert time.monotonic() - started < 8
    slow.close()


def test_a_body_sent_a_byte_at_a_time_is_cut_off(start_server):
    server = start_server("--timeout", "1")
    slow = socket.create_connection(("127.0.0.1", server.port))
    slow.sendall(b"POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 1000\r\n\r\n")
    slow.settimeout(0.4)
    started = time.monotonic()
    closed = False
    # A byte every 0.4 s keeps the connection from ever being idle for 1 s.
    while time.monotonic() - started < 8 and not closed:
        try:
            slow.sendall(b" ")
            closed = slow.recv(1000) == b""
        except socket.timeout:
            pass
        except (BrokenPipeError, ConnectionResetError):
            closed = True
    slow.close()
    assert closed and 1.5 < time.monotonic() - started < 5
    assert server.get("/healthz")[0] == 200


def closed_within(connection, seconds, trickle=b""):
    """Seconds until the server closed the connection while a byte of
    trickle went out every 0.3 s, or None when it stayed open."""
    connection.settimeout(0.3)
    started = time.monotonic()
    sent = 0
    while time.monotonic() - started < seconds:
        try:
            if sent < len(trickle):
                connection.sendall(trickle[sent:sent + 1])
                sent += 1
            if connection.recv(1000) == b"":
                return time.monotonic() - started
        except socket.timeout:
            pass
        except (BrokenPipeError, ConnectionResetError):
            return time.monotonic() - started
    return None


def test_headers_sent_a_byte_at_a_time_are_cut_off(start_server):
    # Never silent for --timeout, yet the request must be whole within twice it.
    server = start_server("--timeout", "1")
    slow = socket.create_connection(("127.0.0.1", server.port))
    took = closed_within(slow, 10, b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 40)
    slow.close()
    assert took is not None and 1.5 < took < 4
    # A connection kept alive gets the same time for its next request.
    kept = socket.create_connection(("127.0.0.1", server.port))
    kept.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    kept.settimeout(5)
    assert kept.recv(1000).startswith(b"HTTP/1.1 200 ")
    took = closed_within(kept, 10, b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 40)
    kept.close()
    assert took is not None and 1.5 < took < 4


def test_slow_clients_cannot_hold_every_connection(start_server):
    server = start_server("--max-connections", "20")
    slow = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]
    for connection in slow:
        connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    started = time.monotonic()
    answered = None
    while answered is None and time.monotonic() - started < 10:
        try:
            answered = server.get("/healthz")[0]
        except (ConnectionError, http.client.HTTPException, socket.timeout):
            time.sleep(0.1)
    assert answered == 200 and time.monotonic() - started < 5
    # Slow ones were dropped to make room, long before --timeout's 15 s;
    # those left once the room is there have their whole 30 s.
    assert sum(closed_within(connection, 0.5) is not None for connection in slow) >= 3
    for connection in slow:
        connection.close()


@pytest.mark.parametrize("headers, error", [
    (b"Content-Length: 2\r\nContent-Length: 38", "more than one Content-Length"),
    (b"Content-Length: 38\r\nContent-Length: 38", "more than one Content-Length"),
    (b"Content-Length: 2, 38", None),  # refused by libmicrohttpd itself
    (b"Content-Length: 38\r\nTransfer-Encoding: chunked", "Content-Length with Transfer-Encoding"),
])
def test_a_body_framed_two_ways_is_refused_and_the_connection_closed(start_server, headers, error):
    server = start_server()
    smuggled = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    raw = socket.create_connection(("127.0.0.1", server.port))
    raw.sendall(b"POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                headers + b"\r\n\r\n{}" + smuggled)
    raw.settimeout(10)
    answer = b""
    while True:
        try:
            data = raw.recv(4096)
        except ConnectionResetError:
            break
        if not data:
            break
        answer += data
    raw.close()
    # One answer, the refusal; the request in the body is never answered.
    assert answer.startswith(b"HTTP/1.1 400 ") and b"Connection: close\r\n" in answer
    assert b'{"status":"ok"' not in answer, answer
    if error:
        assert answer.count(b"\r\n\r\n") == 1, answer
        assert answer.endswith(('{"error":"request: ' + error + '"}').encode())


def test_one_read_sent_many_times_at_once_is_accepted_once(start_server, tmp_path):
    server = start_server(*ZERO_KEYS, "--state", str(tmp_path / "state.db"), "--threads", "4")
    for target in make_taps("04AA000000BB01", 5, 4):
        assert tap_at_once([server], target, 32) == [200] + [403] * 31


def test_two_servers_on_one_sqlite_file_accept_a_read_once(start_server, tmp_path):
    state = str(tmp_path / "state.db")
    servers = [start_server(*ZERO_KEYS, "--state", state) for _ in range(2)]
    for target in make_taps("04AA000000BB02", 1, 5):
        assert tap_at_once(servers, target, 16) == [200] + [403] * 15


def test_sigterm_under_load_answers_whole_and_keeps_every_accepted_read(start_server, tmp_path):
    state = str(tmp_path / "state.db")
    server = start_server(*ZERO_KEYS, "--state", state, "--threads", "2")
    uids = ["04CC0000000%03X" % i for i in range(6)]
    reads = {uid: make_taps(uid, 1, 400) for uid in uids}
    accepted = {uid: [] for uid in uids}
    failures = []

    def load(uid):
        connection = server.connection(timeout=10)
        for counter, target in enumerate(reads[uid], start=1):
            try:
                status, _, body = server.get(target, connection=connection)
            except (ConnectionError, http.client.RemoteDisconnected, OSError):
                try:  # closed after an answer: a new connection is refused once it stopped
                    connection.close()
                    connection = server.connection(timeout=10)
                    status, _, body = server.get(target, connection=connection)
                except (ConnectionError, http.client.RemoteDisconnected, OSError):
                    return
            except http.client.IncompleteRead as error:
                failures.append("cut answer: %r" % error)
                return
            if status == 200:
                if json.loads(body)["counter"] != counter:
                    failures.append(body)
                accepted[uid].append(counter)
            elif (status, body) == (503, '{"error":"the server is stopping"}'):
                return  # begun after the stop: not acted on
            else:
                failures.append("%d %s" % (status, body))
        connection.close()

    threads = [threading.Thread(target=load, args=(uid,)) for uid in uids]
    for thread in threads:
        thread.start()
    assert wait_until(lambda: sum(map(len, accepted.values())) >= 300)
    status, stderr = server.stop(signal.SIGTERM)
    for thread in threads:
        thread.join()
    assert failures == []
    assert status == 0
    assert stderr == ("sdm-vector serve: SIGTERM: answering the requests in flight\n"
                      "sdm-vector serve: stopped\n")
    shown = sdm_vector("state", "show", "--state", state).stdout.splitlines()
    stored = {json.loads(line)["uid"]: json.loads(line)["counter"] for line in shown}
    for uid in uids:
        if accepted[uid]:
            assert stored[uid.lower()] == max(accepted[uid]), uid


def test_metrics_count_taps_by_reason_and_time_them(start_server):
    server = start_server(*ZERO_KEYS)
    server.get(NXP_TAP)
    server.get(NXP_TAP)
    server.get(NXP_TAP[:-1] + "7")
    server.get("/tap")
    status, headers, text = server.get("/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    values = dict(line.rsplit(" ", 1) for line in text.splitlines() if not line.startswith("#"))
    assert values['sdm_taps_total{result="valid",reason=""}'] == "1"
    assert values['sdm_taps_total{result="not_valid",reason="replay"}'] == "1"
    assert values['sdm_taps_total{result="not_valid",reason="mac"}'] == "1"
    assert values['sdm_taps_total{result="not_valid",reason="input"}'] == "1"
    assert values['sdm_http_requests_total{route="tap",code="2xx"}'] == "1"
    assert values['sdm_http_requests_total{route="tap",code="4xx"}'] == "3"
    assert values['sdm_http_request_duration_seconds_count{route="tap"}'] == "4"
    assert values['sdm_http_request_duration_seconds_bucket{route="tap",le="+Inf"}'] == "4"
    assert 0 < float(values['sdm_http_request_duration_seconds_sum{route="tap"}']) < 10


def test_no_key_reaches_a_log_line(start_server):
    meta, file, bench = "A1" * 16, "B2" * 16, "C3" * 16
    server = start_server("--meta-key", meta, "--file-key", file)
    target = make_taps("04DD000000EE01", 1, 1, keys=("--meta-key", meta, "--file-key", file))[0]
    assert server.get(target)[0] == 200
    server.post("/api/explain", {"url": NXP_URL, "meta_key": bench, "file_key": bench})
    server.post("/api/verify", {"url": NXP_URL, "meta_key": bench + "Z", "file_key": bench})
    server.post("/api/verify", b'{"meta_key": "' + bench.encode())
    _, stderr = server.stop()
    for key in (meta, file, bench):
        assert key.lower() not in (server.first_line + stderr).lower()


@pytest.mark.parametrize("args, message", [
    (("--listen", "localhost"), "--listen: localhost: give ADDRESS:PORT, such as 127.0.0.1:8424"),
    (("--listen", "127.0.0.1:99999"), "--listen: 127.0.0.1:99999: the port is 0 to 65535"),
    (("--listen", "example.com:80"), "--listen: example.com is no IPv4 or IPv6 address"),
    (("--threads", "0"), "--threads: expected a decimal number from 1 to 256"),
    (("--timeout", "99999"), "--timeout: expected a decimal number from 1 to 3600"),
    (("--template", "https://{uid}.example/t?c={mac}"),
     "--template: a placeholder before the path, which a request does not carry"),
    (("--template", "https://tags.example/?c={mac}"),
     "--template: the path / is the page's or the API's; give the taps a path of their own"),
    (("--meta-key", "00"), None),
    (("--template", "https://tags.example/tap?p={picc}"),
     "--template: no {mac}; a tap is checked by its MAC"),
    (("--template", "https://tags.example/t?p={picc}&c={mac}", "--template",
      "https://tags.example/t?q={picc}&c={mac}"),
     "--template 2: its path /t is that of an earlier --template; give each its own"),
    (("--template", "https://tags.example/t?p={picc}&c={mac}", "--template",
      "https://{uid}.example/t?c={mac}"),
     "--template 2: a placeholder before the path, which a request does not carry"),
    (("--pool-size", "0"), "--pool-size: expected a decimal number from 1 to 256"),
    (("--max-connections", "70000"), "--max-connections: expected a decimal number from 1 to 65536"),
])
def test_usage_errors_before_listening(args, message):
    done = sdm_vector("serve", *args, check=False)
    assert done.returncode == 2 and done.stdout == ""
    if message:
        assert done.stderr == "sdm-vector: " + message + "\n"


@pytest.mark.parametrize("url, error", [
    ("postgresql://tester:hunter2pass@127.0.0.1:1/sdm", "connection to server at"),
    # libpq quotes a URL it cannot parse, or the token it could not decode.
    ("postgresql://tester:hunter2pass@[::1]x/sdm", 'in URI (expected ":" or "/"): '
                                                   '"postgresql://tester:***@[::1]x/sdm"'),
    ("postgresql://tester:hunter2pass@[::1/sdm", '"postgresql://tester:***@[::1/sdm"'),
    ("postgresql://tester:hun%zzter2pass@127.0.0.1:1/sdm", 'invalid percent-encoded token: "***"'),
    ("postgresql://tester:hunter%32pass@[::1]x/sdm", '"postgresql://tester:***@[::1]x/sdm"'),
    ("postgresql://tester@127.0.0.1:1/sdm?password=hunter2pass", "connection to server at"),
    ("postgresql://tester@127.0.0.1:1/sdm?password=hun%2ter2pass",
     'invalid percent-encoded token: "***"'),
])
def test_a_postgresql_password_is_never_shown(url, error):
    done = sdm_vector("serve", "--state", url, check=False)
    assert done.returncode == 2
    assert "hunter2pass" not in done.stderr and "hun" not in done.stderr.replace("***", "")
    lines = done.stderr.splitlines()
    assert lines[0].startswith("sdm-vector serve: warning: --state holds a password")
    assert lines[-1].startswith("sdm-vector: --state: cannot connect to PostgreSQL: ")
    assert error in lines[-1]


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs two cores to pin to one")
@pytest.mark.parametrize("state, threads", [(False, "1 thread)"), (True, "4 threads)")])
def test_threads_follow_the_cores_it_may_run_on(tmp_path, state, threads):
    args = ["--state", str(tmp_path / "state.db")] if state else []
    core = min(os.sched_getaffinity(0))
    process = subprocess.Popen([SDM_VECTOR, "serve", "--listen", "127.0.0.1:0", *args],
                               stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: os.sched_setaffinity(0, {core}))
    try:
        first = process.stderr.readline()
    finally:
        process.terminate()
        process.wait(timeout=30)
        process.stderr.close()
    assert first.endswith(threads + "\n"), first
