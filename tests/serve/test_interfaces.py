"""One table of reads through every interface: verify --json, a batch line,
/api/verify, a tap, the C API (through the Python module's JSON) and Python's
verify_many give the same members for each, and a read that cannot be
checked is {"valid":false,"reason":"input","error":...} in all of them."""

import ctypes
import json
import os
import subprocess

import pytest

from conftest import NXP_MAC, NXP_PICC, SDM_VECTOR, ZERO, sdm_vector

sdm_check = pytest.importorskip("sdm_check") if os.environ.get("SDM_CHECK_LIBRARY") else None
TEMPLATE = "http://tags.example/tap?picc_data={picc}&enc={enc}&cmac={mac}"


def made(*args):
    done = sdm_vector("make", "--meta-key", ZERO, "--file-key", ZERO, "--json", *args)
    return json.loads(done.stdout)["url"]


def reads():
    """(name, URL, reason) of each kind of read."""
    nxp = "http://tags.example/tap?picc_data=%s&cmac=%s" % (NXP_PICC, NXP_MAC)
    with_file = made("--uid", "04958CAA5C5E80", "--counter", "1", "--template", TEMPLATE,
                     "--file-data", "78" * 16)
    lrp = made("--uid", "04DE5F1EACC041", "--counter", "6", "--mode", "lrp", "--template",
               TEMPLATE, "--file-data", "31" * 16)
    wrong_mac = nxp[:-1] + ("7" if nxp[-1] != "7" else "8")
    wrong_tag = nxp.replace(NXP_PICC, "00" * 16)
    bad_hex = nxp.replace(NXP_PICC, "ZZ" + NXP_PICC[2:])
    return [("aes", nxp, None), ("file data", with_file, None), ("lrp", lrp, None),
            ("wrong mac", wrong_mac, "mac"), ("wrong tag", wrong_tag, "picc_tag"),
            ("bad hex", bad_hex, "input")]


def by_command(url):
    done = subprocess.run([SDM_VECTOR, "verify", "--meta-key", ZERO, "--file-key", ZERO,
                           "--url", url, "--json"], capture_output=True, text=True, check=False)
    answer = json.loads(done.stdout)
    assert done.returncode == (0 if answer["valid"] else 2 if answer["reason"] == "input" else 1)
    return answer


def by_batch(urls):
    done = subprocess.run([SDM_VECTOR, "batch", "--meta-key", ZERO, "--file-key", ZERO,
                           "--no-replay-check", "--quiet"], input="\n".join(urls) + "\n",
                          capture_output=True, text=True, check=False)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert [line.pop("line") for line in lines] == list(range(1, len(urls) + 1))
    return lines


def by_api(server, url):
    status, _, body = server.post("/api/verify", {"url": url, "meta_key": ZERO, "file_key": ZERO})
    answer = json.loads(body)
    assert status == (400 if answer["reason"] == "input" else 200)
    return answer


def by_tap(server, url):
    status, _, body = server.get(url[len("http://tags.example"):])
    answer = json.loads(body)
    assert status == (200 if answer["valid"] else 400 if answer["reason"] == "input" else 403)
    answer.pop("replay", None)
    return answer


def by_library(url):
    keys = sdm_check.Keys(meta_key=ZERO, file_key=ZERO)
    try:
        result = keys._check(url, 0)  # the C API's own JSON of the result
        return json.loads(ctypes.string_at(sdm_check._library.sdm_result_json(result)))
    except sdm_check.Error as error:
        return {"valid": False, "reason": "input", "error": str(error)}
    finally:
        keys.close()


def by_python(urls):
    with sdm_check.Keys(meta_key=ZERO, file_key=ZERO) as keys:
        return [{name: value for name, value in vars_of(read).items() if name != "line"}
                for read in keys.verify_many(urls)]


def vars_of(read):
    members = {name: getattr(read, name) for name in read.__dataclass_fields__}
    if read.reason == "input":
        return {"valid": False, "reason": "input", "error": members["error"], "line": read.line}
    members.pop("error")
    return members


def comparable(answer):
    """The members, with an error's words reduced to their interface's
    spelling of the input they name."""
    answer = dict(answer)
    if "error" in answer:
        assert list(answer) == ["valid", "reason", "error"], answer
        answer["error"] = answer["error"].lstrip("-")
    return answer


