"""Check and make the Secure Dynamic Messaging (SDM) reads of NXP NTAG 424 DNA
tags, in AES and LRP mode, with libsdm-check.

    import sdm_check
    keys = sdm_check.Keys(meta_key="00" * 16, file_key="00" * 16)
    read = keys.verify("https://t.example/?p=EF963FF7828658A599F3041510671E88"
                       "&c=94EED9EE65337086")
    read.valid, read.uid, read.counter    # True, '04de5f1eacc040', 61

The module needs no compiler: it calls the installed C library through
ctypes, or the one that SDM_CHECK_LIBRARY names. Keys are set up once and may
be shared by any number of threads. Bad input raises sdm_check.Error (a
ValueError) with the library's message, which never shows a key.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import sys
import threading
from dataclasses import dataclass
from bisect import bisect_left
from collections.abc import Sequence
from itertools import repeat
from typing import Any, Iterable, Optional, Union, overload

__all__ = ["Error", "Keys", "Read", "Reads", "configure", "decode", "derive", "make",
           "library_version", "originality", "settings"]
__version__ = "0.3.0"

Key = Union[str, bytes, bytearray, None]

_OK, _NOT_VALID, _ERROR, _NO_MEMORY = 0, 1, 2, 3
_EXPLAIN = 1
# The bounds of C's unsigned and int, as the library's arguments take them.
_UINT_MAX = 2**(8 * ctypes.sizeof(ctypes.c_uint)) - 1
_INT_MAX = 2**(8 * ctypes.sizeof(ctypes.c_int) - 1) - 1
_INT_MIN = -_INT_MAX - 1
_SIZE_MAX = 2**(8 * ctypes.sizeof(ctypes.c_size_t)) - 1


class Error(ValueError):
    """Input the library refused, with its message."""


class _Unreadable(Error):
    """A read that could not be checked: its result has reason "input"."""


class _Error(ctypes.Structure):
    _fields_ = [("message", ctypes.c_char * 512)]


_text = ctypes.c_char_p


class _Fields(ctypes.Structure):
    _fields_ = [(name, ctypes.c_char_p)
                for name in ("picc", "enc", "uid", "ctr", "tt", "mac", "mac_input")]


def _load() -> ctypes.CDLL:
    path = os.environ.get("SDM_CHECK_LIBRARY") or ctypes.util.find_library("sdm-check")
    if not path:
        path = "libsdm-check.so.0"
    library = ctypes.CDLL(path)
    pointer = ctypes.c_void_p
    status = ctypes.c_int
    error = ctypes.POINTER(_Error)
    declarations = {
        "sdm_version": (_text, []),
        "sdm_options_new": (pointer, []),
        "sdm_options_set": (status, [pointer, _text, _text, error]),
        "sdm_options_free": (None, [pointer]),
        "sdm_keys_open": (status, [pointer, ctypes.POINTER(pointer), error]),
        "sdm_keys_free": (None, [pointer]),
        "sdm_result_new": (pointer, []),
        "sdm_result_free": (None, [pointer]),
        "sdm_result_json": (_text, [pointer]),
        "sdm_result_reason": (_text, [pointer]),
        "sdm_result_record": (pointer, [pointer, ctypes.POINTER(ctypes.c_size_t)]),
        "sdm_verify_url": (status, [pointer, _text, ctypes.c_size_t, ctypes.c_uint, pointer,
                                    error]),
        "sdm_verify_lines_max": (status, [pointer, _text, ctypes.c_size_t, ctypes.c_size_t,
                                          ctypes.POINTER(pointer),
                                          ctypes.POINTER(ctypes.c_size_t), error]),
        "sdm_reads_verify": (status, [pointer, _text, ctypes.c_size_t, ctypes.c_uint,
                                      ctypes.c_size_t, ctypes.POINTER(pointer), error]),
        "sdm_reads_count": (ctypes.c_size_t, [pointer]),
        "sdm_reads_lines": (ctypes.c_size_t, [pointer]),
        "sdm_reads_json": (pointer, [pointer, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
        "sdm_reads_columns": (None, [pointer, pointer, pointer, pointer, pointer, pointer]),
        "sdm_reason_name": (_text, [ctypes.c_uint]),
        "sdm_reads_free": (None, [pointer]),
        "sdm_make_with": (status, [pointer, ctypes.POINTER(pointer), error]),
        "sdm_configure": (status, [pointer, ctypes.POINTER(pointer), error]),
        "sdm_settings": (status, [pointer, ctypes.POINTER(pointer), error]),
        "sdm_originality": (status, [pointer, ctypes.POINTER(pointer), error]),
        "sdm_derive": (status, [_text, _text, _text, _text, ctypes.c_int, ctypes.c_char_p,
                                error]),
        "sdm_decode_url": (status, [pointer, _text, ctypes.c_size_t, ctypes.POINTER(pointer),
                                    error]),
        "sdm_decode_fields": (status, [pointer, ctypes.POINTER(_Fields), ctypes.POINTER(pointer),
                                       error]),
        "sdm_free": (None, [pointer]),
    }
    for name, (result, arguments) in declarations.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


_library = _load()


def library_version() -> str:
    """The version of the C library in use, such as "0.3.0"."""
    return _library.sdm_version().decode()


def _key(value: Key, name: str = "key") -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex().encode()
    if isinstance(value, str):
        return value.encode()
    raise TypeError(name + ": expected hex text or bytes, not " + type(value).__name__)


def _opt(value: Optional[Union[str, int]], name: str = "value") -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise TypeError(name + ": expected text or a number, not " + type(value).__name__)
    return str(value).encode()


def _named(arguments: dict[str, Any], names: tuple[str, ...]) -> dict[str, Optional[bytes]]:
    """The library's options of those names, in that order, from a call's
    arguments of the same names: a key (a name ending in _key) as hex text,
    any other value as text."""
    return {name: (_key if name.endswith("_key") else _opt)(arguments[name], name)
            for name in names}


# A read's keys and layout, as Keys and decode take them; make's options.
_READ_OPTIONS = ("mode", "meta_key", "file_key", "template", "file_settings", "ndef", "kdf",
                 "master_key", "div_suffix", "tt_offset")
_MAKE_OPTIONS = ("mode", "uid", "counter", "count", "mirror", "meta_key", "file_key", "kdf",
                 "master_key", "div_suffix", "picc_random", "padding", "file_data", "tt",
                 "tt_offset", "template", "mac_input", "file_settings", "ndef")


def _text_arg(value: object, name: str) -> bytes:
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError(name + ": expected text, not " + type(value).__name__)


def _raise(status: int, error: _Error) -> None:
    if status == _NO_MEMORY:
        raise MemoryError(error.message.decode("utf-8", "replace"))
    if status not in (_OK, _NOT_VALID):
        raise Error(error.message.decode("utf-8", "replace"))


class _Thread_results(threading.local):
    """One result a thread, used again for each of its checks."""

    def __init__(self) -> None:
        self.result = _library.sdm_result_new()
        if not self.result:
            raise MemoryError("no memory for a result")
        self.size = ctypes.c_size_t()
        self.size_pointer = ctypes.byref(self.size)
        self.error = _Error()
        self.error_pointer = ctypes.byref(self.error)

    def __del__(self) -> None:
        if _library is not None and self.result:
            _library.sdm_result_free(self.result)


_results = _Thread_results()


def _none_or(text: bytes) -> Optional[str]:
    return text.decode() if text else None


def _flag(text: bytes) -> Optional[bool]:
    return None if not text else text == b"1"


def _record(result: ctypes.c_void_p) -> "Read":
    """The result's record (sdm_result_record): tab-separated, mac_input last."""
    pointer = _library.sdm_result_record(result, _results.size_pointer)
    fields = ctypes.string_at(pointer, _results.size.value).split(b"\t", 11)
    (valid, reason, mode, picc_tag, uid, counter, file_data, file_data_authenticated,
     tamper_authenticated, tamper, tamper_meaning, mac_input) = fields
    return Read(
        valid=valid == b"1",
        reason=_none_or(reason),
        mode=mode.decode(),
        picc_tag=_none_or(picc_tag),
        uid=_none_or(uid),
        counter=int(counter) if counter else None,
        tamper=bytes.fromhex(tamper.decode()).decode("utf-8", "replace") if tamper else None,
        tamper_meaning=_none_or(tamper_meaning),
        tamper_authenticated=_flag(tamper_authenticated),
        file_data=_none_or(file_data),
        file_data_authenticated=_flag(file_data_authenticated),
        mac_input=mac_input.decode("utf-8", "replace"),
    )


