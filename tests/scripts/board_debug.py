#!/usr/bin/python3
"""What can be checked of the real board's debugging without a board.

  gdb-commands     Tools/gdb/brenlo.gdb's commands on the ELF, no target:
                   the initial values from the image and crafted payloads
  openocd-config   OpenOCD accepts the interface and target files and the
                   GDB server's settings, stopping before it opens a probe
  flash-no-probe,  scripts/flash.sh and scripts/debug.sh, pointed at a probe
  debug-no-probe   serial that cannot exist: the reason and exit 2, no hang
  flash-no-elf     scripts/flash.sh refuses a missing image, exit 2
  openocd-answers  both scripts against a stand-in for openocd: the command
                   line they give it, and each failure read back into its
                   reason and exit code

Exits 77 (skipped) when gdb-multiarch or openocd is missing.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys

SKIP = 77
# No probe answers to this serial, so a probe on the desk is never touched.
ABSENT_SERIAL = "BRENLO-NO-SUCH-PROBE"


def need(tool):
    if shutil.which(tool) is None:
        print(f"SKIP: {tool} not installed (scripts/setup.sh installs it)")
        sys.exit(SKIP)


def fail(msg, out=""):
    print(f"FAIL: {msg}")
    if out:
        print("---- output ----\n" + out)
    sys.exit(1)


def gdb(root, elf, *commands):
    args = ["gdb-multiarch", "-nx", "-batch", "-x", os.path.join(root, "Tools/gdb/brenlo.gdb")]
    for c in commands:
        args += ["-ex", c]
    r = subprocess.run(args + [elf], capture_output=True, text=True, timeout=60)
    # Any error of the script (a misspelt symbol, a bad expression) is on stderr.
    if r.returncode != 0 or r.stderr.strip():
        fail(f"gdb: {commands}\n{r.stderr}", r.stdout)
    return r.stdout


def expect_lines(out, wanted, what):
    lines = [l.rstrip() for l in out.splitlines()]
    if lines != wanted:
        fail(what + "\nwanted:\n" + "\n".join(wanted), out)


def status_lines(b, sw, sw2, reserved=""):
    return [
        "status frame 0x0A100100: " + " ".join(f"{x:02x}" for x in b),
        f"  [0] SWstatus   0x{b[0]:02x}: {sw}",
        f"  [1] exhaust fan temperature    {b[1]} C",
        f"  [2] DC positive temperature    {b[2]} C",
        f"  [3] DC negative temperature    {b[3]} C",
        f"  [4] DC positive temperature 2  {b[4]} C",
        f"  [5] DC negative temperature 2  {b[5]} C",
        f"  [6] SWstatus_2 0x{b[6]:02x}: {sw2}",
        f"  [7] reserved   0x{b[7]:02x}{reserved}",
    ]


def literal(b):
    return "{" + ",".join(str(x) for x in b) + "}"


def gdb_commands(root, elf):
    need("gdb-multiarch")
    # The image's reset values: both payloads, chrgsts and the input flags 0.
    zero = [0] * 8
    out = gdb(root, elf, "brenlo-status", "brenlo-insulation", "brenlo-chrgsts", "brenlo-inputs")
    expect_lines(out, status_lines(zero, "none", "none") + [
        "insulation frame 0x0A100102: 00 00 00 00 00 00 00 00",
        "  [0] IMD1 status bits 0x00, error flag 0x00, isolation 0 (reading marked invalid)",
        "  [4] IMD2 status bits 0x00, error flag 0x00, isolation 0 (reading marked invalid)",
        "chrgsts: charging_G1 0  charging_G2 0  empress 0  doorlock 0  G1_fault 0  G2_fault 0  resetactive 0  G_fault 0",
        "inputs: Emergency_stop 0  doorlock1_stop 0  GndFaultDetected 0  ACMAIN_stop 0",
        "        RCD1_detect 0  RCD2_detect 0  loadshare_stop 0  SPD_detect 0  imd1_errorFlag 0",
        "  [0] SWstatus   0x00: none",
        "  [6] SWstatus_2 0x00: none",
    ], "the reset values")

    # Each status bit alone names its input; each byte lands where it belongs.
    sw_names = ["emergency-stop", "door-lock-1", "insulation-monitor-silent", "UNEXPECTED-bit3",
                "ac-mains", "ground-fault", "rcd-1", "spd"]
    sw2_names = ["rcd-2", "load-share-1", "load-share-2"] + ["UNEXPECTED-bits3-7"] * 5
    cases = []
    for bit in range(8):
        cases.append(([1 << bit, 21, 22, 23, 24, 25, 1 << bit, 0], sw_names[bit], sw2_names[bit], ""))
    cases.append(([0x81, 255, 0, 1, 2, 3, 0x05, 0], "emergency-stop spd", "rcd-2 load-share-2", ""))
    cases.append(([0, 0, 0, 0, 0, 0, 0, 0x40], "none", "none", " UNEXPECTED"))
    out = gdb(root, elf, *("brenlo-status " + literal(c[0]) for c in cases))
    want = []
    for b, sw, sw2, reserved in cases:
        want += status_lines(b, sw, sw2, reserved)
    expect_lines(out, want, "status decoding")

    # Isolation: low byte first; 1000 valid, 0 invalid, anything else flagged.
    out = gdb(root, elf, "brenlo-insulation {0x11,0x22,0xe8,0x03,0x44,0x55,0,0}",
              "brenlo-insulation {0,0,0x03,0xe8,1,0,0xe9,0x03}", "brenlo-status {1,2,3}")
    expect_lines(out, [
        "insulation frame 0x0A100102: 11 22 e8 03 44 55 00 00",
        "  [0] IMD1 status bits 0x11, error flag 0x22, isolation 1000 (reading valid)",
        "  [4] IMD2 status bits 0x44, error flag 0x55, isolation 0 (reading marked invalid)",
        "insulation frame 0x0A100102: 00 00 03 e8 01 00 e9 03",
        "  [0] IMD1 status bits 0x00, error flag 0x00, isolation 59395 UNEXPECTED",
        "  [4] IMD2 status bits 0x01, error flag 0x00, isolation 1001 UNEXPECTED",
        "status frame 0x0A100100: not an 8-byte payload: 3 elements",
    ], "insulation decoding and a short payload")

    # Breakpoints land on the handlers' own addresses; without "all" the
    # first three only.
    handlers = ["HAL_CAN_RxFifo0MsgPendingCallback", "Error_Handler", "HardFault_Handler",
                "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler"]
    out = gdb(root, elf, *(f'printf "handler %p\\n", {h}' for h in handlers),
              "brenlo-breaks", "delete", "brenlo-breaks all")
    addrs = re.findall(r"^handler (0x[0-9a-f]+)", out, re.M)
    found = re.findall(r"^Breakpoint \d+ at (0x[0-9a-f]+)", out, re.M)
    if len(addrs) != 6 or found != addrs[:3] + addrs:
        fail(f"breakpoints at {found}, handlers at {addrs}", out)


def openocd_config(root):
    need("openocd")
    for iface in ("interface/stlink.cfg", "interface/cmsis-dap.cfg"):
        # Stopped before init: the files and settings are parsed, no probe opened.
        r = subprocess.run(["openocd", "-f", iface, "-c", f"adapter serial {ABSENT_SERIAL}",
                            "-f", "target/stm32f4x.cfg", "-c", "bindto 127.0.0.1", "-c", "gdb_port 3333",
                            "-c", "telnet_port disabled", "-c", "tcl_port disabled",
                            "-c", "echo brenlo-config-ok; shutdown"],
                           capture_output=True, text=True, timeout=30)
        out = r.stdout + r.stderr
        if r.returncode != 0 or "brenlo-config-ok" not in out or "Error" in out:
            fail(f"openocd refused {iface} with target/stm32f4x.cfg (exit {r.returncode})", out)


def run_script(root, script, *args, **extra_env):
    env = dict(os.environ, BRENLO_PROBE_SERIAL=ABSENT_SERIAL, BRENLO_OPENOCD_TIMEOUT="20", **extra_env)
    env.pop("BRENLO_PROBE", None)
    return subprocess.run([os.path.join(root, "scripts", script), *args], capture_output=True,
                          text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def no_probe(root, elf, script):
    need("openocd")
    for probe in ("stlink", "cmsis-dap"):
        args = ["--probe", probe] + ([elf] if script == "flash.sh" else ["--port", str(free_port())])
        r = run_script(root, script, *args)
        want = f"{script}: no {probe} probe found with serial {ABSENT_SERIAL}"
        if r.returncode != 2 or want not in r.stderr:
            fail(f"{script} --probe {probe} without a probe: exit {r.returncode}, wanted 2 and '{want}'",
                 r.stdout + r.stderr)


def flash_no_elf(root, tmp):
    missing = os.path.join(tmp, "no-such.elf")
    not_elf = os.path.join(tmp, "not.elf")
    with open(not_elf, "w") as f:
        f.write("text, not an image\n")
    for path, want in ((missing, f"flash.sh: no image at {missing}"),
                       (not_elf, f"flash.sh: {not_elf} is not an ELF file")):
        r = run_script(root, "flash.sh", path)
        if r.returncode != 2 or want not in r.stderr or "openocd" in r.stdout.lower():
            fail(f"flash.sh {path}: exit {r.returncode}, wanted 2 and '{want}' before OpenOCD",
                 r.stdout + r.stderr)


FAKE_OPENOCD = """#!/usr/bin/python3
import os, sys
with open(os.environ["FAKE_ARGV"], "w") as f:
    f.write("\\n".join(sys.argv[1:]))
