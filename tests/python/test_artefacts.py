"""What a session leaves to look at: its statements as a scenario that
`brenlo-sim run` repeats event for event, and the tool's writers (candump,
VCD, SVG) from Python; and the pytest plugin saving all of it for a failing
test."""

import os
import subprocess
import sys
from fractions import Fraction

import can
import pytest

import brenlo

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(brenlo.__file__)))
COMMAND = 0x0A105695
CLOSE_GUN1 = bytes.fromhex("23A5A537005A0000")


def drive(board):
    """A session whose statements fall between the trace's microseconds."""
    board.analog("temp2", 1.5)
    board.run_until(31.0)
    board.can2.send(can.Message(arbitration_id=COMMAND, data=CLOSE_GUN1))
    assert board.can2.recv(timeout=0.1, arbitration_id=0x0A100100) is not None
    board.run_for(Fraction(7, brenlo.UNITS_PER_SECOND))
    assert board.ticks % (brenlo.UNITS_PER_SECOND // 1_000_000) != 0
    between = board.ticks
    board.input("USER_IN2", True)
    board.can2.send(can.Message(arbitration_id=0x0A105695, is_remote_frame=True, dlc=8))
    board.can1.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01\x02"))
    board.watch("chrgsts.charging_G1")
    board.fail("HAL_CAN_AddTxMessage", 2)
    board.run_for(0.4)
    return between


def untraced(lines):
    return [line for line in lines if " outside " not in line]


def test_the_session_reruns_with_the_tool(board, tool, tmp_path):
    between = drive(board)
    outside = [line.split(" ", 2)[2] for line in board.trace() if " outside " in line]
    assert outside == ["analog temp2 1.500000000V", "can2 0A105695#23A5A537005A0000", "input USER_IN2 high",
                       "can2 0A105695#R8", "can1 123#0102", "watch chrgsts.charging_G1",
                       "fail HAL_CAN_AddTxMessage 2"]
    # Each statement at its very instant, not the trace's microsecond.
    at = [line.split()[1] for line in board.scenario().splitlines() if "USER_IN2" in line]
    assert [round(Fraction(t[:-1]) * brenlo.UNITS_PER_SECOND) for t in at] == [between]
    scn = tmp_path / "session.scn"
    board.write_scenario(scn)
    run = subprocess.run([tool, "run", str(scn)], capture_output=True, text=True, timeout=60, check=True)
    assert run.stdout.splitlines() == untraced(board.trace())


def test_writers_as_the_tool_and_the_board_goes_on(board, tool, tmp_path):
    drive(board)
    board.write_outputs(candump=tmp_path / "py.log", vcd=tmp_path / "py.vcd", svg=tmp_path / "py.svg")
    board.write_scenario(tmp_path / "s.scn")
    subprocess.run([tool, "run", "--candump", str(tmp_path / "tool.log"), "--vcd", str(tmp_path / "tool.vcd"),
                    "--svg", str(tmp_path / "tool.svg"), "--trace", os.devnull, str(tmp_path / "s.scn")],
                   check=True, timeout=60)
    for ext in ("log", "vcd"):
        assert (tmp_path / f"py.{ext}").read_text() == (tmp_path / f"tool.{ext}").read_text(), ext
    py_svg = (tmp_path / "py.svg").read_text().replace("brenlo board", "TITLE")
    tool_svg = (tmp_path / "tool.svg").read_text().replace(f"brenlo-sim run {tmp_path / 's.scn'}", "TITLE")
    assert py_svg == tool_svg and 'class="tx"' in py_svg
    # The board was put back where it was: it runs on as if never re-run.
    board.can2.send(can.Message(arbitration_id=COMMAND, data=CLOSE_GUN1))
    board.run_for(0.3)
    board.write_scenario(tmp_path / "whole.scn")
    run = subprocess.run([tool, "run", str(tmp_path / "whole.scn")], capture_output=True, text=True, timeout=60,
                         check=True)
    assert run.stdout.splitlines() == untraced(board.trace())


def test_a_restored_board_forgets_what_came_after_the_save(board):
    board.run_until(1.0)
    board.input("USER_IN2", True)
    saved = board.save()
    board.run_until(2.0)
    board.input("USER_IN5", True)
    board.restore(saved)
    assert board.scenario().splitlines()[1:] == ["at 1.000000000s input USER_IN2 high", "end 1.000000000s"]


def test_run_scenario_from_python(tmp_path):
    (tmp_path / "a.scn").write_text("at 0s input USER_IN2 high\nend 0.2s\n")
    brenlo.run_scenario(tmp_path / "a.scn", trace=tmp_path / "a.trace")
    lines = (tmp_path / "a.trace").read_text().splitlines()
    assert lines[:2] == ["0.000000 reset power-on", "0.000000 input USER_IN2 1"]
    with brenlo.Board():
        with pytest.raises(brenlo.BoardError, match="a board is open"):
            brenlo.run_scenario(tmp_path / "a.scn")
    with pytest.raises(ValueError, match="cannot read"):
        brenlo.run_scenario(tmp_path / "missing" / "a.scn")


SUITE = '''
import can


def test_fails_after_a_command(board):
    board.run_until(31.0)
    board.can2.send(can.Message(arbitration_id=0x0A105695, data=bytes.fromhex("23A5A537005A0000")))
    board.run_for(0.05)
    assert board.light(1) == "blue"


def test_passes(board):
    board.run_until(0.1)
'''


def run_pytest(tmp_path, *args):
    (tmp_path / "test_suite.py").write_text(SUITE)
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "brenlo.pytest_plugin",
                           "--basetemp", str(tmp_path / "base"), *args, str(tmp_path / "test_suite.py")],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1"))


def test_a_failing_test_leaves_its_session_to_rerun(tmp_path, tool):
    run = run_pytest(tmp_path, "--brenlo-artefacts", str(tmp_path / "art"))
    assert "1 failed, 1 passed" in run.stdout, run.stdout
    saved = sorted(os.listdir(tmp_path / "art"))
    assert saved == ["test_suite.py_test_fails_after_a_command"], saved
    where = tmp_path / "art" / saved[0]
    assert f"test_suite.py::test_fails_after_a_command: {where}" in run.stdout
    assert sorted(os.listdir(where)) == ["board.svg", "board.vcd", "candump.log", "session.scn", "trace.txt"]
    trace = (where / "trace.txt").read_text().splitlines()
    assert "31.000000 outside can2 0A105695#23A5A537005A0000" in trace
    rerun = subprocess.run([tool, "run", str(where / "session.scn")], capture_output=True, text=True, timeout=60,
                           check=True)
    assert rerun.stdout.splitlines() == untraced(trace)
    assert " can2 0A100100#" in (where / "candump.log").read_text()


def test_artefacts_go_under_pytests_temporary_directory_by_default(tmp_path):
    run = run_pytest(tmp_path)
    assert "1 failed, 1 passed" in run.stdout, run.stdout
    where = tmp_path / "base" / "brenlo-artefacts" / "test_suite.py_test_fails_after_a_command"
    assert (where / "session.scn").is_file() and (where / "board.svg").is_file()
