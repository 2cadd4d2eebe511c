"""Fixtures of the brenlo package's tests: a fresh board per test."""

import os

import pytest

import brenlo


def pytest_addoption(parser):
    parser.addoption("--brenlo-sim", default=os.environ.get("BRENLO_SIM", "build/host/brenlo-sim"),
                     help="the brenlo-sim tool to compare the package with")


@pytest.fixture
def tool(request):
    path = request.config.getoption("--brenlo-sim")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no brenlo-sim at {path} (give --brenlo-sim)")
    return path


@pytest.fixture
def board():
    with brenlo.Board() as b:
        yield b
