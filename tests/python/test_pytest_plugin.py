"""The package's pytest plugin as a main controller's suite uses it: the
`board` fixture, and no failing test taking the next one down with it."""

import os
import subprocess
import sys

import brenlo

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(brenlo.__file__)))

SUITE = '''
import brenlo
import pytest

HELD = []  # boards the module keeps: only their test's end closes them


def test_fails_with_a_board_it_never_closed():
    b = brenlo.Board()          # no with: the traceback keeps it alive
    b.run_for(0.5)
    assert b.now == 0.0


def test_keeps_its_board_in_a_global():
    HELD.append(brenlo.Board())


@pytest.fixture
def half_made():
    HELD.append(brenlo.Board())
    raise RuntimeError("the fixture fails after making its board")


def test_with_a_fixture_that_fails(half_made):
    pass


def test_passes_after_them(board):
    board.run_until(1.0)
    assert board.trace()[0] == "0.000000 reset power-on"


def test_makes_its_own_after_them():
    with brenlo.Board() as b:
        assert b.now == 0.0


def test_the_fixture_board_was_closed():
    # the fixture of test_passes_after_them closed its board
    with brenlo.Board() as b:
        b.run_for(0.01)
'''


def run_pytest(tmp_path, *args, suite=SUITE):
    (tmp_path / "test_suite.py").write_text(suite)
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "brenlo.pytest_plugin",
                           *args, str(tmp_path / "test_suite.py")],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1"))


def test_a_failing_test_never_takes_the_next_ones_down(tmp_path):
    run = run_pytest(tmp_path, "-rA")
    out = run.stdout
    assert "1 failed, 4 passed, 1 error" in out, out
    assert "FAILED test_suite.py::test_fails_with_a_board_it_never_closed" in out
    assert "ERROR test_suite.py::test_with_a_fixture_that_fails" in out
    assert "one board per process" not in out


def test_an_image_that_is_not_there_is_a_clear_error(tmp_path):
    run = run_pytest(tmp_path, "--brenlo-image", str(tmp_path / "missing.elf"),
                     suite="def test_a(board):\n    pass\n")
    assert run.returncode == 1 and f"\n--brenlo-image: no image at {tmp_path / 'missing.elf'}\n" in run.stdout, run.stdout


def test_scenario_files_are_test_items(tmp_path):
    (tmp_path / "door.scn").write_text("at 1s input USER_IN2 high\nend 1.2s\n")
    (tmp_path / "door.expected").write_text("# excerpt\n0.000000 reset power-on\n\n1.000000 input USER_IN2 1\n")
    (tmp_path / "wrong.scn").write_text("at 1s input USER_IN2 high\nend 1.2s\n")
    (tmp_path / "wrong.expected").write_text("1.000000 input USER_IN2 1\n0.000000 reset power-on\n")
    (tmp_path / "alone.scn").write_text("end 1s\n")  # no expected trace: not a test
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider", "-p",
                          "brenlo.pytest_plugin", str(tmp_path)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1"))
    out = run.stdout
    assert "1 failed, 1 passed" in out, out
    assert ("wrong.expected: missing, or out of order: '0.000000 reset power-on' "
            "(after '1.000000 input USER_IN2 1'") in out
    passed = sorted(line.rsplit("::", 1)[1] for line in out.splitlines() if line.startswith("PASSED "))
    assert passed == ["door"]
    assert "alone" not in out
