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

When a test with the `board` fixture fails, its board's session is saved in
a directory of its own under `--brenlo-artefacts DIR` (by default
`brenlo-artefacts` in pytest's base temporary directory): `session.scn`
(what the test applied, re-runnable with `brenlo-sim run`), `trace.txt`,
`candump.log`, `board.vcd` and `board.svg`.

A scenario file `NAME.scn` with an expected trace `NAME.expected` beside it
(as in examples/) is a test item: it runs from power-on to its end, as
`brenlo-sim run` runs it, and passes when every line of the expected trace
(but blank and `#` lines) appears in the run's trace, in that order.
"""

import os
import re
import tempfile
import warnings
from pathlib import Path
from typing import Iterator, List

import pytest

from . import board as _board_module
from .board import Board, run_scenario


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("brenlo", "the simulated brenlo board")
    group.addoption("--brenlo-image", default=None, metavar="ELF",
                    help="run the `board` fixture's firmware as this ARM image on the emulated core")
    group.addoption("--brenlo-artefacts", default=None, metavar="DIR",
                    help="where a failing test's board leaves its scenario, trace, candump log, VCD and SVG "
                         "(default: brenlo-artefacts in pytest's base temporary directory)")


_call_report = pytest.StashKey()
_saved = pytest.StashKey()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo):
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call":
        item.stash[_call_report] = rep


def _artefact_dir(request: pytest.FixtureRequest, tmp: pytest.TempPathFactory) -> str:
    base = request.config.getoption("--brenlo-artefacts")
    if base is None:
        base = str(tmp.getbasetemp() / "brenlo-artefacts")
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.nodeid).strip("_")[:120]
    path = os.path.join(base, name)
    os.makedirs(path, exist_ok=True)
    return path


def _save_artefacts(request: pytest.FixtureRequest, tmp: pytest.TempPathFactory, b: Board) -> None:
    where = _artefact_dir(request, tmp)
    b.write_scenario(os.path.join(where, "session.scn"))
    b.write_trace(os.path.join(where, "trace.txt"))
    b.write_outputs(candump=os.path.join(where, "candump.log"), vcd=os.path.join(where, "board.vcd"),
                    svg=os.path.join(where, "board.svg"))
    request.config.stash.setdefault(_saved, []).append((request.node.nodeid, where))


def pytest_terminal_summary(terminalreporter, exitstatus, config: pytest.Config) -> None:
    saved: List = config.stash.get(_saved, [])
    if saved:
        terminalreporter.section("brenlo artefacts of failing tests")
        for nodeid, where in saved:
            terminalreporter.write_line(f"{nodeid}: {where}")


@pytest.fixture
def board(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Board]:
    """A board fresh from power-on, closed after the test whatever it did."""
    image = request.config.getoption("--brenlo-image")
    if image is not None and not os.path.isfile(image):
        pytest.fail(f"--brenlo-image: no image at {image}", pytrace=False)
    b = Board(image=image)
    try:
        yield b
        rep = request.node.stash.get(_call_report, None)
        if rep is not None and rep.failed and not b.closed:
            try:
                _save_artefacts(request, tmp_path_factory, b)
            except Exception as e:  # the test's own failure is what counts
                warnings.warn(f"brenlo: the failing test's artefacts could not be saved: {e}")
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


# --- scenario files as tests ---------------------------------------------------------

def pytest_collect_file(file_path: Path, parent: pytest.Collector):
    if file_path.suffix == ".scn" and file_path.with_suffix(".expected").is_file():
        return ScenarioFile.from_parent(parent, path=file_path)
    return None


class ScenarioFile(pytest.File):
    def collect(self):
        yield ScenarioItem.from_parent(self, name=self.path.stem)


class ScenarioMismatch(AssertionError):
    pass


class ScenarioItem(pytest.Item):
    """A scenario against its expected trace."""

    def runtest(self) -> None:
        expected = [line for line in self.path.with_suffix(".expected").read_text().splitlines()
                    if line.strip() and not line.startswith("#")]
        with tempfile.TemporaryDirectory(prefix="brenlo-scn-") as tmp:
            trace_path = os.path.join(tmp, "trace")
            run_scenario(self.path, trace=trace_path)
            with open(trace_path, encoding="ascii") as f:
                trace = f.read().splitlines()
        at = 0
        for n, want in enumerate(expected):
            while at < len(trace) and trace[at] != want:
                at += 1
            if at == len(trace):
                found = expected[n - 1] if n else "the start"
                raise ScenarioMismatch(f"{self.path.with_suffix('.expected').name}: missing, or out of order: "
                                       f"{want!r} (after {found!r}; the run's trace has {len(trace)} lines)")
            at += 1

    def repr_failure(self, excinfo, style=None):
        if isinstance(excinfo.value, ScenarioMismatch):
            return str(excinfo.value)
        return super().repr_failure(excinfo, style=style)

    def reportinfo(self):
        return self.path, None, f"scenario {self.name}"
