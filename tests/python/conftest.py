"""Shared fixtures: the programs of the build tree, korvane-sim on a free port, scratch folders."""
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("KORVANE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SIM = BUILD / "tools/sim/korvane-sim"
CLI = BUILD / "tools/cli/korvane-cli"


class Sim:
    """korvane-sim on a free loopback port until stop()."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([str(SIM), "--port", "0", *map(str, args)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("port "), line
        self.resource = f"TCPIP0::127.0.0.1::{line.split()[1]}::SOCKET"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def log(self):
        """Stops the simulator; the commands it received (started with --log)."""
        self.stop()
        return [line[len("recv "):].rstrip("\n") for line in self.proc.stdout if line.startswith("recv ")]


@pytest.fixture
def start_sim():
    """Starts simulators with the given options; all stop at the end of the test."""
    started = []

    def start(*args):
        sim = Sim(*args)
        started.append(sim)
        return sim
    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim()


def cli(*args, check=True, cwd=None):
    """Runs korvane-cli; returns the completed process (text)."""
    return subprocess.run([str(CLI), *map(str, args)], capture_output=True, text=True, check=check, cwd=cwd)


def cli_failure(*args):
    """The one line korvane-cli prints for a failure, without its program name."""
    p = cli(*args, check=False)
    assert p.returncode == 1, p
    line = p.stderr.strip().splitlines()[-1]
    assert line.startswith("korvane-cli: ")
    return line[len("korvane-cli: "):]


@pytest.fixture(scope="session")
def demo_files(tmp_path_factory):
    """The instrument's own files of every format, as korvane-sim writes them."""
    folder = tmp_path_factory.mktemp("files")
    subprocess.run([str(SIM), "files", str(folder), "--points", "2000"], check=True, capture_output=True)
    return sorted(folder.iterdir())
