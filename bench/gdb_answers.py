#!/usr/bin/python3
"""The GDB server's cost and answer times, by hand (not a test):

  bench/gdb_answers.py [--tool build/host/brenlo-sim] [--elf build/stm32f407/brenlo.elf] [--span 10]

1. The board's speed with a debugger attached and continued (no breakpoint
   set) against the same run without one: host CPU seconds of each.
2. How soon a breakpoint hit and a single step answer: host time from the
   resume packet to its stop reply, over 200 of each (median and worst).
"""
import argparse
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "tool"))
import gdb_server as g  # noqa: E402  the tests' client and helpers


def scenario(path, span):
    with open(path, "w") as f:
        f.write("at 0s analog temp4 1.75V\n")
        f.write("every 500ms from 100ms to %ds serial A55A081122334400\n" % span)
        f.write("every 50ms from 200ms to %ds can2 0A105695#23A5A537005A0000\n" % span)
        f.write("end %ds\n" % span)


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def answer_times(c, packet, n):
    """Host seconds from each resume packet to its stop reply."""
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        c.s.sendall(c.frame(packet))
        c.ack()
        if c.reply() != b"S05":
            g.fail("no stop after %r" % packet)
        out.append(time.perf_counter() - t0)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default="build/host/brenlo-sim")
    ap.add_argument("--elf", default="build/stm32f407/brenlo.elf")
    ap.add_argument("--span", type=int, default=10)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp()
    args = argparse.Namespace(tool=a.tool, elf=a.elf, tmp=tmp, scn=os.path.join(tmp, "bench.scn"))
    scenario(args.scn, a.span)

    before = child_cpu()
    subprocess.run([a.tool, "run", "--image", a.elf, "--trace", os.devnull, args.scn], check=True)
    plain = child_cpu() - before

    before = child_cpu()
    board = g.Board(args, "attached")
    c = g.Client(board.port)
    c.s.settimeout(None)
    c.cmd(b"?")
    c.s.sendall(c.frame(b"c"))
    c.ack()
    if c.reply() != b"W00":
        g.fail("the run did not end under the debugger")
    board.finish()
    attached = child_cpu() - before
    print("%d s of virtual time: %.2f s CPU without a debugger, %.2f s with one attached and continued (%.0f%%)"
          % (a.span, plain, attached, 100.0 * plain / attached))

    board = g.Board(args, "answers")
    c = g.Client(board.port)
    c.cmd(b"?")
    tick = b"%x" % g.symbol(a.elf, "SysTick_Handler")
    c.cmd(b"Z0," + tick + b",2")
    hits = answer_times(c, b"c", 200)
    c.cmd(b"z0," + tick + b",2")
    steps = answer_times(c, b"s", 200)
    c.cmd(b"D")
    board.finish()
    for name, xs in (("breakpoint (1 ms of virtual time run between hits)", hits), ("single step", steps)):
        print("%s: median %.3f ms, worst %.3f ms" % (name, 1e3 * statistics.median(xs), 1e3 * max(xs)))


if __name__ == "__main__":
    main()
