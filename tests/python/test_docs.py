"""Every Python example in README.md and docs/*.md runs, as written, so an
example cannot drift from the package or the tool.

Each block runs in an interpreter of its own (a block may make the process's
board); a block of tests (`def test_...`) runs under pytest with the
package's plugin. A block that talks to a running `brenlo-sim serve` gets one, started
the way the text beside it says, with the text's link path and port swapped
for ones of this test's own.
"""

import glob
import os
import re
import socket
import subprocess
import sys

import pytest

import brenlo

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The examples run on the package these tests import.
PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(brenlo.__file__)))
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks():
    out = []
    for path in [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))):
        text = open(path, encoding="utf-8").read()
        for m in BLOCK.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            out.append(pytest.param(m.group(1), id=f"{os.path.relpath(path, ROOT)}:{line}"))
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# What a block needs of a running tool: (marker in the block, the bridge
# option the text starts the tool with, what stands for the bridge's address).
SERVED = [
    ('interface="slcan"', "slcan:{}", "/tmp/brenlo-can2"),
    ('interface="socketcand"', "socketcand:127.0.0.1:{}", "29536"),
]


def start_serve(tool, bridge, tmp_path):
    # Fast enough that the command gate (30 s) opens in well under a second;
    # the trace tells when it has.
    proc = subprocess.Popen([os.path.abspath(tool), "serve", "--speed", "50", "--can2", bridge,
                             os.path.join(ROOT, "examples", "charging-session.scn")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        if float(line.split()[0]) >= 31.1:
            break
    else:
        proc.kill()
        pytest.fail("brenlo-sim serve ended before the command gate opened")
    return proc


@pytest.mark.parametrize("code", blocks())
def test_python_example_runs(code, tool, tmp_path):
    assert blocks(), "no Python examples found"
    served = None
    expect = None
    for marker, bridge, address in SERVED:
        if marker in code:
            mine = str(tmp_path / "can2") if address.startswith("/") else str(free_port())
            assert address in code, f"the block names its {bridge.split(':')[0]} address otherwise than {address}"
            code = code.replace(address, mine)
            served = start_serve(tool, bridge.format(mine), tmp_path)
            if "print(bus.recv" in code and "0x0A100100" in code:
                expect = "0a100100"  # the status frame the text promises
    # A block of tests runs as a test module under pytest with the plugin.
    if re.search(r"^def test_", code, re.M):
        (tmp_path / "test_example.py").write_text(code)
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "brenlo.pytest_plugin",
                   str(tmp_path / "test_example.py")]
    else:
        command = [sys.executable, "-c", code]
    try:
        run = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=PACKAGE_DIR))
    finally:
        if served is not None:
            served.kill()
            served.wait()
    assert run.returncode == 0, f"the example failed:\n{code}\n{run.stdout}{run.stderr}"
    if expect is not None:
        assert expect in run.stdout.lower(), run.stdout
