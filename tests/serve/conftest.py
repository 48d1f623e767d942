"""What the serve tests share: the command under test, a server started on a
free loopback port, requests over a real HTTP client, and reads made by
sdm-vector make (whose cryptography the differential tests check against
OpenSSL), and a pcscd of the test's own with vsmartcard's virtual readers."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

SDM_VECTOR = os.environ.get("SDM_VECTOR", "sdm-vector")
ZERO = "00" * 16
# NXP AN12196's example read, all keys zero: UID 04DE5F1EACC040, counter 61.
NXP_PICC = "EF963FF7828658A599F3041510671E88"
NXP_MAC = "94EED9EE65337086"
NXP_TAP = "/tap?picc_data=" + NXP_PICC + "&cmac=" + NXP_MAC


class Server:
    """sdm-vector serve on 127.0.0.1 and a port of its own choosing."""

    def __init__(self, *args, env=None):
        command = [SDM_VECTOR, "serve", "--listen", "127.0.0.1:0", *args]
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env={**os.environ, **(env or {})}, text=True)
        self.first_line = self.process.stderr.readline()
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.first_line)
        if not match:
            rest = self.process.stderr.read()
            self.process.wait(timeout=30)
            raise AssertionError("serve did not start: " + self.first_line + rest)
        self.port = int(match.group(1))
        self.host = "127.0.0.1:%d" % self.port

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, connection=None):
        """(status, headers, body text) of one request."""
        own = connection is None
        connection = connection or self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            if own:
                connection.close()

    def get(self, path, headers=None, connection=None):
        return self.request("GET", path, headers=headers, connection=connection)

    def post(self, path, members, headers=None, connection=None):
        body = members if isinstance(members, (bytes, str)) else json.dumps(members)
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        return self.request("POST", path, body=body, headers=all_headers, connection=connection)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Exit status and what it wrote on standard error after its first line."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        rest = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode, rest


@pytest.fixture
def start_server():
    started = []

    def start(*args, env=None):
        server = Server(*args, env=env)
        started.append(server)
        return server

    yield start
    for server in started:
        if server.process.poll() is None:
            server.process.kill()
            server.process.wait()
            server.process.stdout.close()
            server.process.stderr.close()


def sdm_vector(*args, check=True):
    done = subprocess.run([SDM_VECTOR, *args], capture_output=True, text=True, timeout=120)
    if check and done.returncode not in (0, 1):
        raise AssertionError(" ".join(args) + ": " + done.stderr)
    return done


def make_taps(uid, first, count, template="http://tags.example/tap?picc_data={picc}&cmac={mac}",
              keys=("--meta-key", ZERO, "--file-key", ZERO), extra=()):
    """The request targets of count reads of a tag, counters first, first+1, ..."""
    made = sdm_vector("make", *keys, "--uid", uid, "--counter", str(first), "--count",
                      str(count), "--template", template, "--json", *extra)
    targets = []
    for line in made.stdout.splitlines():
        url = json.loads(line)["url"]
        after_scheme = url.index("://") + 3
        targets.append(url[url.index("/", after_scheme):])
    return targets


def tap_at_once(servers, target, count):
    """The statuses of count requests of one target, each on a connection of its own
    made beforehand, all let go at once, shared out among the servers; sorted."""
    barrier = threading.Barrier(count)
    statuses = []

    def tap(server):
        connection = server.connection()
        connection.connect()
        barrier.wait()
        statuses.append(server.get(target, connection=connection)[0])
        connection.close()

    threads = [threading.Thread(target=tap, args=(servers[i % len(servers)],))
               for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sorted(statuses)


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


VPCD = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"


def skip_without_private_pcscd():
    """pcscd, vpcd and pyscard installed, and PC/SC's socket folder the
    test's own (tests/serve/private_pcscd.sh, which ctest runs these tests
    under): pcscd and libpcsclite know no other than /run/pcscd."""
    if not shutil.which("pcscd") or not os.path.exists(VPCD):
        pytest.skip("pcscd or vsmartcard-vpcd is not installed (Debian's pcscd, vsmartcard-vpcd)")
    pytest.importorskip("smartcard", reason="pyscard is not installed (python3-pyscard)")
    private = os.environ.get("SDM_PCSC_PRIVATE", "")
    if private != "yes":
        why = private[len("no: "):] if private.startswith("no: ") else (
            "run it under tests/serve/private_pcscd.sh, as ctest does")
        pytest.skip("/run/pcscd, PC/SC's socket folder, would be the machine's: " + why)
    if os.path.exists("/run/pcscd/pcscd.comm"):
        pytest.skip("another pcscd holds /run/pcscd/pcscd.comm")


def vpcd_port():
    """A loopback port that is free, and the next one too: vpcd's second
    reader listens there."""
    while True:
        with socket.socket() as first:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            if port >= 65535:
                continue
            with socket.socket() as second:
                try:
                    second.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
                return port


@pytest.fixture
def start_pcscd(tmp_path):
    """start(name) runs pcscd with a virtual reader of that name (its first
    slot is "NAME 00 00"), and gives its vpcd port. One a pcscd: vpcd's
    entries share their slots."""
    skip_without_private_pcscd()
    started = []

    def start(name):
        conf = tmp_path / "reader.conf.d"
        conf.mkdir()
        port = vpcd_port()
        (conf / "vpcd").write_text(
            'FRIENDLYNAME "%s"\nDEVICENAME /dev/null:0x%X\nLIBPATH %s\nCHANNELID 0x%X\n'
            % (name, port, VPCD, port))
        log = open(tmp_path / "pcscd.log", "w")
        started.append((subprocess.Popen(["pcscd", "--foreground", "-c", str(conf)],
                                         stdout=log, stderr=subprocess.STDOUT), log))
        assert wait_until(lambda: os.path.exists("/run/pcscd/pcscd.comm")), "pcscd did not start"
        return port

    yield start
    for process, log in started:
        process.terminate()
        process.wait(timeout=10)
        log.close()


def card_present(reader):
    """Whether a card is on the reader, each context and handle released at
    once: pcscd holds a reader's handles to a bound."""
    from smartcard import scard
    result, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    if result != scard.SCARD_S_SUCCESS:
        return False
    try:
        result, card, _ = scard.SCardConnect(context, reader, scard.SCARD_SHARE_SHARED,
                                             scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        if result == scard.SCARD_S_SUCCESS:
            scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
        return result == scard.SCARD_S_SUCCESS
    finally:
        scard.SCardReleaseContext(context)
