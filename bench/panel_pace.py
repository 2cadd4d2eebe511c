#!/usr/bin/python3
"""What a panel costs `brenlo-sim serve`.

  bench/panel_pace.py [BRENLO_SIM] [--seconds S] [--pages N]

1. Pace: `serve --speed 100 --panel` with N pages reading, over S wall
   seconds: virtual seconds per wall second against the 100 asked (within 2 %).
2. Cost of a page: `serve --speed 1000000` (as fast as the host can) with the
   panel and no page, then with N pages reading: the speed each reaches.

Virtual time is read from the trace: a `watch` sent on standard input at two
wall instants is traced with the virtual time it entered at.
"""

import base64
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Page(threading.Thread):
    """A page that reads every snapshot, as a browser does."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.s = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        self.bytes = 0
        self.snapshots = 0
        self.stop = False

    def run(self):
        buf = b""
        while not self.stop:
            try:
                got = self.s.recv(65536)
            except OSError:
                return
            if not got:
                return
            self.bytes += len(got)
            self.snapshots += got.count(b'"type":"snapshot"')


def serve(sim, scn, speed, pages, seconds, panel=True):
    with tempfile.TemporaryDirectory() as work:
        trace = os.path.join(work, "t")
        p = subprocess.Popen([sim, "serve", "--speed", str(speed), "--trace", trace, scn] +
                             (["--panel", "127.0.0.1:0"] if panel else []),
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        port = int(re.search(r":(\d+)/", p.stderr.readline()).group(1)) if panel else 0
        readers = [Page(port) for _ in range(pages)]
        for r in readers:
            r.start()
        time.sleep(1.0)  # past the start, the pages connected
        p.stdin.write("watch SWstatus\n")
        p.stdin.flush()
        w0 = time.monotonic()
        n0 = sum(r.snapshots for r in readers)
        time.sleep(seconds)
        n1 = sum(r.snapshots for r in readers)
        p.stdin.write("watch SWstatus\n")
        p.stdin.flush()
        w1 = time.monotonic()
        time.sleep(0.2)
        p.stdin.write("quit\n")
        p.stdin.close()
        p.wait(timeout=60)
        for r in readers:
            r.stop = True
        times = [float(l.split()[0]) for l in open(trace) if " outside watch SWstatus" in l]
        assert len(times) == 2, times
        got = (n1 - n0) / max(1, len(readers)) / (w1 - w0)
        return (times[1] - times[0]) / (w1 - w0), got


def main():
    args = sys.argv[1:]
    sim = os.path.join(ROOT, "build", "host", "brenlo-sim")
    seconds, pages = 5.0, 2
    while args:
        a = args.pop(0)
        if a == "--seconds":
            seconds = float(args.pop(0))
        elif a == "--pages":
            pages = int(args.pop(0))
        else:
            sim = a
    long_scn = tempfile.NamedTemporaryFile("w", suffix=".scn", delete=False)
    # The bundled session's traffic, long enough for the fastest run.
    long_scn.write("every 500ms from 2s to 100000s serial A55A081122334400\n"
                   "every 1s from 31s to 100000s can2 0A105695#23A5A537005A0000\nend 100000s\n")
    long_scn.close()
    try:
        pace, rate = serve(sim, long_scn.name, 100, pages, seconds)
        print("serve --speed 100, %d pages: %.2fx (%.2f %% off), %.1f snapshots/s per page"
              % (pages, pace, abs(pace - 100), rate))
        bare, _ = serve(sim, long_scn.name, 1000000, 0, seconds, panel=False)
        alone, _ = serve(sim, long_scn.name, 1000000, 0, seconds)
        print("as fast as it can: %.0fx without --panel, %.0fx with the panel and no page" % (bare, alone))
        watched, rate = serve(sim, long_scn.name, 1000000, pages, seconds)
        print("as fast as it can: %.0fx with no page, %.0fx with %d pages (%.2f %% less), %.1f snapshots/s per page"
              % (alone, watched, pages, 100 * (alone - watched) / alone, rate))
    finally:
        os.unlink(long_scn.name)


if __name__ == "__main__":
    main()
