"""The package's own exception."""

from ._board import BoardError  # raised by the module as well, one class for both

__all__ = ["BoardError"]