def test_every_interface_gives_the_same_members(start_server):
    table = reads()
    urls = [url for _, url, _ in table]
    server = start_server("--meta-key", ZERO, "--file-key", ZERO)
    batch = by_batch(urls)
    # The library and Python where the library is there to load (not in a
    # sanitizer's build, whose runtime Python lacks).
    python = by_python(urls) if sdm_check else [None] * len(urls)
    for (name, url, reason), batch_line, python_read in zip(table, batch, python):
        command = by_command(url)
        assert command["reason"] == reason, name
        answers = {"batch": batch_line, "api": by_api(server, url), "tap": by_tap(server, url)}
        if sdm_check:
            answers.update({"library": by_library(url), "python": python_read})
        for interface, answer in answers.items():
            assert comparable(answer) == comparable(command), (name, interface)
            if interface != "batch" and "error" in answer:
                assert "--" not in answer["error"], (name, interface)


# The tag's side, from one table: each call's options as the command's
# flags, the API's members and the library's options.
AN12196_SIGNATURE = ("D1940D17CFEDA4BFF80359AB975F9F6514313E8F90C1D3CAAF5941AD744A1CDF9A83F883CA"
                     "FE0FE95D1939B1B7E47113993324473B785D21")
TAG_CALLS = [
    ("configure", {"template": "https://choose.url.com/ntag424?e={picc}&c={mac}"}, 0),
    ("configure", {"template": "https://t.example/l?p={picc}&e={enc}&c={mac}", "mode": "lrp",
                   "file_data": "41" * 16, "read_ctr_limit": "100", "meta_key_no": "3"}, 0),
    ("configure", {"template": "https://t.example/{tt}{picc}{mac}"}, 2),
    ("settings", {"file_settings": "4000E0C1F121200000430000430000"}, 0),
    ("settings", {"file_settings": "40E000C1F121200000430000430000"}, 1),
    ("settings", {"get_file_settings": "004000E0000100C1F121200000430000430000"}, 0),
    ("settings", {"file_settings": "4000E0C1F1212000004300004300"}, 2),
    ("originality", {"uid": "04518DFAA96180", "signature": AN12196_SIGNATURE}, 0),
    ("originality", {"uid": "04518DFAA96181", "signature": AN12196_SIGNATURE}, 1),
    ("originality", {"uid": "04518DFAA961", "signature": AN12196_SIGNATURE}, 2),
]


def tag_by_command(call, options, status):
    args = [SDM_VECTOR, call, "--json"]
    for name, value in options.items():
        args += ["--" + name.replace("_", "-"), value]
    done = subprocess.run(args, capture_output=True, text=True, check=False)
    assert done.returncode == status, done.stderr
    if status == 2:
        assert done.stdout == "" and done.stderr.startswith("sdm-vector: --")
        # --file-settings: ... is file_settings: ... in the other interfaces.
        name, rest = done.stderr[len("sdm-vector: --"):].rstrip("\n").split(":", 1)
        return {"error": name.replace("-", "_") + ":" + rest}
    return json.loads(done.stdout)


def tag_by_library(call, options):
    function = getattr(sdm_check._library, "sdm_" + call)
    given = {name: value.encode() for name, value in options.items()}
    try:
        return sdm_check._json_of(function, given)
    except sdm_check.Error as error:
        return {"error": str(error)}


def test_the_tag_side_is_the_same_in_every_interface(start_server):
    server = start_server("--meta-key", ZERO, "--file-key", ZERO)
    for call, options, status in TAG_CALLS:
        command = tag_by_command(call, options, status)
        http_status, _, body = server.post("/api/" + call, options)
        assert http_status == (400 if status == 2 else 200), (call, options)
        answers = {"api": json.loads(body)}
        if sdm_check:
            answers["library"] = tag_by_library(call, options)
        for interface, answer in answers.items():
            assert answer == command, (call, options, interface)


# One unreadable read through the four interfaces: a check of it (verify) is
# a result of reason input with the error, in each; the other calls (derive,
# decode) fail with the error, in each: the command exits 2 with it on
# standard error and nothing on standard output, the API answers 400
# {"error"}, the C API SDM_ERROR, Python raises.
UNREADABLE = "http://tags.example/tap?picc_data=%s&cmac=%s" % (NXP_PICC, NXP_MAC[:-2])
UNREADABLE_ERROR = "url: parameter cmac: 14 hex digits, expected 16 hex digits (8 bytes) of MAC"
BAD_MASTER_ERROR = ("invalid AN10922 master key size 1 bytes, expected 16, 24 or 32 (AES-128, "
                    "AES-192, AES-256)")