def _take_text(pointer: ctypes.c_void_p, size: int) -> str:
    try:
        return ctypes.string_at(pointer, size).decode("utf-8")
    finally:
        _library.sdm_free(pointer)


@dataclass(**({"slots": True} if sys.version_info >= (3, 10) else {}))
class Read:
    """One checked read, as `sdm-vector verify --json` reports it: uid and
    file_data in lower-case hex, None where the read has none; the
    authentication flags say whether the MAC is right and covers the file data
    and the tamper status (a read whose MAC fails vouches for neither). From
    verify_many also its line, and for a line that could not be checked
    (reason "input") the error."""

    valid: bool
    reason: Optional[str]
    mode: Optional[str]
    picc_tag: Optional[str]
    uid: Optional[str]
    counter: Optional[int]
    tamper: Optional[str]
    tamper_meaning: Optional[str]
    tamper_authenticated: Optional[bool]
    file_data: Optional[str]
    file_data_authenticated: Optional[bool]
    mac_input: Optional[str]
    line: Optional[int] = None
    error: Optional[str] = None

    @classmethod
    def _from(cls, members: dict[str, Any]) -> "Read":
        return cls(
            valid=members["valid"],
            reason=members["reason"],
            mode=members.get("mode"),
            picc_tag=members.get("picc_tag"),
            uid=members.get("uid"),
            counter=members.get("counter"),
            tamper=members.get("tamper"),
            tamper_meaning=members.get("tamper_meaning"),
            tamper_authenticated=members.get("tamper_authenticated"),
            file_data=members.get("file_data"),
            file_data_authenticated=members.get("file_data_authenticated"),
            mac_input=members.get("mac_input"),
            line=members.get("line"),
            error=members.get("error"),
        )