sys.stderr.write(os.environ["FAKE_LOG"] + "\\n")
sys.exit(int(os.environ["FAKE_RC"]))
"""


def openocd_answers(root, elf, tmp):
    fake = os.path.join(tmp, "openocd")
    with open(fake, "w") as f:
        f.write(FAKE_OPENOCD)
    os.chmod(fake, 0o755)
    argv_file = os.path.join(tmp, "argv")
    board = ["-f", "interface/stlink.cfg", "-c", f"adapter serial {ABSENT_SERIAL}", "-f", "target/stm32f4x.cfg"]

    # What each script asks of OpenOCD when it succeeds.
    r = run_script(root, "flash.sh", elf, BRENLO_OPENOCD=fake, FAKE_ARGV=argv_file, FAKE_LOG="", FAKE_RC="0")
    argv = open(argv_file).read().split("\n")
    if r.returncode != 0 or argv != board + ["-c", "program {" + elf + "} verify reset exit"] \
            or "flash: written, verified and reset" not in r.stdout:
        fail(f"flash.sh: exit {r.returncode}, openocd given {argv}", r.stdout + r.stderr)
    r = run_script(root, "debug.sh", "--probe", "cmsis-dap", "--port", "4711", BRENLO_OPENOCD=fake,
                   FAKE_ARGV=argv_file, FAKE_LOG="", FAKE_RC="0")
    argv = open(argv_file).read().split("\n")
    want = ["-f", "interface/cmsis-dap.cfg"] + board[2:] + [
        "-c", "bindto 127.0.0.1", "-c", "gdb_port 4711", "-c", "telnet_port disabled", "-c", "tcl_port disabled"]
    attach = "gdb-multiarch -x Tools/gdb/brenlo.gdb build/stm32f407/brenlo.elf -ex 'target extended-remote :4711'"
    if r.returncode != 0 or argv != want or attach not in r.stdout:
        fail(f"debug.sh: exit {r.returncode}, openocd given {argv}", r.stdout + r.stderr)

    # OpenOCD's failures, as each script reports them.
    cases = [
        ("Error: libusb_open() failed with LIBUSB_ERROR_ACCESS\nError: open failed", "1", 2,
         "probe is there but not accessible"),
        ("Error: init mode failed (unable to connect to the target)", "1", 1, "probe found no target"),
        ("** Programming Failed **", "1", 1, "openocd failed (exit 1)"),
        ("", "124", 1, "did not finish within 20s"),
    ]
    for log, rc, code, reason in cases:
        for script in ("flash.sh", "debug.sh"):
            if script == "debug.sh" and rc == "124":
                continue  # the GDB server runs until stopped
            args = [elf] if script == "flash.sh" else []
            r = run_script(root, script, *args, BRENLO_OPENOCD=fake, FAKE_ARGV=argv_file, FAKE_LOG=log, FAKE_RC=rc)
            if r.returncode != code or f"{script}: " not in r.stderr or reason not in r.stderr:
                fail(f"{script} on openocd's '{log}' (exit {rc}): exit {r.returncode}, wanted {code} and '{reason}'",
                     r.stdout + r.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True,
                    choices=["gdb-commands", "openocd-config", "flash-no-probe", "debug-no-probe", "flash-no-elf",
                             "openocd-answers"])
    ap.add_argument("--root", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--tmp", required=True)
    a = ap.parse_args()
    if a.case in ("gdb-commands", "flash-no-probe", "openocd-answers") and not os.path.isfile(a.elf):
        fail(f"no image at {a.elf}: scripts/build-target.sh builds it")
    os.makedirs(a.tmp, exist_ok=True)
    if a.case == "gdb-commands":
        gdb_commands(a.root, a.elf)
    elif a.case == "openocd-config":
        openocd_config(a.root)
    elif a.case == "flash-no-probe":
        no_probe(a.root, a.elf, "flash.sh")
    elif a.case == "debug-no-probe":
        no_probe(a.root, a.elf, "debug.sh")
    elif a.case == "openocd-answers":
        openocd_answers(a.root, a.elf, a.tmp)
    else:
        flash_no_elf(a.root, a.tmp)
    print("PASS")


if __name__ == "__main__":
    main()
