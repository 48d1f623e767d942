"""sdm_check from Python beside a pure-Python verification with pyca's
cryptography, the one a Python back-end would otherwise write: reads a
second with one verify a read, and with verify_many of the whole set.
    python_bench.py [reads]   (SDM_CHECK_LIBRARY and PYTHONPATH set by bench/python)
"""

import hmac
import os
import subprocess
import sys
import tempfile
import time
from urllib.parse import parse_qs, urlsplit

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import sdm_check

META = bytes(range(16))
FILE = bytes(range(16, 32))


def pure_python_verify(url: str) -> bool:
    """NXP's AES scheme: decrypt the card data, CMAC of SV2 under the file
    key, CMAC of the empty input under that session key, odd bytes."""
    query = parse_qs(urlsplit(url).query)
    picc = bytes.fromhex(query["p"][0])
    mac = bytes.fromhex(query["c"][0])
    decryptor = Cipher(algorithms.AES(META), modes.CBC(bytes(16))).decryptor()
    plain = decryptor.update(picc) + decryptor.finalize()
    if plain[0] != 0xC7:
        return False
    sv2 = bytes([0x3C, 0xC3, 0x00, 0x01, 0x00, 0x80]) + plain[1:11]
    session = cmac.CMAC(algorithms.AES(FILE))
    session.update(sv2)
    session_key = session.finalize()
    full = cmac.CMAC(algorithms.AES(session_key)).finalize()
    return hmac.compare_digest(full[1::2], mac)


def rate(function, items) -> float:
    start = time.perf_counter()
    function(items)
    return (time.perf_counter() - start) / len(items) * 1e9


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    template = "https://tags.example.com/tap?p={picc}&c={mac}"
    urls = [sdm_check.make("04A1B2C3D4E5F6", counter % 16_777_216, meta_key=META, file_key=FILE,
                           template=template)["url"] for counter in range(count)]
    keys = sdm_check.Keys(META, FILE)
    single = min(1000, count)

    def pure(items):
        assert all(pure_python_verify(url) for url in items)

    def one_by_one(items):
        assert all(keys.verify(url).valid for url in items)

    def many(items):
        assert all(read.valid for read in keys.verify_many(items))

    def many_columns(jobs):
        def run(items):
            assert all(keys.verify_many(items, jobs=jobs).valid)
        return run

    def batch(jobs):
        # The same reads through sdm-vector batch, start-up included.
        def run(items):
            subprocess.run([os.environ["SDM_VECTOR"], "batch", "--meta-key", META.hex(),
                            "--file-key", FILE.hex(), "--quiet", "--no-replay-check",
                            "--jobs", str(jobs), log.name], stdout=subprocess.DEVNULL,
                           check=True)
        return run

    log = tempfile.NamedTemporaryFile("w", suffix=".log")
    log.write("\n".join(urls) + "\n")
    log.flush()
    baseline_ns = min(rate(pure, urls[:single]) for _ in range(3))
    verify_ns = min(rate(one_by_one, urls[:single]) for _ in range(3))
    many_ns = min(rate(many, urls) for _ in range(2))
    # verify_many read by its valid column beside batch, taking turns.
    for jobs in (1, 4):
        column_ns = batch_ns = float("inf")
        for _ in range(3):
            column_ns = min(column_ns, rate(many_columns(jobs), urls))
            batch_ns = min(batch_ns, rate(batch(jobs), urls))
        print(f"verify_many(jobs={jobs}), its valid column: {column_ns:6.0f} ns a read; "
              f"batch --jobs {jobs}: {batch_ns:6.0f} ns a read; {column_ns / batch_ns:4.2f}x")
    print(f"pure Python with pyca cryptography: {baseline_ns:8.0f} ns a read")
    print(f"sdm_check verify, one a read:       {verify_ns:8.0f} ns a read, "
          f"{baseline_ns / verify_ns:5.1f}x the pure-Python speed")
    print(f"sdm_check verify_many, {count} lines: {many_ns:6.0f} ns a read, "
          f"{baseline_ns / many_ns:5.1f}x the pure-Python speed")


if __name__ == "__main__":
    main()