class Keys:
    """The keys and the read layout, set up once: mode "aes" or "lrp" (by
    default told by each read's card data), keys as hex text or bytes,
    template (the URL with {picc} {uid} {ctr} {enc} {tt} {mac} {mac_start};
    by default the URL's parameters by name), kdf "an10922" (file_key is the
    master, or with master_key both keys from it as provision writes them),
    "sdm-backend" or "sdm-backend-legacy" (both keys from master_key),
    div_suffix in hex,
    tt_offset where the tamper status stands in the file data, strict (valid
    only when the MAC covers file data and tamper status), diversify (file_key
    is the master of each tag's AN10922-diversified key). Immutable; freeing
    it clears every secret."""

    def __init__(
        self,
        meta_key: Key = None,
        file_key: Key = None,
        *,
        mode: Optional[str] = None,
        template: Optional[str] = None,
        kdf: Optional[str] = None,
        master_key: Key = None,
        div_suffix: Optional[str] = None,
        tt_offset: Optional[int] = None,
        strict: bool = False,
        diversify: bool = False,
        file_settings: Optional[str] = None,
        ndef: Optional[str] = None,
    ) -> None:
        self._handle = ctypes.c_void_p()
        given = {**_named(locals(), _READ_OPTIONS), "diversify": b"1" if diversify else b"0",
                 "strict": b"1" if strict else b"0"}
        error = _Error()
        options = _options_of(given)
        try:
            _raise(_library.sdm_keys_open(options, ctypes.byref(self._handle),
                                          ctypes.byref(error)), error)
        finally:
            _library.sdm_options_free(options)
        # The calls in flight, which close() waits for: the library's handle
        # must outlive every call that uses it. A plain lock on the way in
        # and out; an event only when a close waits.
        self._users = 0
        self._lock = threading.Lock()
        self._idle: Optional[threading.Event] = None

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        """Clears and frees the keys once the calls in flight on other threads
        have returned; calls made after raise Error."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            handle, self._handle = self._handle, ctypes.c_void_p()
            idle = None
            if self._users:
                idle = self._idle = self._idle or threading.Event()
        if idle is not None:
            idle.wait()
        if handle:
            _library.sdm_keys_free(handle)

    def __enter__(self) -> "Keys":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def _acquire(self) -> ctypes.c_void_p:
        with self._lock:
            handle = self._handle
            if not handle:
                raise Error("the keys are closed")
            self._users += 1
            return handle

    def _release(self) -> None:
        with self._lock:
            self._users -= 1
            if not self._users and self._idle is not None:
                self._idle.set()

    def _check(self, url: str, flags: int) -> ctypes.c_void_p:
        data = _text_arg(url, "url")
        handle = self._acquire()
        try:
            results = _results
            status = _library.sdm_verify_url(handle, data, len(data), flags, results.result,
                                             results.error_pointer)
            if status == _ERROR and _library.sdm_result_reason(results.result) == b"input":
                raise _Unreadable(results.error.message.decode("utf-8", "replace"))
            if status not in (_OK, _NOT_VALID):
                _raise(status, results.error)
            return results.result
        finally:
            self._release()

    def verify(self, url: str) -> Read:
        """Checks one read, the URL a tag wrote. A read that cannot be checked
        is a Read too, as in verify_many: reason "input" and the error."""
        try:
            return _record(self._check(url, 0))
        except _Unreadable as error:
            return _unreadable(str(error))

    def explain(self, url: str) -> dict[str, Any]:
        """The JSON of `sdm-vector verify --json --explain`: every step, and for
        a read that is not valid which single change would make it valid; for
        one that cannot be checked {"valid": False, "reason": "input",
        "error": ...}."""
        try:
            result = self._check(url, _EXPLAIN)
        except _Unreadable:
            result = _results.result  # holding the JSON of its error
        return json.loads(_library.sdm_result_json(result))

    def verify_many(self, lines: Union[Iterable[Union[str, bytes]], str, bytes], *,
                    jobs: int = 1, max_json_size: int = 256 << 20) -> "Reads":
        """Checks many reads in one call, on jobs threads with the GIL
        released: each item of lines is one read, with or without its line
        end (a file opened for reading will do), numbered from 1; a str or
        bytes is the text of a log, one read a line. Blank items give no
        Read; one that cannot be checked has reason "input" and an error.
        The answers are held to max_json_size bytes of JSON (Error beyond
        it). There is no replay check. The Reads make each Read when it is
        read."""
        for name, value in (("jobs", jobs), ("max_json_size", max_json_size)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(name + ": expected a number")
        # The library bounds jobs; a number past the C type's is past its
        # bound too, and must not wrap around into it.
        jobs = min(max(jobs, 0), _UINT_MAX)
        items = _line_items(lines)
        joined = _joined_at_once(items)
        if joined is not None:
            table = self._reads_table(joined, jobs, max_json_size)
            # As many lines as items: none held a line break of its own.
            if _library.sdm_reads_lines(table) == len(items):
                return Reads(table, [])
            _library.sdm_reads_free(table)
        data, broken = _joined_one_by_one(items)
        return Reads(self._reads_table(data, jobs, max_json_size), broken)

    def _reads_table(self, data: bytes, jobs: int, max_json_size: int) -> ctypes.c_void_p:
        handle = self._acquire()
        try:
            table = ctypes.c_void_p()
            results = _results
            # A bound past C's size_t holds any answer; it must not wrap.
            bound = min(max(max_json_size, 0), _SIZE_MAX)
            status = _library.sdm_reads_verify(handle, data, len(data), jobs, bound,
                                               ctypes.byref(table), results.error_pointer)
            if status not in (_OK, _NOT_VALID):
                _raise(status, results.error)
        finally:
            self._release()
        return table


class Reads(Sequence):  # type: ignore[type-arg]
    """The reads of verify_many in line order. Each Read is made when it is
    read; valid, reason, counter, line and uid are also whole columns, read
    without making any Read."""

    def __init__(self, table: ctypes.c_void_p, broken: list[int]) -> None:
        self._table = table
        self._rows = _library.sdm_reads_count(table)
        self._broken = broken
        self._broken_at: list[int] = []
        if broken:
            lines = self._column("line")
            # Where each item that held a line break stands among the rows.
            self._broken_at = [bisect_left(lines, number) + k for k, number in enumerate(broken)]

    def __del__(self) -> None:
        table, self._table = getattr(self, "_table", None), None
        if table:
            _library.sdm_reads_free(table)

    def __len__(self) -> int:
        return self._rows + len(self._broken)

    @overload
    def __getitem__(self, index: int) -> Read: ...

    @overload
    def __getitem__(self, index: slice) -> list[Read]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Read, list[Read]]:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError("Reads indices are numbers, not " + type(index).__name__)
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError("Reads index out of range")
        if self._broken_at:
            at = bisect_left(self._broken_at, index)
            if at < len(self._broken_at) and self._broken_at[at] == index:
                return _broken_read(self._broken[at])
            index -= at
        size = ctypes.c_size_t()
        text = ctypes.string_at(_library.sdm_reads_json(self._table, index, ctypes.byref(size)),
                                size.value)
        return Read._from(json.loads(text))

    def __eq__(self, other: object) -> bool:
        if isinstance(other, (Reads, list, tuple)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    def __repr__(self) -> str:
        return "<sdm_check.Reads of %d reads>" % len(self)

    def _column(self, name: str) -> Any:
        kinds = {"valid": ctypes.c_ubyte, "reason": ctypes.c_ubyte, "counter": ctypes.c_long,
                 "line": ctypes.c_size_t}
        if name == "uid":
            array = (ctypes.c_ubyte * (7 * self._rows))()
        else:
            array = (kinds[name] * self._rows)()
        wanted = [None] * 5
        wanted[["valid", "reason", "counter", "line", "uid"].index(name)] = array
        _library.sdm_reads_columns(self._table, *wanted)
        return array

    def _merged(self, column: list[Any], of_broken: Any) -> list[Any]:
        for at in self._broken_at:
            column.insert(at, of_broken)
        return column

    @property
    def valid(self) -> list[bool]:
        return self._merged(list(map(bool, bytes(self._column("valid")))), False)

    @property
    def reason(self) -> list[Optional[str]]:
        names = [None if code == 0 else _library.sdm_reason_name(code).decode()
                 for code in range(6)]
        return self._merged([names[code] for code in self._column("reason")], "input")

    @property
    def counter(self) -> list[Optional[int]]:
        return self._merged([None if value < 0 else value for value in self._column("counter")],
                            None)

    @property
    def line(self) -> list[int]:
        column = list(self._column("line"))
        for at, number in zip(self._broken_at, self._broken):
            column.insert(at, number)
        return column

    @property
    def uid(self) -> list[Optional[str]]:
        raw = bytes(self._column("uid"))
        column = [raw[i:i + 7].hex() for i in range(0, len(raw), 7)]
        return self._merged([None if value == "00000000000000" else value for value in column],
                            None)


def _line_items(lines: object) -> list[Any]:
    """The items of verify_many's lines: a text's lines, or the iterable's
    items."""
    if isinstance(lines, str):
        lines = lines.splitlines()
    elif isinstance(lines, (bytes, bytearray)):
        lines = bytes(lines).splitlines()
    try:
        items = iter(lines)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError("lines: expected an iterable of lines, not "
                        + type(lines).__name__) from None
    return lines if isinstance(lines, list) else list(items)


def _joined_one_by_one(items: list[Any]) -> tuple[bytes, list[int]]:
    """The reads as the library takes them, one a line, and the numbers of
    the items that hold a line break inside, sent as blank lines."""
    parts: list[bytes] = []
    broken: list[int] = []
    for number, item in enumerate(items, 1):
        line = _text_arg(item, "line " + str(number))
        if line.endswith(b"\n"):
            line = line[:-1]
        if line.endswith(b"\r"):
            line = line[:-1]
        if b"\n" in line or b"\r" in line:
            broken.append(number)
            line = b""
        parts.append(line)
    return b"\n".join(parts), broken


def _joined_at_once(items: list[Any]) -> Optional[bytes]:
    """The joined lines of a list of str, each with its own line end or
    none, in a few calls over the whole list; None for any other list, which
    is then taken item by item. An item may still hold a line break inside:
    the library then counts more lines than items."""
    if not items:
        return None
    try:
        if items[0].endswith("\n") and all(map(str.endswith, items, repeat("\n"))):
            joined = "".join(items)
            breaks = len(items)
        else:
            joined = "\n".join(items)
            breaks = len(items) - 1
    except (TypeError, AttributeError):
        return None  # not all str
    data = joined.encode()
    return None if b"\r" in data else data


def _unreadable(error: str, line: Optional[int] = None) -> Read:
    """The Read of a read that cannot be checked."""
    return Read(valid=False, reason="input", mode=None, picc_tag=None, uid=None, counter=None,
                tamper=None, tamper_meaning=None, tamper_authenticated=None, file_data=None,
                file_data_authenticated=None, mac_input=None, line=line, error=error)


def _broken_read(number: int) -> Read:
    """The Read of an item that held a line break."""
    return _unreadable("line " + str(number) + ": a read holds a line break", number)


def make(
    uid: str,
    counter: int,
    *,
    meta_key: Key = None,
    file_key: Key = None,
    mode: Optional[str] = None,
    template: Optional[str] = None,
    mirror: Optional[str] = None,
    kdf: Optional[str] = None,
    master_key: Key = None,
    div_suffix: Optional[str] = None,
    picc_random: Optional[str] = None,
    padding: Optional[str] = None,
    file_data: Optional[str] = None,
    tt: Optional[str] = None,
    tt_offset: Optional[int] = None,
    mac_input: Optional[str] = None,
    count: Optional[int] = None,
    diversify: bool = False,
    file_settings: Optional[str] = None,
    ndef: Optional[str] = None,
) -> Any:
    """The read a tag would send, as `sdm-vector make --json` gives it; with
    count, a list of that many reads, counters counter, counter+1, ...; with
    a tag's own file_settings and ndef in place of template, the read that
    tag sends."""
    given = {**_named(locals(), _MAKE_OPTIONS), "diversify": b"1" if diversify else None}
    return _json_of(_library.sdm_make_with, given)


def _json_of(function: Any, given: dict[str, Optional[bytes]]) -> Any:
    """The JSON object a call of the options writes."""
    options = _options_of(given)
    try:
        out = ctypes.c_void_p()
        error = _Error()
        _raise(function(options, ctypes.byref(out), ctypes.byref(error)), error)
    finally:
        _library.sdm_options_free(options)
    return json.loads(_take_text(out, len(ctypes.string_at(out))))


def configure(
    template: str,
    *,
    mode: Optional[str] = None,
    file_data: Optional[str] = None,
    meta_key_no: Optional[Union[str, int]] = None,
    file_key_no: Optional[Union[str, int]] = None,
    counter_key_no: Optional[Union[str, int]] = None,
    read_ctr_limit: Optional[int] = None,
    file_size: Optional[int] = None,
) -> Any:
    """What a tag is given for the template, as `sdm-vector configure --json`
    gives it: the NDEF file ("ndef") and the ChangeFileSettings data of file 2
    ("file_settings") in upper-case hex, the offsets, the URL it then holds
    and each field named. Key numbers are 0 to 4, "free" or "none"."""
    given = {"template": _opt(template, "template"), "mode": _opt(mode, "mode"),
             "file_data": _opt(file_data, "file_data"),
             "meta_key_no": _opt(meta_key_no, "meta_key_no"),
             "file_key_no": _opt(file_key_no, "file_key_no"),
             "counter_key_no": _opt(counter_key_no, "counter_key_no"),
             "read_ctr_limit": _opt(read_ctr_limit, "read_ctr_limit"),
             "file_size": _opt(file_size, "file_size")}
    return _json_of(_library.sdm_configure, given)


def settings(
    file_settings: Optional[str] = None,
    *,
    get_file_settings: Optional[str] = None,
    ndef: Optional[str] = None,
    mode: Optional[str] = None,
) -> Any:
    """A tag's settings read back, as `sdm-vector settings --json` gives
    them: "valid" when the rules hold, each broken one in "broken", every
    field named, and with the NDEF file the template of its reads."""
    given = {"file_settings": _opt(file_settings, "file_settings"),
             "get_file_settings": _opt(get_file_settings, "get_file_settings"),
             "ndef": _opt(ndef, "ndef"), "mode": _opt(mode, "mode")}
    return _json_of(_library.sdm_settings, given)


def originality(uid: str, signature: str, *, public_key: Optional[str] = None) -> bool:
    """Whether the tag's Read_Sig signature of its UID verifies under NXP's
    NTAG 424 DNA key (or public_key)."""
    given = {"uid": _opt(uid, "uid"), "signature": _opt(signature, "signature"),
             "public_key": _opt(public_key, "public_key")}
    return bool(_json_of(_library.sdm_originality, given)["genuine"])


def _options_of(given: dict[str, Optional[bytes]]) -> ctypes.c_void_p:
    """The library's options, each set by its name; freed by the caller."""
    options = _library.sdm_options_new()
    if not options:
        raise MemoryError("sdm_options_new")
    error = _Error()
    try:
        for name, value in given.items():
            if value is not None:
                _raise(_library.sdm_options_set(options, name.encode(), value,
                                                ctypes.byref(error)), error)
    except BaseException:
        _library.sdm_options_free(options)
        raise
    return options


