"""What the serve tests share: the command under test, a server started on a
free loopback port, requests over a real HTTP client, and reads made by
sdm-vector make (whose cryptography the differential tests check against
OpenSSL)."""

import http.client
import json
import os
import re
import signal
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
