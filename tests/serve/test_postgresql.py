"""serve with its replay state in PostgreSQL: a throwaway server, made by
initdb and pg_ctl in a temporary folder and listening on loopback only,
shared by two serve instances."""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from conftest import NXP_TAP, SDM_VECTOR, ZERO, make_taps, sdm_vector, tap_at_once, wait_until

ZERO_KEYS = ("--meta-key", ZERO, "--file-key", ZERO)


def postgresql_program(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    return found[-1] if found else shutil.which(name)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Postgresql:
    def __init__(self):
        self.initdb = postgresql_program("initdb")
        self.pg_ctl = postgresql_program("pg_ctl")
        if not self.initdb or not self.pg_ctl or not shutil.which("psql"):
            pytest.skip("PostgreSQL is not installed: Debian's postgresql package has initdb, "
                        "pg_ctl and psql")
        self.folder = tempfile.mkdtemp(prefix="sdm-pg-")
        # PostgreSQL will not run as root: then it runs as nobody.
        self.as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.folder, "nobody")
            self.as_user = ["runuser", "-u", "nobody", "--"]
        self.data = os.path.join(self.folder, "data")
        self.port = free_port()
        self.url = "postgresql://postgres@127.0.0.1:%d/postgres" % self.port
        self.run(self.initdb, "-D", self.data, "-A", "trust", "-U", "postgres", "--no-sync")
        self.start()

    def run(self, *args):
        subprocess.run([*self.as_user, *args], check=True, capture_output=True, timeout=120)

    def start(self):
        options = "-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off" % (self.port,
                                                                             self.folder)
        self.run(self.pg_ctl, "-D", self.data, "-o", options, "-w", "-l",
                 os.path.join(self.folder, "log"), "start")

    def stop(self):
        self.run(self.pg_ctl, "-D", self.data, "-m", "immediate", "-w", "stop")

    def sql(self, statement):
        done = subprocess.run(["psql", "-X", "-q", "-t", "-A", self.url, "-c", statement],
                              check=True, capture_output=True, text=True, timeout=60)
        return done.stdout.strip()

    def remove(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def postgresql():
    server = Postgresql()
    yield server
    server.remove()


def test_two_instances_accept_each_read_once(start_server, postgresql):
    servers = [start_server(*ZERO_KEYS, "--state", postgresql.url, "--threads", "4")
               for _ in range(2)]
    assert "replay state in postgresql" in servers[0].first_line
    for target in make_taps("04AB000000CD01", 10, 6):
        assert tap_at_once(servers, target, 24) == [200] + [403] * 23
    # A read one instance accepted is a replay at the other, which names the
    # counter on record.
    assert servers[0].get(NXP_TAP)[0] == 200
    status, _, body = servers[1].get(NXP_TAP)
    assert status == 403 and json.loads(body)["replay"] == {"checked": True, "last_counter": 61}
    # A valid tap names the counter accepted before it, at either instance.
    status, _, body = servers[1].get(make_taps("04DE5F1EACC040", 62, 1)[0])
    assert status == 200 and json.loads(body)["replay"] == {"checked": True, "last_counter": 61}
    assert postgresql.sql("SELECT encode(uid, 'hex') || ' ' || counter FROM sdm_counters "
                          "ORDER BY uid") == "04ab000000cd01 15\n04de5f1eacc040 62"
    for server in servers:
        status, rest = server.stop()
        assert status == 0, rest


def test_the_pool_is_bounded_whatever_the_threads(start_server, postgresql):
    def connections():
        return int(postgresql.sql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                  "'client backend' AND pid <> pg_backend_pid()"))

    # 64 threads, yet the default pool: two instances fit a default server.
    servers = [start_server(*ZERO_KEYS, "--state", postgresql.url, "--threads", "64")
               for _ in range(2)]
    assert connections() == 16
    for server in servers:
        status, rest = server.stop()
        assert status == 0, rest
    server = start_server(*ZERO_KEYS, "--state", postgresql.url, "--pool-size", "3")
    assert connections() == 3
    targets = make_taps("04AB000000CD03", 1, 40)
    assert sorted({server.get(target)[0] for target in targets}) == [200]
    status, rest = server.stop()
    assert status == 0, rest


def test_the_schema_is_made_once_and_its_version_checked(start_server, postgresql):
    first = start_server(*ZERO_KEYS, "--state", postgresql.url)
    assert postgresql.sql("SELECT value FROM sdm_vector_meta WHERE name = 'schema_version'") == "1"
    assert first.stop()[0] == 0
    postgresql.sql("UPDATE sdm_vector_meta SET value = 2")
    with pytest.raises(AssertionError, match="schema version 2, this one reads 1"):
        start_server(*ZERO_KEYS, "--state", postgresql.url)


