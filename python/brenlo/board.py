"""The simulated board: power-on, virtual time, the outside world, what the
board shows."""

import gc
import math
import numbers
import os
import shutil
import tempfile
import threading
import weakref
from decimal import Decimal
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Union

from . import _board
from ._errors import BoardError
from .events import _value, message_of, parse_line

if TYPE_CHECKING:
    from .bus import BoardBus
    from .events import Event

UNITS_PER_SECOND = _board.UNITS_PER_SECOND

# Seconds of virtual time, held exactly (a float by its shortest decimal).
Seconds = Union[int, float, Decimal, Fraction]

# Every Board not yet collected (the pytest plugin closes those a test left open).
_boards = weakref.WeakSet()


def _ticks(seconds, what="time"):
    """Seconds (int, float, Decimal or Fraction) as a whole count of units."""
    if isinstance(seconds, bool) or not isinstance(seconds, (numbers.Real, Decimal)):
        raise TypeError(f"{what} is a number of seconds, not {type(seconds).__name__}")
    if isinstance(seconds, float):
        if not math.isfinite(seconds):
            raise ValueError(f"{what} must be finite, not {seconds}")
        # The shortest decimal of the float: 31.01 is 31.01 s, not a hair less.
        seconds = Decimal(repr(seconds))
    if isinstance(seconds, Decimal):
        seconds = Fraction(seconds)
    units = round(Fraction(seconds) * UNITS_PER_SECOND)
    if units < 0:
        raise ValueError(f"{what} cannot be negative: {seconds}")
    if units > UNITS_PER_SECOND * 10_000_000:
        raise ValueError(f"{what} is beyond what the board can run to (10 000 000 s)")
    return units


def _is_level(v):
    return isinstance(v, (bool, int)) and v in (0, 1)


