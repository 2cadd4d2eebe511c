"""Waiting by what happens, in virtual time: the command gate, a predicate
on the board, a trace event, a frame chosen by a predicate."""

import can
import pytest

import brenlo

MS = brenlo.UNITS_PER_SECOND // 1000
STATUS, INSULATION = 0x0A100100, 0x0A100102


def test_wait_for_gate(board):
    board.run_until(29.0)
    before = board.save()
    assert board.wait_for_gate(timeout=0.5) is False and board.now == 29.5
    board.restore(before)
    assert board.wait_for_gate(timeout=60) is True and board.peek("startCAN") == 1
    coarse = board.ticks
    board.restore(before)
    assert board.wait_for_gate(timeout=60, step=0.0001) is True
    fine = board.ticks
    # At most a step after the gate opened, and not before it.
    assert 0 < coarse - fine < MS
    # Open already: no time passes.
    assert board.wait_for_gate(timeout=1) is True and board.ticks == fine
    # Looking is no statement: neither the trace nor the scenario has one.
    assert not any(" outside " in line for line in board.trace())
    assert [line for line in board.scenario().splitlines() if line.startswith("at ")] == []


def test_run_until_a_predicate_or_an_event(board):
    assert board.run_until(lambda b: b.light(1) == "blue", timeout=10) is True
    blue = [e for e in board.events() if e.kind == "light" and e.gun == 1 and e.colours == {"blue"}][0]
    assert 0 <= board.ticks - round(blue.time * brenlo.UNITS_PER_SECOND) < MS
    # An event is one that happens from now on, not one already traced.
    assert board.run_until("light gun1 blue", timeout=0.5) is None and board.now == pytest.approx(blue.time + 0.5, abs=1e-3)
    with pytest.raises(ValueError, match="timeout"):
        board.run_until(lambda b: True)
    with pytest.raises(ValueError, match="no timeout"):
        board.run_until(50.0, timeout=1)


def test_run_until_an_event_stops_at_it():
    with brenlo.Board() as board:
        # The power-on line is there already at 0 s.
        assert board.run_until("reset power-on", timeout=0.01) is None
        ev = board.run_until("pin USER_OUT4 0", timeout=10)
        assert ev is not None and ev.kind == "pin" and ev.time == 6.00324
        assert 0 <= board.now - ev.time < 0.001


def test_recv_by_predicate(board):
    board.run_until(31.0)
    board.can2.send(brenlo.encode("Command", {
        "FanStartTemp": 35, "AcMainsOrder": "C_ON", "Gun1Order": "C_ON", "FanFullTemp": 55,
        "GunFaultOrder": 0, "LoadSharingOrder": "C_OFF", "RestartOrder": 0, "Gun2Order": 0}))
    status = board.can2.recv(timeout=0.1, match=lambda m: m.arbitration_id == STATUS)
    assert status is not None and status.arbitration_id == STATUS and status.timestamp == 31.002248
    later = board.can2.recv(timeout=1, arbitration_id=INSULATION, match=lambda m: m.timestamp > 7)
    assert later.arbitration_id == INSULATION and 7 < later.timestamp < 8
    # The frames passed over stay queued, in order.
    first = board.can2.recv(timeout=0)
    assert (first.arbitration_id, first.timestamp) == (INSULATION, 6.004384)
    with pytest.raises(TypeError, match="match"):
        board.can2.recv(timeout=0, match=STATUS)


def test_bus_state_follows_the_controller(board):
    board.run_until(5.9)
    board.line("can2", "short")  # every frame of the board meets bit errors
    assert board.can2.state == can.BusState.ACTIVE
    assert board.run_until(lambda b: b.can2.state != can.BusState.ACTIVE, timeout=12) is True
    assert board.can2.state == can.BusState.PASSIVE and board.can1.state == can.BusState.ACTIVE
    # At the very event the trace gives (within the 1 ms step).
    last = [line.split(" ", 1)[1] for line in board.trace(board.now - 0.001)[-2:]]
    assert last == ["can2 error error-passive", "can2 state error-passive"]
    assert board.run_until(lambda b: b.can2.state == can.BusState.ERROR, timeout=12) is True
    last = [line.split(" ", 1)[1] for line in board.trace(board.now - 0.001)[-2:]]
    assert last == ["can2 error bus-off", "can2 state bus-off"]
    # Automatic bus-off management: back on the bus after 128 x 11 recessive bits.
    assert board.run_until(lambda b: b.can2.state != can.BusState.ERROR, timeout=0.1) is True
    assert board.can2.state == can.BusState.ACTIVE
    assert board.trace(board.now - 0.001)[-1].endswith(" can2 state error-active")
    bus = board.bus("can2")
    bus.shutdown()
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.state
