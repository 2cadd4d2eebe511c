"""pip installs the package from its sources with Debian's own pip and build
tools, no network; installed, its entry points bring the python-can
interface and the pytest plugin without being asked for."""

import os
import shutil
import subprocess
import sys

import pytest

import brenlo

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(brenlo.__file__)))
BUILD = os.path.dirname(PACKAGE_DIR)

SUITE = '''
import can
import brenlo


def test_installed(board):
    assert brenlo.__file__.startswith(VENV)
    bus = can.Bus(interface="brenlo", channel="can2", board=board)
    board.run_until(31.0)
    bus.send(brenlo.encode("Command", {"FanStartTemp": 35, "AcMainsOrder": "C_ON", "Gun1Order": "C_ON",
                                       "FanFullTemp": 55, "GunFaultOrder": 0, "LoadSharingOrder": "C_OFF",
                                       "RestartOrder": 0, "Gun2Order": 0}))
    assert bus.recv(timeout=0.1, arbitration_id=0x0A100100) is not None
'''


@pytest.mark.skipif(not os.path.isfile(os.path.join(BUILD, "build.ninja")), reason="the package is not in a build tree")
def test_pip_installs_the_package_with_its_entry_points(tmp_path):
    # A copy of the sources: the build leaves its files beside them.
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), src,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "binding", "examples"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    pip = subprocess.run([sys.executable, "-m", "pip", "--python", str(venv / "bin" / "python"), "install", "-q",
                          "--no-build-isolation", "--no-index", str(src)],
                         capture_output=True, text=True, timeout=300, env=dict(env, BRENLO_BUILD=BUILD))
    assert pip.returncode == 0, pip.stdout + pip.stderr
    site = subprocess.run([str(venv / "bin" / "python"), "-c", "import brenlo, os; print(os.path.dirname(brenlo.__file__))"],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    installed = site.stdout.strip()
    assert installed.startswith(str(venv)), site.stdout + site.stderr
    assert {"py.typed", "_board.pyi", "brenlo.dbc"} <= set(os.listdir(installed))
    (tmp_path / "test_suite.py").write_text(f"VENV = {str(venv)!r}\n" + SUITE)
    run = subprocess.run([str(venv / "bin" / "python"), "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_suite.py"],
                         capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    assert run.returncode == 0 and "1 passed" in run.stdout, run.stdout + run.stderr