def test_a_database_that_goes_away_refuses_taps_until_it_is_back(start_server, postgresql):
    server = start_server(*ZERO_KEYS, "--state", postgresql.url, "--threads", "2")
    targets = make_taps("04AB000000CD02", 1, 3)
    assert server.get(targets[0])[0] == 200
    postgresql.stop()
    status, _, body = server.get(targets[1])
    assert status == 503 and list(json.loads(body)) == ["error"]
    assert server.get("/healthz")[0] == 503
    postgresql.start()
    # Each connection of the pool is made again as it is next used.
    assert wait_until(lambda: server.get("/healthz")[0] == 200)
    assert server.get(targets[1])[0] == 200
    assert server.get(targets[1])[0] == 403
    status, rest = server.stop(signal.SIGTERM)
    assert status == 0, rest


def test_the_servers_notices_are_lines_of_its_own(start_server, postgresql):
    # A backend killed makes PostgreSQL end every other one with a warning,
    # which libpq hands over as a notice: it is one of serve's lines. The
    # backend killed is another client's, so that serve's one connection is
    # among those warned.
    server = start_server(*ZERO_KEYS, "--state", postgresql.url, "--pool-size", "1",
                          "--threads", "1")
    assert server.get(NXP_TAP)[0] == 200
    serve_backend = ("SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' "
                     "AND pid <> pg_backend_pid()")
    # PostgreSQL sends its warning to each backend it ends as best it can,
    # and may end one before it does: three crashes, a warning at least once.
    for _ in range(3):
        crash_another_backend(server, postgresql, serve_backend)
    status, rest = server.stop()
    assert status == 0
    lines = rest.splitlines()
    assert ("sdm-vector serve: PostgreSQL: WARNING:  terminating connection because of crash "
            "of another server process") in lines, rest
    assert all(line.startswith("sdm-vector serve: ") for line in lines), rest


def crash_another_backend(server, postgresql, serve_backend):
    """Kills another client's backend, and waits until serve answers again on
    a connection made after the crash."""
    before = set(postgresql.sql(serve_backend).split())
    sleeper = subprocess.Popen(["psql", "-X", "-q", postgresql.url, "-c", "SELECT pg_sleep(60)"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def serve_reconnected():
        # serve answers again, on a backend made after the crash.
        try:
            answered = server.get("/healthz")[0] == 200
            now = set(postgresql.sql(serve_backend).split())
            return answered and bool(now) and not now & before
        except subprocess.CalledProcessError:  # the server still recovering
            return False

    try:
        sleeping = ("SELECT pid FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%' AND "
                    "pid <> pg_backend_pid()")
        assert wait_until(lambda: postgresql.sql(sleeping) != "")
        os.kill(int(postgresql.sql(sleeping).split()[0]), signal.SIGKILL)
        assert wait_until(serve_reconnected, timeout=30)
    finally:
        sleeper.kill()
        sleeper.wait()


def made_urls(uid, first, count):
    made = sdm_vector("make", *ZERO_KEYS, "--uid", uid, "--counter", str(first), "--count",
                      str(count), "--template",
                      "http://tags.example/tap?picc_data={picc}&cmac={mac}", "--json")
    return [json.loads(line)["url"] for line in made.stdout.splitlines()]


def test_batches_on_several_machines_share_one_counter_table(postgresql, tmp_path):
    # Every read of six tags twice, one copy in each half of the log: two
    # batches on the halves, run at once, accept each read exactly once.
    reads = [url for tag in range(6) for url in made_urls("04BA00000000%02X" % tag, 1, 40)]
    halves = []
    for index, order in enumerate((reads, list(reversed(reads)))):
        path = tmp_path / ("half%d.log" % index)
        path.write_text("\n".join(order) + "\n")
        halves.append(path)
    batches = [subprocess.Popen([SDM_VECTOR, "batch", *ZERO_KEYS, "--state", postgresql.url,
                                 "--quiet", "--jobs", "2", str(path)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for path in halves]
    outputs = [batch.communicate(timeout=120) for batch in batches]
    lines = [[json.loads(line) for line in out.splitlines()] for out, _ in outputs]
    assert [len(half) for half in lines] == [len(reads)] * 2
    valid = {}
    for half in lines:
        for line in half:
            key = (line["uid"], line["counter"])
            assert line["reason"] in (None, "replay"), line
            if line["reason"] is None:
                assert key not in valid, key
                valid[key] = line
            elif "previous" in line:
                # Refused by the shared table: the counter on record is at
                # least this one.
                assert line["previous"]["counter"] >= line["counter"], line
    # No read was accepted twice, and the table holds each tag's last counter.
    assert sorted(postgresql.sql("SELECT encode(uid, 'hex') || ' ' || counter FROM sdm_counters "
                                 "ORDER BY uid").splitlines()) == [
        "04ba00000000%02x 40" % tag for tag in range(6)]
    assert all(batch.returncode == 1 for batch in batches)


def test_a_batch_whose_database_goes_away_stops_with_a_message(postgresql, tmp_path):
    log = tmp_path / "reads.log"
    log.write_text("\n".join(made_urls("04BB000000CD01", 1, 5)) + "\n")
    postgresql.stop()
    done = subprocess.run([SDM_VECTOR, "batch", *ZERO_KEYS, "--state", postgresql.url,
                           str(log)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("sdm-vector: --state: cannot connect to PostgreSQL: "), done.stderr
    postgresql.start()
