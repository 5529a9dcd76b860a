"""Shared pytest setup: makes `fixtures` (tests/fixtures) importable and
offers a helper that writes file bytes to a temporary path."""

import pathlib
import sys

import pytest

TESTS_DIR = pathlib.Path(__file__).resolve().parent.parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))


@pytest.fixture
def write_file(tmp_path):
    """write_file(data, name="test.mf4") -> pathlib.Path of a file holding
    data (bytes, or an object with a .data attribute such as a BusLog)."""
    def write(data, name="test.mf4"):
        path = tmp_path / name
        path.write_bytes(getattr(data, "data", data))
        return path
    return write
