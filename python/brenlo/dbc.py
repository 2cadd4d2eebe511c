"""The board's CAN database (docs/brenlo.dbc, shipped beside the package),
read with canmatrix."""

import logging
import os
from decimal import Decimal
from typing import Any, Dict, Mapping, Optional, Union

import can

_DBC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "brenlo.dbc")
_db = None


class Decoded(dict):
    """Signal name -> physical value of one frame; `name` is the frame's
    name in the database, `named` the value names of signals that have one
    (for example "C_ON"), `described` the database's whole text for them
    ("C_ON close")."""

    name: str
    named: Dict[str, str]
    described: Dict[str, str]

    def __init__(self, name: str, values: Dict[str, Union[int, float]], named: Dict[str, str],
                 described: Dict[str, str]) -> None:
        super().__init__(values)
        self.name = name
        self.named = named
        self.described = described


def _canmatrix():
    # On import canmatrix announces every optional format it cannot load.
    quiet = logging.getLogger("canmatrix")
    level = quiet.level
    quiet.setLevel(logging.ERROR)
    try:
        import canmatrix
        import canmatrix.formats
    finally:
        quiet.setLevel(level)
    return canmatrix


def database() -> Any:
    """The canmatrix database of the board's frames."""
    global _db
    if _db is None:
        _db = _canmatrix().formats.loadp_flat(_DBC)
    return _db


def _number(v):
    if isinstance(v, Decimal):
        return int(v) if v == v.to_integral_value() else float(v)
    return v


def _value_name(text: str) -> str:
    # The database's value texts are the code's name and what it means
    # ("C_ON close"); the name is the first word.
    return text.split(" ", 1)[0]


def decode(msg: can.Message) -> Optional[Decoded]:
    """The signals of a python-can Message by name, or None when the
    database has no such frame."""
    canmatrix = _canmatrix()
    db = database()
    frame = db.frame_by_id(canmatrix.ArbitrationId(msg.arbitration_id, extended=msg.is_extended_id))
    if frame is None or msg.is_remote_frame:
        return None
    signals = frame.decode(bytes(msg.data))
    values = {n: _number(s.phys_value) for n, s in signals.items()}
    described = {n: s.named_value for n, s in signals.items() if s.named_value != s.phys_value}
    named = {n: _value_name(v) for n, v in described.items()}
    return Decoded(frame.name, values, named, described)


def encode(frame_name: str, signals: Mapping[str, Any]) -> can.Message:
    """A python-can Message of the database's frame `frame_name` from every
    one of its signals: a number, or a value name of the signal ("C_ON", or
    the database's whole text "C_ON close")."""
    db = database()
    frame = db.frame_by_name(frame_name)
    if frame is None:
        raise ValueError(f"no frame {frame_name!r} in the database (frames: {', '.join(f.name for f in db.frames)})")
    names = [s.name for s in frame.signals]
    unknown = [n for n in signals if n not in names]
    if unknown:
        raise ValueError(f"{frame_name} has no signal {', '.join(map(repr, unknown))} (signals: {', '.join(names)})")
    missing = [n for n in names if n not in signals]
    if missing:
        raise ValueError(f"{frame_name} needs every signal; missing: {', '.join(missing)}")
    raw = {}
    for sig in frame.signals:
        value = signals[sig.name]
        if isinstance(value, str):
            codes = {}
            for code, text in sig.values.items():
                codes[text] = codes[_value_name(text)] = int(code)
            if value not in codes:
                known = ", ".join(sorted({_value_name(t) for t in sig.values.values()})) or "none"
                raise ValueError(f"{sig.name} has no value named {value!r} (names: {known})")
            value = codes[value]
        elif isinstance(value, bool) or not isinstance(value, (int, float, Decimal)):
            raise TypeError(f"{sig.name} takes a number or a value name, not {type(value).__name__}")
        lo, hi = sig.min, sig.max
        if not lo <= Decimal(str(value)) <= hi:
            raise ValueError(f"{sig.name} takes {_number(lo)} to {_number(hi)}, not {value}")
        raw[sig.name] = value
    data = frame.encode(raw)
    return can.Message(arbitration_id=frame.arbitration_id.id, is_extended_id=frame.arbitration_id.extended,
                       data=data)
