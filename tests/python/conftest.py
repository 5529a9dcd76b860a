"""Shared pytest setup: makes `fixtures` (tests/fixtures) importable and
offers helpers: `write_file` writes file bytes to a temporary path, `core_log`
captures what the core logs, `fields` compares messages with what the
builder wrote."""

import pathlib
import sys
import types

import pytest

TESTS_DIR = pathlib.Path(__file__).resolve().parent.parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from fixtures.log_capture import CoreLog, attached  # noqa: E402  (needs the path above)
from fixtures.mdf_builder import Kind  # noqa: E402


@pytest.fixture
def write_file(tmp_path):
    """write_file(data, name="test.mf4") -> pathlib.Path of a file holding
    data (bytes, or an object with a .data attribute such as a BusLog)."""
    def write(data, name="test.mf4"):
        path = tmp_path / name
        path.write_bytes(getattr(data, "data", data))
        return path
    return write


@pytest.fixture
def core_log():
    """What the core logs during the test, as a list of (level name, message),
    captured on the "busrover" logger at DEBUG; the logger's level is restored."""
    with attached(CoreLog()) as handler:
        yield handler.entries


def message_fields(messages):
    """(timestamp, id, data) of each message object the reader yields."""
    return [(m.timestamp, m.id, m.data) for m in messages]


def expected_fields(written, kinds=None):
    """What the reader yields for builder messages (`BusMsg` with `dg` set):
    merged by time stamp, earlier data group first on ties, data order within a
    data group; remote frames carry DataLength zero bytes, error frames id 0
    and no data."""
    chosen = [m for m in written if kinds is None or m.kind in kinds]
    chosen.sort(key=lambda m: (m.timestamp, m.dg))
    out = []
    for m in chosen:
        if m.kind == Kind.CAN_ERROR_FRAME:
            out.append((m.timestamp, 0, b""))
        elif m.kind == Kind.CAN_REMOTE_FRAME:
            out.append((m.timestamp, m.id, bytes(m.data_length)))
        else:
            out.append((m.timestamp, m.id, m.data))
    return out


@pytest.fixture
def fields():
    """The helpers above, for test modules: fields.of(msgs), fields.expected(written, kinds)."""
    return types.SimpleNamespace(of=message_fields, expected=expected_fields)
