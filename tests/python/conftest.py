"""Fixtures of the brenlo package's tests. The fresh board per test is the
package's own pytest plugin's `board` fixture (-p brenlo.pytest_plugin)."""

import os

import pytest


def pytest_addoption(parser):
    parser.addoption("--brenlo-sim", default=os.environ.get("BRENLO_SIM", "build/host/brenlo-sim"),
                     help="the brenlo-sim tool to compare the package with")


@pytest.fixture
def tool(request):
    path = request.config.getoption("--brenlo-sim")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no brenlo-sim at {path} (give --brenlo-sim)")
    return path


def pytest_configure(config):
    if not config.pluginmanager.has_plugin("brenlo.pytest_plugin"):
        raise pytest.UsageError("these tests run with the package's plugin: add -p brenlo.pytest_plugin")