class Board:
    """One simulated board, powered on at virtual time 0.

    `image`: the ARM image to run on the emulated core instead of the
    firmware built for the host (needs the emulated core in this build).
    One board exists per process at a time (the simulator's state is the
    process's); close it (or leave its `with` block) before making another
    (one that nothing refers to any more is closed by then). A child forked
    while a board is open can neither use it nor make one.
    Use it from the thread that made it; python-can Notifiers on its buses
    are served from their own threads, synchronously with virtual time.
    """

    def __init__(self, image: Optional[str] = None) -> None:
        cpu = "native"
        if image is not None:
            if "emulated" not in _board.cpus():
                raise BoardError(
                    "the emulated core is not built in: Board(image=...) runs an ARM image on it; "
                    "Board() runs the firmware built for the host"
                )
            cpu = "emulated"
        if _board.is_open():
            # A board nothing refers to any more is held only by its own
            # cycles (its buses point back at it): collected, it closes.
            gc.collect()
        self._owner = threading.get_ident()
        self._core = _board.Board(cpu)
        _boards.add(self)
        self.cpu = cpu
        self.image = image
        self._buses = {1: [], 2: []}
        self._tasks = []  # periodic sends, in the order they were started
        self._logs = None  # python-can logs converted for replay, while the board is open
        from .bus import BoardBus

        self.can1 = BoardBus(self, 1)
        self.can2 = BoardBus(self, 2)

    # --- life ----------------------------------------------------------
    def close(self) -> None:
        """Powers the board off; its buses stop."""
        if self._core is None or not self._core.open:
            return
        for buses in self._buses.values():
            for b in list(buses):
                b.shutdown()
        self._core.close()
        if self._logs is not None:
            shutil.rmtree(self._logs, ignore_errors=True)
            self._logs = None

    @property
    def closed(self) -> bool:
        return not self._core.open

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: Any) -> bool:
        self.close()
        return False

    def __del__(self):
        core = getattr(self, "_core", None)
        if core is not None:
            core.close()

    # --- time ----------------------------------------------------------
    @property
    def ticks(self) -> int:
        """Virtual time in units of 1/48 MHz since power-on (exact)."""
        return self._core.now()

    @property
    def now(self) -> float:
        """Virtual time in seconds since power-on."""
        return self._core.now() / UNITS_PER_SECOND

    def run_for(self, seconds: Seconds) -> None:
        """Lets `seconds` of virtual time pass."""
        self._run(self.ticks + _ticks(seconds, "the duration"))

    def run_until(self, until: Union[Seconds, str, Callable[["Board"], Any]], timeout: Optional[Seconds] = None,
                  step: Seconds = 0.001) -> Any:
        """Lets virtual time pass up to `until` seconds since power-on; or,
        with `timeout` virtual seconds at most, until something happens:
        `until(board)` true (checked now and after every `step` of virtual
        time; True, or False at the timeout), or a trace event that starts
        with the text `until` ("light gun1 green", "can2 tx 0A100100"; the
        Event, or None at the timeout), looked for after every `step`. The
        board then stands at the end of that step, at most `step` after
        what it waited for."""
        if callable(until) or isinstance(until, str):
            if timeout is None:
                raise ValueError("waiting for something takes a timeout (virtual seconds)")
            end = self.ticks + _ticks(timeout, "the timeout")
            stride = _ticks(step, "the step")
            if stride == 0:
                raise ValueError("a step is at least one unit of virtual time")
            if isinstance(until, str):
                return self._run_to_event(until, end, stride)
            while not until(self):
                if self.ticks >= end:
                    return False
                self._run(min(end, self.ticks + stride))
            return True
        if timeout is not None:
            raise ValueError("a time to run to takes no timeout")
        t = _ticks(until)
        if t < self.ticks:
            raise ValueError(f"time cannot go backwards: the board is at {self.now:.6f} s, asked for {until} s")
        self._run(t)
        return None

    def _run_to_event(self, text, end, stride):
        since = self.ticks
        seen = len(self._core.lines_since(since))  # already there: not what happens next
        while self.ticks < end:
            self._run(min(end, self.ticks + stride))
            lines = self._core.lines_since(since)
            for ticks, line in lines[seen:]:
                if line.split(" ", 1)[1].startswith(text):
                    return parse_line(line, ticks)
            # The next look starts at this instant: lines at it may grow.
            since = self.ticks
            seen = sum(1 for t, _ in lines if t >= since)
        return None

    def wait_for_gate(self, timeout: Seconds = 60.0, step: Seconds = 0.001) -> bool:
        """Runs until the firmware's command gate is open (it acts on
        command frames from then on; 30 s after its periodic tick starts),
        at most `timeout` virtual seconds: True once open (at most `step`
        after it opened; at once when it is open already), False at the
        timeout."""
        return self.run_until(lambda b: b._core.peek("startCAN") != "0", timeout=timeout, step=step)

    def peek(self, name: str) -> Any:
        """A firmware variable's value now, as watch() gives it, but without
        a trace line or a statement in the session's scenario."""
        return _value(self._core.peek(self._word(name)))

    def _check_owner(self):
        if threading.get_ident() != self._owner:
            raise BoardError("only the thread that made the board moves its time")

    def _run(self, target, stop_bus=None, want=None):
        """Runs to `target` ticks; with `stop_bus`, returns as soon as a
        frame (one `want` takes, if given) reaches that bus object
        (True)."""
        self._check_owner()
        # The Notifier readers of each bus, looked up once per run: each
        # frame the board sends on a served bus is handed over before time
        # goes on.
        served = [(b, readers) for buses in self._buses.values() for b in buses
                  if (readers := b._notifier_threads())]
        mask = 0
        for b, _ in served:
            mask |= 1 << b._number
        if stop_bus is not None:
            mask |= 1 << stop_bus._number
        while True:
            step = min([target] + [task._next for task in self._tasks])
            self._core.run_until(step, mask)
            self._collect()
            for b, readers in served:
                b._handoff(readers)
            for task in list(self._tasks):
                task._fire()
            if stop_bus is not None and stop_bus._has_frames(want):
                return True
            if self._core.now() >= target:
                return False

    def _collect(self):
        for n in (1, 2):
            frames = self._core.take_frames(n)
            if not frames:
                continue
            for ticks, tx, ident, ext, rtr, dlc, data in frames:
                msg_for = lambda: self._message(n, ticks, tx, ident, ext, rtr, dlc, data)
                for b in self._buses[n]:
                    if tx or b._own:
                        b._deliver(msg_for())

    @staticmethod
    def _message(n, ticks, tx, ident, ext, rtr, dlc, data):
        import can

        return can.Message(
            timestamp=ticks / UNITS_PER_SECOND,
            arbitration_id=ident,
            is_extended_id=ext,
            is_remote_frame=rtr,
            dlc=dlc,
            data=None if rtr else data,
            channel=f"can{n}",
            is_rx=tx,
        )

    # --- snapshots -----------------------------------------------------
    def save(self) -> "Snapshot":
        """The whole board now (firmware, chip, outside world, injected
        faults), with the periodic sends and the frames its buses hold: go
        back to it with restore(), as many times as wanted."""
        self._check_owner()
        tasks = [(task, dict(task.__dict__)) for task in self._tasks]
        queues = {b: list(b._queue) for buses in self._buses.values() for b in buses}
        return Snapshot(self._core.save(), tasks, queues)

    def restore(self, snapshot: "Snapshot") -> None:
        """Puts the board back at the instant of `snapshot` (from save() of
        this board): from there it runs on exactly as it did then. The
        events keep what was recorded up to the save."""
        self._check_owner()
        if not isinstance(snapshot, Snapshot):
            raise TypeError(f"restore takes a Snapshot from save(), not {type(snapshot).__name__}")
        self._core.restore(snapshot._core)
        for task in self._tasks:
            task._running = False
        self._tasks = []
        for task, state in snapshot._tasks:
            task.__dict__.update(state)
            self._tasks.append(task)
        for buses in self._buses.values():
            for b in buses:
                b._queue.clear()
                b._queue.extend(snapshot._queues.get(b, ()))

    # --- the outside world ----------------------------------------------
    def apply(self, statement: str) -> Any:
        """One scenario statement of `brenlo-sim` (without `at`), now:
        "input USER_IN3 low", "can2 0A105695#23A5A537005A0000", ... The values
        of a `watch`, else None."""
        if not isinstance(statement, str):
            raise TypeError("a statement is a str")
        values = self._core.apply(statement)
        if not values:
            return None
        converted = [_value(v) for v in values]
        return converted[0] if len(converted) == 1 else converted

    def replay(self, channel: str, path: Union[str, "os.PathLike[str]"]) -> None:
        """From now on, another node on "can1" or "can2" sends the frames of
        a CAN log at their offsets from its first, as the `replay` statement
        does (the board's own frames left out). A candump log or python-can's
        `.log` (with its R/T marks) is read as the tool reads it; any other
        format python-can's LogReader takes (`.asc`, `.blf`, `.csv`, ...) is
        read by python-can, all its frames onto that bus."""
        path = os.fspath(path)
        if not path.endswith(".log"):
            path = self._converted(path)
        self.apply(f"replay {self._word(channel)} {self._word(os.path.abspath(path))}")

    def _converted(self, path):
        import can

        if self._logs is None:
            self._logs = tempfile.mkdtemp(prefix="brenlo-logs-")
        out = os.path.join(self._logs, f"{len(os.listdir(self._logs))}-{os.path.basename(path)}.log")
        with open(out, "w", encoding="ascii") as f:
            for msg in can.LogReader(path):
                if msg.is_error_frame:
                    continue
                if msg.is_fd:
                    raise ValueError(f"{path}: a CAN FD frame; the board's buses carry classic CAN")
                ident = f"{msg.arbitration_id:08X}" if msg.is_extended_id else f"{msg.arbitration_id:03X}"
                body = f"R{msg.dlc or ''}" if msg.is_remote_frame else bytes(msg.data).hex().upper()
                f.write(f"({msg.timestamp:.6f}) log {ident}#{body}\n")
        return out

    def input(self, label: str, level: Union[bool, int]) -> None:
        """Drives a field input (USER_IN1 .. USER_IN9) high (True) or low."""
        if not _is_level(level):
            raise ValueError(f"an input level is True or False (1 or 0), not {level!r}")
        self.apply(f"input {self._word(label)} {'high' if level else 'low'}")

    def analog(self, label: str, value: Union[float, int, Decimal]) -> None:
        """Sets an analogue input (temp1 .. temp5): a float in volts (0 to
        3.3), or an int as the raw 12-bit code (0 to 4095)."""
        if isinstance(value, bool) or not isinstance(value, (numbers.Real, Decimal)):
            raise TypeError(f"an analogue value is volts (float) or a code (int), not {type(value).__name__}")
        if isinstance(value, numbers.Integral):
            text = str(int(value))
        else:
            v = float(value)
            if not math.isfinite(v) or not 0.0 <= v <= 3.3:
                raise ValueError(f"an analogue input takes 0 to 3.3 V, not {value}")
            text = f"{v:.9f}V"
        self.apply(f"analog {self._word(label)} {text}")

    def serial(self, data: Union[bytes, bytearray, memoryview]) -> None:
        """The insulation monitor sends these bytes (9600 baud, 8N1), from now."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("serial data is bytes")
        data = bytes(data)
        if not data:
            return
        self.apply("serial " + data.hex().upper())

    def serial_error(self, kind: str) -> None:
        """One character with a fault on the monitor's line: "framing" or "noise"."""
        self.apply(f"serial-error {self._word(kind)}")

    def line(self, bus: str, state: str) -> None:
        """A bus's line: "ok", "no-ack" or "short"."""
        self.apply(f"{self._word(bus)} line {self._word(state)}")

    def reset(self) -> None:
        """Pulses the board's reset pin."""
        self.apply("reset")

    def fail(self, operation: str, count: int = 1) -> None:
        """The next `count` calls of that board-layer operation fail."""
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError(f"a failure count is a whole number from 1, not {count!r}")
        self.apply(f"fail {self._word(operation)} {count}")

    def watch(self, *names: str) -> Any:
        """Current values of firmware variables (`chrgsts.charging_G1`,
        `tempsen[0]`, `tempsen`): an int or float, a list for arrays and
        records; a list of those for several names. Traced as `var` events."""
        if not names:
            raise ValueError("watch needs a variable name")
        return self.apply("watch " + " ".join(self._word(n) for n in names))

    @staticmethod
    def _word(text):
        if not isinstance(text, str) or not text or any(c.isspace() or c == "#" for c in text):
            raise ValueError(f"not a name: {text!r}")
        return text

    def bus(self, channel: str, receive_own_messages: bool = False,
            can_filters: Optional[Sequence[Any]] = None) -> "BoardBus":
        """Another python-can bus on "can1" or "can2", with its own receive
        queue (board.can1 and board.can2 are made already). With
        `receive_own_messages` it also gets the frames of other nodes."""
        from .bus import BoardBus

        n = {"can1": 1, "can2": 2}.get(channel)
        if n is None:
            raise ValueError(f"the board has buses can1 and can2, not {channel!r}")
        return BoardBus(self, n, receive_own_messages=receive_own_messages, can_filters=can_filters)

    # --- what the board shows -------------------------------------------
    @property
    def pins(self) -> Dict[str, Union[str, int]]:
        """Every plain output by label: "z" (not an output), 0 or 1."""
        return {k: (v if v == "z" else int(v)) for k, v in self._core.pins().items()}

    def pin(self, label: str) -> Union[str, int]:
        pins = self.pins
        if label not in pins:
            raise ValueError(f"unknown output {label!r} (outputs: {', '.join(sorted(pins))})")
        return pins[label]

    def input_level(self, label: str) -> int:
        """The level a field input is driven to (0 or 1)."""
        return self._core.input(label)

    def light(self, gun: int) -> str:
        """Running colour channels of gun 1 or 2, as the trace names them
        ("dark", "blue", "green+red", ...)."""
        return self._core.light(gun)

    def fan(self, n: int) -> Optional[int]:
        """Compare value fan 1 or 2 outputs; None while it does not run."""
        return self._core.fan(n)

    def trace(self, since: Seconds = 0.0) -> List[str]:
        """Trace lines from virtual time `since` (seconds) on."""
        return [line for _, line in self._core.lines_since(_ticks(since))]

    def events(self, since: Seconds = 0.0) -> List["Event"]:
        """Trace events from virtual time `since` (seconds) on, as Events."""
        return [parse_line(line, ticks) for ticks, line in self._core.lines_since(_ticks(since))]


    # --- files ---------------------------------------------------------
    def scenario(self) -> str:
        """The session so far as a `brenlo-sim` scenario: every statement
        applied and frame sent, at its exact instant, and `end` now.
        `brenlo-sim run` of it gives this board's trace without its
        `outside` lines."""
        return self._core.scenario()

    def write_scenario(self, path: Union[str, "os.PathLike[str]"]) -> None:
        with open(path, "w", encoding="ascii") as f:
            f.write(self.scenario())

    def write_trace(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """The trace so far, as `brenlo-sim` writes it (with `outside` lines)."""
        with open(path, "w", encoding="ascii") as f:
            f.writelines(line + "\n" for line in self.trace())

    def write_candump(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Every frame on either bus so far, as `brenlo-sim --candump` logs them."""
        self.write_outputs(candump=path)

    def write_vcd(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """The value change dump of the session so far (`brenlo-sim --vcd`)."""
        self.write_outputs(vcd=path)

    def write_svg(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """The timing diagram of the session so far (`brenlo-sim --svg`)."""
        self.write_outputs(svg=path)

    def write_outputs(self, candump=None, vcd=None, svg=None) -> None:
        """Several of write_candump/vcd/svg at the price of one: the
        session's scenario runs again from power-on with those writers (in
        virtual time, as long again as the session), then the board is put
        back where it was."""
        self._check_owner()
        with tempfile.TemporaryDirectory(prefix="brenlo-") as tmp:
            scn = os.path.join(tmp, "session.scn")
            self.write_scenario(scn)
            self._core.write_outputs(scn, *(os.fspath(p) if p is not None else "" for p in (candump, vcd, svg)))


def run_scenario(path: Union[str, "os.PathLike[str]"], trace=None, candump=None, vcd=None, svg=None) -> None:
    """Runs a scenario file from power-on to its `end`, as `brenlo-sim run`
    does, writing the outputs named (a path each; None leaves it out). No
    board may be open meanwhile: the scenario runs on this process's board."""
    _board.run_scenario(os.fspath(path), *(os.fspath(p) if p is not None else "" for p in (trace, candump, vcd, svg)))


class Snapshot:
    """The board at one instant (Board.save()); Board.restore() goes back to it."""

    def __init__(self, core, tasks, queues):
        self._core = core
        self._tasks = tasks
        self._queues = queues

    @property
    def ticks(self) -> int:
        """Virtual time of the instant, in units of 1/48 MHz."""
        return self._core.ticks

    @property
    def now(self) -> float:
        """Virtual time of the instant, in seconds."""
        return self._core.ticks / UNITS_PER_SECOND