def derive(
    master_key: Key = None,
    uid: Optional[str] = None,
    suffix: Optional[str] = None,
    kdf: str = "an10922",
    key_no: int = 0,
    *,
    key: Key = None,
) -> str:
    """A tag's key in upper-case hex: AN10922's diversification of the master
    key with the UID and suffix, or with kdf="sdm-backend" (or
    "sdm-backend-legacy") its key number key_no (1 the meta read key, 2 the
    file read key). key= is master_key's older spelling, still taken."""
    if master_key is not None and key is not None:
        raise Error("master_key: and key, its older spelling, both given; give one")
    name = "key" if key is not None else "master_key"
    if isinstance(key_no, bool) or not isinstance(key_no, int):
        raise TypeError("key_no: expected a number, not " + type(key_no).__name__)
    # The library bounds key_no; a number past the C type's is past its
    # bound too, and must not wrap around into it.
    key_no = min(max(key_no, _INT_MIN), _INT_MAX)
    out = ctypes.create_string_buffer(65)
    error = _Error()
    status = _library.sdm_derive(_opt(kdf, "kdf"), _key(master_key if key is None else key, name),
                                 _opt(uid, "uid"), _opt(suffix, "suffix"), key_no, out,
                                 ctypes.byref(error))
    if name == "key" and status == _ERROR:
        # The library names the master master_key; a message names it as given.
        raise Error(error.message.decode("utf-8", "replace").replace("master_key", "key"))
    _raise(status, error)
    return out.value.decode()


