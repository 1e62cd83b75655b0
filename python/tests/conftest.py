"""Fixtures: the simulated board (the simulator preloaded into this process, its board kept in
the state file that kovrane-sim reads and changes) and a board opened on it per model."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from hypothesis import settings

# No example database in the source tree; every run draws afresh.
settings.register_profile("qevaapi", database=None)
settings.load_profile("qevaapi")

MODELS = ("QEVA-3120", "QEVA-3140", "QEVA-3105")
ROOT = Path(__file__).resolve().parents[2]


def pytest_configure(config: pytest.Config) -> None:
    if "libqevasim" not in os.environ.get("LD_PRELOAD", "") or not os.environ.get(
            "KOVRANE_SIM_STATE"):
        raise pytest.UsageError(
            "run the tests on the simulated board: kovrane-sim run -- /usr/bin/python3 -m pytest "
            "python/tests (or set LD_PRELOAD to libqevasim.so and KOVRANE_SIM_STATE)")


class SimulatedBoard:
    """The board in the simulator's state file, read and changed through kovrane-sim."""

    def __init__(self) -> None:
        program = os.environ.get("KOVRANE_SIM") or shutil.which("kovrane-sim")
        if program is None:
            raise pytest.UsageError("kovrane-sim not found: set KOVRANE_SIM or PATH")
        self.program = program

    def run(self, *arguments: str) -> str:
        environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        return subprocess.run([self.program, *arguments], check=True, capture_output=True,
                              text=True, env=environment, timeout=30).stdout

    def qevactl(self, *arguments: str) -> Any:
        """What qevactl (another program on the same simulated board) reports, as JSON."""
        program = os.environ.get("QEVACTL") or shutil.which("qevactl") or "qevactl"
        return json.loads(self.run("run", "--", program, "--json", *arguments))

    def reset(self, model: str) -> None:
        self.run("reset", "--model", model)

    def state(self) -> dict[str, Any]:
        """The kept board as ``kovrane-sim show --json`` gives it."""
        document = json.loads(self.run("show", "--json"))
        state = document.get("state", document)
        assert isinstance(state, dict)
        return state

    def field(self, name: str) -> Any:
        """One field by its dotted name, whether the document keeps it flat or nested."""
        state = self.state()
        if name in state:
            return state[name]
        value: Any = state
        for part in name.split("."):
            if isinstance(value, dict) and part in value:
                value = value[part]
            elif isinstance(value, list) and part.isdigit():
                value = value[int(part)]
            else:
                raise KeyError(f"{name} not in the simulator's state: {sorted(state)}")
        return value

    def numbers(self, name: str) -> list[int]:
        """A field as its numbers: "1 2 3", "7", 7 and [1, 2, 3] all work."""
        value = self.field(name)
        if isinstance(value, bool):
            return [int(value)]
        if isinstance(value, (int, float)):
            return [int(value)]
        if isinstance(value, str):
            return [int(part, 0) for part in value.replace(",", " ").split()]
        return [int(item) for item in value]

    def number(self, name: str) -> int:
        numbers = self.numbers(name)
        assert len(numbers) == 1, (name, numbers)
        return numbers[0]

    def fail(self, code: int, result: int, once: bool = False) -> None:
        self.run("fail", hex(code), str(result), *(["--once"] if once else []))


@pytest.fixture(scope="session")
def sim() -> SimulatedBoard:
    return SimulatedBoard()


@pytest.fixture
def fresh(sim: SimulatedBoard) -> Iterator[SimulatedBoard]:
    """A new QEVA-3140 in the state file (tests that open boards themselves)."""
    sim.reset("QEVA-3140")
    yield sim
    sim.reset("QEVA-3140")


def open_board(sim: SimulatedBoard, model: str) -> Any:
    import qevaapi

    sim.reset(model)
    return qevaapi.open()


@pytest.fixture(params=MODELS)
def board(request: pytest.FixtureRequest, sim: SimulatedBoard) -> Iterator[Any]:
    """An open board of each model, on a new simulated board."""
    with open_board(sim, request.param) as opened:
        yield opened
    sim.reset("QEVA-3140")


@pytest.fixture
def analog_board(sim: SimulatedBoard) -> Iterator[Any]:
    """An open QEVA-3105, the model with analog inputs."""
    with open_board(sim, "QEVA-3105") as opened:
        yield opened
    sim.reset("QEVA-3140")


class Recorder:
    """Stands in for the library's functions and records every call (there should be none)."""

    def __init__(self) -> None:
        self.calls: list[str] = []

    def __getattr__(self, name: str) -> Any:
        def call(*arguments: Any) -> int:
            self.calls.append(name)
            return 0
        return call
