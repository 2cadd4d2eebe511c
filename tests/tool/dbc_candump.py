#!/usr/bin/python3
"""docs/brenlo.dbc, read by an independent DBC parser (the npm package
candied), decodes the candump log that `brenlo-sim run` writes, and the
decoded values are what the scenario put on the board."""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from checks import Failure, check

HERE = os.path.dirname(os.path.abspath(__file__))

SCENARIO = """\
at 0s analog temp4 1.75V
at 0s analog temp3 2.00V
at 0s analog temp2 2.20V
at 0s analog temp1 1.00V
at 0s analog temp5 3.30V
every 500ms from 2s serial A55A081122334400
at 10s input USER_IN2 high
at 10s input USER_IN9 high
every 1s from 31s to 35s can2 0A105695#23A5A537FA5A0000
at 35.5s watch tempsen SWstatus SWstatus_2
every 1s from 36s to 38s can2 0A105695#6414A537A0A50000
end 40s
"""



def ensure_candied():
    if os.path.isfile(os.path.join(HERE, "node_modules", "candied", "package.json")):
        return
    print("installing candied from package-lock.json")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=HERE, check=True, timeout=300)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--dbc", required=True)
    args = ap.parse_args()
    ensure_candied()
    with tempfile.TemporaryDirectory(prefix="brenlo-dbc-") as d:
        scn = os.path.join(d, "s.scn")
        with open(scn, "w") as f:
            f.write(SCENARIO)
        log = os.path.join(d, "can.log")
        trace = subprocess.run([args.tool, "run", "--candump", log, scn], check=True, capture_output=True,
                               text=True, timeout=120).stdout.splitlines()
        out = subprocess.run(["node", os.path.join(HERE, "decode_candump.cjs"), args.dbc, log], check=True,
                             capture_output=True, text=True, timeout=120).stdout.splitlines()
        frames = [json.loads(l) for l in out]
        try:
            verify(frames, trace)
        except Failure as e:
            print("FAILED:", e)
            return 1
    print("dbc decode: all checks passed")
    return 0


def verify(frames, trace):
    names = {f["message"] for f in frames}
    check(names == {"Command", "Status", "Insulation"}, f"every frame decodes to one of the three messages: {names}")
    watched = {}
    for l in trace:
        parts = l.split(" ")
        if parts[1] == "var":
            watched[parts[2]] = [int(v) for v in parts[3].split(",")]
    temps = watched["tempsen"]

    commands = [f for f in frames if f["message"] == "Command"]
    check(len(commands) == 8, f"the eight command frames of the scenario ({len(commands)})")
    first, last = commands[0]["values"], commands[-1]["values"]
    check(first == {"FanStartTemp": 35, "AcMainsOrder": 0xA5, "Gun1Order": 0xA5, "FanFullTemp": 55,
                    "GunFaultOrder": 0xFA, "LoadSharingOrder": 0x5A, "RestartOrder": 0, "Gun2Order": 0},
          "command bytes decode as sent")
    labels = commands[0]["labels"]
    check(labels["AcMainsOrder"] == "C_ON close" and labels["LoadSharingOrder"] == "C_OFF open"
          and labels["GunFaultOrder"] == "C12_ON both faulted", "command codes decode through their value tables")
    check(last["FanStartTemp"] == 100 and last["AcMainsOrder"] == 0x14 and
          commands[-1]["labels"]["GunFaultOrder"] == "C1_ON gun 1 faulted" and
          commands[-1]["labels"]["LoadSharingOrder"] == "C_ON close", "the second command decodes as sent")

    status = [f for f in frames if f["message"] == "Status"]
    check(len(status) == 8, f"one status frame answers each command frame ({len(status)})")
    for s in status:
        v = s["values"]
        check([v["ExhaustFanTemp"], v["DcPosTemp"], v["DcNegTemp"], v["DcPosTemp2"], v["DcNegTemp2"]] == temps,
              f"status at {s['time']}: temperatures {temps} degC as measured")
        check(v["DoorLock1"] == 1 and v["LoadShare2"] == 1, "door lock 1 and load-sharing input 2 tripped")
        others = ["EmergencyStop", "InsulationMonitorSilent", "Status0Bit3", "AcMainsInput", "GroundFault", "Rcd1",
                  "SurgeProtector", "Rcd2", "LoadShare1", "Status6Bit3", "Status6Bit4", "Status6Bit5", "Status6Bit6",
                  "Status6Bit7", "Reserved"]
        check(all(v[n] == 0 for n in others), "every other status bit, and the reserved byte, is 0")
    check(watched["SWstatus"] == [0x02] and watched["SWstatus_2"] == [0x04], "the bits are the board's status bytes")
    # The scenario's voltages, through the converter: about 37.64 V - 30 degC.
    for volts, t in zip([1.75, 2.00, 2.20, 1.00, 3.30], temps):
        check(abs(t - (37.64 * volts - 30)) <= 1.0, f"{volts} V reads {t} degC")

    insulation = [f for f in frames if f["message"] == "Insulation"]
    check(len(insulation) > 40, f"insulation frames every 600 ms ({len(insulation)})")
    v = insulation[-1]["values"]
    check(v == {"Imd1Status": 0x11, "Imd1ErrorFlag": 0x22, "Imd1IsolationLo": 0xE8, "Imd1IsolationHi": 0x03,
                "Imd2Status": 0x33, "Imd2ErrorFlag": 0x44, "Imd2IsolationLo": 0xE8, "Imd2IsolationHi": 0x03},
          "the insulation frame carries the monitor's block, isolation 1000 low byte first")
    check(all(f["bus"] == "can2" for f in frames), "everything is on can2")


if __name__ == "__main__":
    sys.exit(main())
