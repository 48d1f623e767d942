"""One virtual reader with a pcscd of its own, for tests that run several
side by side: pcscd takes one socket folder, /run/pcscd, and vpcd one reader
entry a pcscd (two entries share their slots), so each lane is a process in
a mount namespace of its own (private_pcscd.sh) that starts pcscd there and
runs, for the test, the commands that must reach it. One JSON object a line
in, its answer a line out:
  {"present": READER}              whether a card shows there within 30 s
  {"absent": READER}               whether it has gone within 30 s
  {"run": [ARG...]}                exit status, output, error and seconds
Started as: private_pcscd.sh python3 pcsc_lane.py FOLDER NAME PORT"""

import json
import os
import subprocess
import sys
import time

from conftest import VPCD, card_present, wait_until


def answer(request):
    if "present" in request:
        return {"ok": wait_until(lambda: card_present(request["present"]), 30)}
    if "absent" in request:
        return {"ok": wait_until(lambda: not card_present(request["absent"]), 30)}
    started = time.monotonic()
    try:
        done = subprocess.run(request["run"], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as expired:
        return {"status": None, "out": "", "err": "still running after %s s" % expired.timeout,
                "seconds": time.monotonic() - started}
    return {"status": done.returncode, "out": done.stdout, "err": done.stderr,
            "seconds": time.monotonic() - started}


def main(folder, name, port):
    if os.environ.get("SDM_PCSC_PRIVATE") != "yes" or os.path.exists("/run/pcscd/pcscd.comm"):
        print(json.dumps({"ready": False, "why": os.environ.get("SDM_PCSC_PRIVATE", "")}),
              flush=True)
        return
    conf = os.path.join(folder, "reader.conf.d")
    os.makedirs(conf)
    with open(os.path.join(conf, "vpcd"), "w") as entry:
        entry.write('FRIENDLYNAME "%s"\nDEVICENAME /dev/null:0x%X\nLIBPATH %s\nCHANNELID 0x%X\n'
                    % (name, port, VPCD, port))
    with open(os.path.join(folder, "pcscd.log"), "w") as log:
        pcscd = subprocess.Popen(["pcscd", "--foreground", "-c", conf], stdout=log,
                                 stderr=subprocess.STDOUT)
        try:
            ready = wait_until(lambda: os.path.exists("/run/pcscd/pcscd.comm"))
            print(json.dumps({"ready": ready}), flush=True)
            for line in sys.stdin:
                print(json.dumps(answer(json.loads(line))), flush=True)
        finally:
            pcscd.terminate()
            pcscd.wait(timeout=10)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
