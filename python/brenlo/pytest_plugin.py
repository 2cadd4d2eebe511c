"""pytest plugin of the brenlo package: a `board` fixture, and no board
left open by one test for the next.

Loaded by its `pytest11` entry point once the package is installed, or with
`-p brenlo.pytest_plugin` from the build tree (PYTHONPATH=build/host/python).

    def test_status_answers(board):
        board.run_until(31.0)
        board.can2.send(brenlo.encode("Command", {...}))
        ...

A board a test's body makes without closing it (an assertion failed before
its close(), and the traceback keeps it alive) is closed as the test ends,
so that the next test can make its own.
"""

import os
from typing import Iterator

import pytest

from . import board as _board_module
from .board import Board


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("brenlo", "the simulated brenlo board")
    group.addoption("--brenlo-image", default=None, metavar="ELF",
                    help="run the `board` fixture's firmware as this ARM image on the emulated core")


@pytest.fixture
def board(request: pytest.FixtureRequest) -> Iterator[Board]:
    """A board fresh from power-on, closed after the test whatever it did."""
    image = request.config.getoption("--brenlo-image")
    if image is not None and not os.path.isfile(image):
        pytest.fail(f"--brenlo-image: no image at {image}", pytrace=False)
    b = Board(image=image)
    try:
        yield b
    finally:
        b.close()


def _open_boards():
    return {id(b): b for b in list(_board_module._boards) if not b.closed}


def _close_new(before):
    for key, b in _open_boards().items():
        if key not in before:
            b.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item: pytest.Item):
    # A board made in the test's body belongs to that test alone.
    before = _open_boards()
    try:
        yield
    finally:
        _close_new(before)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item: pytest.Item):
    # A fixture that failed half-way has no teardown for the board it made.
    before = _open_boards()
    outcome = yield
    if outcome.excinfo is not None:
        _close_new(before)
