#!/usr/bin/python3
"""How closely `brenlo-sim serve --speed X` keeps X: virtual time gained over
WALL wall seconds (default 10), read from two `watch` answers, for each X.

    bench/serve_pace.py [--tool build/host/brenlo-sim] [--wall 10] [--scenario bench/charging-10min.scn] X...

Without X it measures what `run` reaches on the scenario first and tries
1, 10, 50, 100 and steps up to that speed.
"""
import argparse
import os
import re
import subprocess
import tempfile
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_speed(tool, scenario):
    end = None
    with open(scenario) as f:
        for line in f:
            w = line.split()
            if w and w[0] == "end":
                end = w[1]
    assert end and end.endswith("s") and not end.endswith("ms")
    t0 = time.monotonic()
    subprocess.run([tool, "run", "--trace", "/dev/null", scenario], check=True)
    return float(end[:-1]) / (time.monotonic() - t0)


def longer(scenario, directory):
    """The scenario with its end moved far out, so that serve outlasts the
    measurement at any speed."""
    with open(scenario) as f:
        text = f.read()
    path = os.path.join(directory, "long.scn")
    with open(path, "w") as f:
        f.write(re.sub(r"(?m)^end .*$", "end 10000000s", text))
    return path


def pace(tool, scenario, speed, wall):
    p = subprocess.Popen([tool, "serve", "--speed", str(speed), scenario], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    answers = []
    cond = threading.Condition()

    def read():
        for line in p.stdout:
            if " var startCAN " in line:
                with cond:
                    answers.append((time.monotonic(), float(line.split(" ", 1)[0])))
                    cond.notify_all()

    threading.Thread(target=read, daemon=True).start()

    def ask():
        n = len(answers)
        sent = time.monotonic()
        p.stdin.write("watch startCAN\n")
        p.stdin.flush()
        with cond:
            cond.wait_for(lambda: len(answers) > n, timeout=30)
        return sent, answers[n][1]

    time.sleep(0.5)  # past start-up
    w0, v0 = ask()
    time.sleep(wall)
    w1, v1 = ask()
    p.stdin.write("quit\n")
    p.stdin.flush()
    p.wait(timeout=30)
    err = p.stderr.read()
    return (v1 - v0) / (w1 - w0), err


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build/host/brenlo-sim"))
    ap.add_argument("--scenario", default=os.path.join(ROOT, "bench/charging-10min.scn"))
    ap.add_argument("--wall", type=float, default=10.0)
    ap.add_argument("speeds", nargs="*", type=float)
    a = ap.parse_args()
    speeds = a.speeds
    if not speeds:
        top = run_speed(a.tool, a.scenario)
        print(f"run reaches {top:.0f}x on {os.path.basename(a.scenario)}")
        speeds = [s for s in (1, 10, 50, 100, 150, 200, 250, 300) if s < top] + [round(top * 0.95)]
    worst = 0.0
    tmp = tempfile.TemporaryDirectory()
    long_scenario = longer(a.scenario, tmp.name)
    for s in speeds:
        got, err = pace(a.tool, long_scenario, s, a.wall)
        off = (got - s) / s * 100
        worst = max(worst, abs(off))
        note = " [" + err.strip().replace("\n", "; ") + "]" if err.strip() else ""
        print(f"--speed {s:>7g}: {got:9.2f}x over {a.wall:g} wall s ({off:+.2f} %){note}")
    print(f"worst deviation {worst:.2f} % (target: within 2 %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
