"""The board's CAN database (docs/brenlo.dbc, shipped beside the package),
read with canmatrix."""

import logging
import os
from decimal import Decimal

_DBC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "brenlo.dbc")
_db = None


class Decoded(dict):
    """Signal name -> physical value of one frame; `name` is the frame's
    name in the database, `named` the value names of signals that have one
    (for example "C_ON")."""

    def __init__(self, name, values, named):
        super().__init__(values)
        self.name = name
        self.named = named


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


def database():
    """The canmatrix database of the board's frames."""
    global _db
    if _db is None:
        _db = _canmatrix().formats.loadp_flat(_DBC)
    return _db


def _number(v):
    if isinstance(v, Decimal):
        return int(v) if v == v.to_integral_value() else float(v)
    return v


def decode(msg):
    """The signals of a python-can Message by name, or None when the
    database has no such frame."""
    canmatrix = _canmatrix()
    db = database()
    frame = db.frame_by_id(canmatrix.ArbitrationId(msg.arbitration_id, extended=msg.is_extended_id))
    if frame is None or msg.is_remote_frame:
        return None
    signals = frame.decode(bytes(msg.data))
    values = {n: _number(s.phys_value) for n, s in signals.items()}
    named = {n: s.named_value for n, s in signals.items() if s.named_value != s.phys_value}
    return Decoded(frame.name, values, named)