def decode(
    url: Optional[str] = None,
    *,
    picc: Optional[str] = None,
    enc: Optional[str] = None,
    uid: Optional[str] = None,
    ctr: Optional[str] = None,
    tt: Optional[str] = None,
    meta_key: Key = None,
    file_key: Key = None,
    mode: Optional[str] = None,
    template: Optional[str] = None,
    kdf: Optional[str] = None,
    master_key: Key = None,
    div_suffix: Optional[str] = None,
    tt_offset: Optional[int] = None,
    diversify: bool = False,
    file_settings: Optional[str] = None,
    ndef: Optional[str] = None,
) -> Any:
    """A read without a MAC decrypted, as `sdm-vector decode --json` gives it:
    the URL, or its fields (picc, enc, uid, ctr, tt in hex). Nothing of it is
    authenticated; a card data tag that is wrong (a wrong meta key) gives
    picc_tag other than "c7" and nothing else of the read. A read that cannot
    be decrypted raises Error."""
    fields = {"picc": picc, "enc": enc, "uid": uid, "ctr": ctr, "tt": tt}
    given_fields = [name for name, value in fields.items() if value is not None]
    if url is not None and given_fields:
        raise Error(given_fields[0] + ": the read is given by url; give one or the other")
    given = {**_named(locals(), _READ_OPTIONS), "diversify": b"1" if diversify else None}

    def call(options: Any, out: Any, error: Any) -> int:
        if url is not None:
            data = _text_arg(url, "url")
            return _library.sdm_decode_url(options, data, len(data), out, error)
        read = _Fields(**{name: _text_arg(value, name)
                          for name, value in fields.items() if value is not None})
        return _library.sdm_decode_fields(options, ctypes.byref(read), out, error)

    return _json_of(call, given)