UNREADABLE_CALLS = [
    # call, the command's words, the API's members, what each gives
    ("verify", ["verify", "--meta-key", ZERO, "--file-key", ZERO, "--url", UNREADABLE],
     {"url": UNREADABLE, "meta_key": ZERO, "file_key": ZERO},
     {"valid": False, "reason": "input", "error": UNREADABLE_ERROR}),
    ("decode", ["decode", "--meta-key", ZERO, "--url", UNREADABLE],
     {"url": UNREADABLE, "meta_key": ZERO}, {"error": UNREADABLE_ERROR}),
    ("derive", ["derive", "--master-key", "00", "--uid", "04DE5F1EACC040"],
     {"master_key": "00", "uid": "04DE5F1EACC040"}, {"error": "master_key: " + BAD_MASTER_ERROR}),
]


def unreadable_by_command(args):
    done = subprocess.run([SDM_VECTOR, *args, "--json"], capture_output=True, text=True,
                          check=False)
    assert done.returncode == 2
    error = done.stderr[len("sdm-vector: "):].rstrip("\n").lstrip("-")
    # The option a message names, --master-key, is master_key elsewhere.
    name, colon, rest = error.partition(":")
    error = name.replace("-", "_") + colon + rest
    if args[0] == "verify":
        answer = json.loads(done.stdout)
        assert answer["error"].lstrip("-") == error
        return {**answer, "error": error}
    assert done.stdout == ""
    return {"error": error}


def unreadable_by_library(call, members):
    """The C API's answer, through ctypes: its status, and for a check the
    result it leaves."""
    library = sdm_check._library
    error = sdm_check._Error()
    if call == "derive":
        out = ctypes.create_string_buffer(65)
        status = library.sdm_derive(None, members["master_key"].encode(), members["uid"].encode(),
                                    None, 0, out, ctypes.byref(error))
        assert status == 2
        return {"error": error.message.decode()}
    url = members["url"].encode()
    given = {name: value.encode() for name, value in members.items() if name != "url"}
    options = sdm_check._options_of(given)
    try:
        if call == "decode":
            out = ctypes.c_void_p()
            status = library.sdm_decode_url(options, url, len(url), ctypes.byref(out),
                                            ctypes.byref(error))
            assert status == 2 and not out.value
            return {"error": error.message.decode()}
        keys = ctypes.c_void_p()
        assert library.sdm_keys_open(options, ctypes.byref(keys), ctypes.byref(error)) == 0
        result = library.sdm_result_new()
        try:
            status = library.sdm_verify_url(keys, url, len(url), 0, result, ctypes.byref(error))
            assert status == 2 and library.sdm_result_reason(result) == b"input"
            answer = json.loads(library.sdm_result_json(result))
            assert answer["error"] == error.message.decode()
            return answer
        finally:
            library.sdm_result_free(result)
            library.sdm_keys_free(keys)
    finally:
        library.sdm_options_free(options)


def unreadable_by_python(call, members):
    if call == "verify":
        with sdm_check.Keys(meta_key=ZERO, file_key=ZERO) as keys:
            read = keys.verify(members["url"])
        return {"valid": read.valid, "reason": read.reason, "error": read.error}
    try:
        if call == "decode":
            sdm_check.decode(members["url"], meta_key=ZERO)
        else:
            sdm_check.derive(members["master_key"], members["uid"])
    except sdm_check.Error as error:
        return {"error": str(error)}
    raise AssertionError(call + " did not fail")


def test_an_unreadable_read_is_the_same_in_every_interface(start_server):
    server = start_server()
    for call, args, members, expected in UNREADABLE_CALLS:
        status, _, body = server.post("/api/" + call, members)
        answers = {"command": unreadable_by_command(args), "api": json.loads(body)}
        assert status == 400, call
        if sdm_check:
            answers["library"] = unreadable_by_library(call, members)
            answers["python"] = unreadable_by_python(call, members)
        for interface, answer in answers.items():
            assert answer == expected, (call, interface)
