"""The board's trace events as Python objects.

Each event keeps its trace line (`line`, exactly as `brenlo-sim run` prints
it), its virtual time in seconds (`time`) and in units of 1/48 MHz
(`ticks`), its kind (`reset`, `input`, `pin`, `light`, `pwm`, `can`,
`can-error`, `var`, `error-handler`, `fault`) and fields by kind:

    reset          cause
    input, pin     label, value (0, 1, or "z" for a pin that is no output)
    light          gun, colours (set of "blue", "green", "red")
    pwm            fan, value (None: off)
    can            bus ("can1"/"can2"), direction ("tx": sent by the board,
                   "rx": by another node), message (can.Message), decoded
    can-error      bus, error
    var            name, value (int, float or list)
    fault          handler
"""

import can

from .dbc import decode


def _value(text):
    """A watched value as the trace prints it: an int, a float, or a list."""
    parts = text.split(",")
    out = []
    for p in parts:
        try:
            out.append(int(p))
        except ValueError:
            out.append(float(p))
    return out[0] if len(out) == 1 else out


def message_of(frame, timestamp=0.0, channel=None, is_rx=True):
    """A can.Message from candump text (`0A100100#0102...`, `123#R`)."""
    ident, _, data = frame.partition("#")
    remote = data.startswith("R")
    dlc = int(data[1:] or 0) if remote else len(data) // 2
    return can.Message(
        timestamp=timestamp,
        arbitration_id=int(ident, 16),
        is_extended_id=len(ident) == 8,
        is_remote_frame=remote,
        dlc=dlc,
        data=None if remote else bytes.fromhex(data),
        channel=channel,
        is_rx=is_rx,
    )


class Event:
    __slots__ = ("ticks", "time", "line", "kind", "fields", "_decoded")

    def __init__(self, ticks, time, line, kind, fields):
        self.ticks = ticks
        self.time = time
        self.line = line
        self.kind = kind
        self.fields = fields
        self._decoded = None

    def __getattr__(self, name):
        fields = object.__getattribute__(self, "fields")
        if name == "decoded" and "message" in fields:
            if self._decoded is None:
                self._decoded = decode(fields["message"])
            return self._decoded
        try:
            return fields[name]
        except KeyError:
            raise AttributeError(f"a {self.kind} event has no {name!r}") from None

    def __eq__(self, other):
        return isinstance(other, Event) and (self.ticks, self.line) == (other.ticks, other.line)

    def __hash__(self):
        return hash((self.ticks, self.line))

    def __repr__(self):
        return f"Event({self.line!r})"


def parse_line(line, ticks=None, units_per_second=48_000_000):
    """One trace line as an Event; `ticks` is the exact time when known."""
    stamp, _, rest = line.partition(" ")
    time = float(stamp)
    if ticks is None:
        ticks = round(time * units_per_second)
    w = rest.split(" ")
    kind = w[0]
    fields = {}
    if kind == "reset":
        fields["cause"] = w[1]
    elif kind in ("input", "pin"):
        fields["label"] = w[1]
        fields["value"] = w[2] if w[2] == "z" else int(w[2])
    elif kind == "light":
        fields["gun"] = int(w[1][3:])
        fields["colours"] = frozenset() if w[2] == "dark" else frozenset(w[2].split("+"))
    elif kind == "pwm":
        fields["fan"] = int(w[1][3:])
        fields["value"] = None if w[2] == "off" else int(w[2])
    elif kind in ("can1", "can2"):
        fields["bus"] = kind
        if w[1] == "error":
            kind = "can-error"
            fields["error"] = w[2]
        else:
            kind = "can"
            fields["direction"] = w[1]
            fields["message"] = message_of(w[2], time, w[0], is_rx=w[1] == "tx")
    elif kind == "var":
        fields["name"] = w[1]
        fields["value"] = _value(w[2])
    elif kind == "fault":
        fields["handler"] = " ".join(w[1:])
    return Event(ticks, time, line, kind, fields)
