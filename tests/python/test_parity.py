"""The board driven through the package shows what `brenlo-sim run` shows on
the same scenario, event for event, however the test steps time between
statements."""

import subprocess
from fractions import Fraction

import pytest

import brenlo

END_MS = 75_000


def scenario():
    """(milliseconds, statement), in time order."""
    st = [(0, "analog temp4 1.75V"), (0, "analog temp3 2.00V"), (0, "analog temp1 1000")]
    st += [(ms, "serial A55A081122334400") for ms in range(2000, 60_001, 500)]
    st += [(s * 1000, "can2 0A105695#23A5A537005A0000") for s in range(31, 40)]
    st += [
        (35_000, "input USER_IN2 high"),
        (35_200, "input USER_IN3 low"),
        (35_700, "input USER_IN3 high"),
        (36_100, "serial-error framing"),
        (36_600, "serial-error noise"),
        (37_000, "can2 line no-ack"),
        (37_500, "can2 line ok"),
        (38_010, "watch chrgsts.charging_G1 tempsen temp_min"),
        (39_000, "can1 123#0102"),
        (39_000, "can2 0A105695#R"),
        (40_000, "can2 0A105695#23A5A537005AA500"),  # restart order
        (41_000, "fail HAL_CAN_AddTxMessage 2"),
        (45_000, "reset"),
        (72_000, "can2 0A105695#23A5A537005A0000"),
        (72_010, "watch chrgsts.charging_G1"),
    ]
    return sorted(st, key=lambda x: x[0])


def tool_trace(tool, tmp_path, statements):
    scn = tmp_path / "parity.scn"
    scn.write_text("".join(f"at {ms}ms {s}\n" for ms, s in statements) + f"end {END_MS}ms\n")
    out = tmp_path / "parity.trace"
    subprocess.run([tool, "run", "--trace", str(out), str(scn)], check=True, timeout=300)
    return out.read_text().splitlines()


def seconds(ms):
    return Fraction(ms, 1000)


def plain(board, ms):
    board.run_until(seconds(ms))


def by_frames(board, ms):
    # recv stops at every frame of the board on either bus
    target = round(seconds(ms) * brenlo.UNITS_PER_SECOND)
    while board.ticks < target:
        bus = board.can2 if (board.ticks // 1000) % 2 else board.can1
        bus.recv(timeout=Fraction(target - board.ticks, brenlo.UNITS_PER_SECOND))


def by_small_steps(board, ms):
    target = round(seconds(ms) * brenlo.UNITS_PER_SECOND)
    while board.ticks < target:
        board.run_for(min(Fraction(target - board.ticks, brenlo.UNITS_PER_SECOND), Fraction(7, 10000)))


@pytest.mark.parametrize("step", [plain, by_frames, by_small_steps])
def test_same_trace_as_the_tool(tool, tmp_path, step):
    statements = scenario()
    expected = tool_trace(tool, tmp_path, statements)
    with brenlo.Board() as board:
        for ms, s in statements:
            step(board, ms)
            board.apply(s)
        step(board, END_MS)
        got = board.trace()
    assert len(expected) > 200
    assert "reset software" in " ".join(expected) and "reset external" in " ".join(expected)
    # The tool's events, and what the test applied as `outside` lines at
    # their instants, as `serve` traces its input.
    assert [line for line in got if " outside " not in line] == expected
    assert [line for line in got if " outside " in line] == [
        f"{brenlo._board.format_time(round(seconds(ms) * brenlo.UNITS_PER_SECOND))} outside {s}" for ms, s in statements
    ]
