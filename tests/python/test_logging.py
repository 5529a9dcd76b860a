"""Core diagnostics reach Python's logging: one call of the "busrover"
logger's method for the message's level, with the message text alone."""
import io
import logging
import re

import pytest

from busrover import MdfFile
from fixtures.log_capture import attached
from fixtures.mdf_builder import DT_STRING_LATIN1, can_frame, lin_frame, sorted_bus_log

NOT_MDF = "Could not open stream as MDF"
UNKNOWN_TAG = "Unable to load block header for type ##XY"
UNSUPPORTED_TYPE = 'Unsupported channel data type: 6 (channel "CAN_DataFrame.BusChannel")'


def exactly(text):
    return "^" + re.escape(text) + "$"


WRITTEN = [can_frame(0.5, 0x1F0, b"\x01\x02"), lin_frame(1.0, 0x11, b"\x03")]
CHANNEL = "dg0.CAN_DataFrame.cn.CAN_DataFrame.BusChannel"


@pytest.fixture(scope="module")
def log():
    return sorted_bus_log(WRITTEN)


@pytest.fixture
def unknown_tag(log):
    """A file whose bus-channel channel carries the tag ##XY: an error, and no open."""
    w = log.writer()
    w.patch_bytes(log.blocks[CHANNEL], b"##XY")
    return w.getvalue()


@pytest.fixture
def text_channel(log):
    """A file whose 8-bit bus-channel channel is a Latin-1 string: a warning,
    once; the file opens and reads as before."""
    w = log.writer()
    w.patch_field(log.blocks[CHANNEL], 90, "B", DT_STRING_LATIN1)
    return w.getvalue()


@pytest.fixture
def calls(monkeypatch):
    """Calls of the logger's methods, as (method, positional args, keyword args)."""
    logger = logging.getLogger("busrover")
    seen = []
    for name in ("debug", "info", "warning", "error", "critical"):
        def spy(*args, _name=name, **kwargs):
            seen.append((_name, args, kwargs))
        monkeypatch.setattr(logger, name, spy)
    return seen


def test_error_arrives_through_error_with_the_text_only(unknown_tag, calls):
    with pytest.raises(RuntimeError, match=exactly(NOT_MDF)):
        MdfFile(io.BytesIO(unknown_tag))
    assert calls == [("error", (UNKNOWN_TAG,), {})]


def test_warning_arrives_through_warning(text_channel, calls, fields):
    mdf = MdfFile(io.BytesIO(text_channel))
    assert calls == [("warning", (UNSUPPORTED_TYPE,), {})]
    assert fields.of(mdf.get_iterator()) == fields.expected(sorted_bus_log(WRITTEN).messages)


def test_records_on_the_busrover_logger(unknown_tag, text_channel, core_log):
    with pytest.raises(RuntimeError, match=exactly(NOT_MDF)):
        MdfFile(io.BytesIO(unknown_tag))
    assert core_log == [("ERROR", UNKNOWN_TAG)]
    core_log.clear()
    MdfFile(io.BytesIO(text_channel))
    assert core_log and set(core_log) == {("WARNING", UNSUPPORTED_TYPE)}


@pytest.mark.parametrize(
    "level, seen",
    [
        (logging.DEBUG, {"ERROR", "WARNING"}),
        (logging.ERROR, {"ERROR"}),
        (logging.CRITICAL, set()),
    ],
)
def test_logger_level_filters_without_changing_results(level, seen, unknown_tag, text_channel, core_log, fields):
    logging.getLogger("busrover").setLevel(level)
    with pytest.raises(RuntimeError, match=exactly(NOT_MDF)):
        MdfFile(io.BytesIO(unknown_tag))
    mdf = MdfFile(io.BytesIO(text_channel))
    assert fields.of(mdf.get_iterator()) == fields.expected(sorted_bus_log(WRITTEN).messages)
    assert {lvl for lvl, _ in core_log} == seen


class Boom(Exception):
    pass


class RaisingHandler(logging.Handler):
    def emit(self, record):
        raise Boom(record.getMessage())


@pytest.fixture
def raising_handler():
    with attached(RaisingHandler()) as handler:
        yield handler


@pytest.mark.parametrize("file, text", [("unknown_tag", UNKNOWN_TAG), ("text_channel", UNSUPPORTED_TYPE)])
@pytest.mark.parametrize("as_stream", [False, True])
def test_raising_handler_makes_the_open_raise(file, text, as_stream, request, write_file, raising_handler):
    data = request.getfixturevalue(file)
    with pytest.raises(Boom, match=exactly(text)):
        MdfFile(io.BytesIO(data) if as_stream else write_file(data))
    # Nothing is left behind: with the handler gone, the same file behaves as usual.
    logging.getLogger("busrover").removeHandler(raising_handler)
    if file == "text_channel":
        assert len(list(MdfFile(io.BytesIO(data)).get_iterator())) == len(WRITTEN)
    else:
        with pytest.raises(RuntimeError, match=exactly(NOT_MDF)):
            MdfFile(io.BytesIO(data))


def test_logger_method_that_is_not_callable(unknown_tag, monkeypatch):
    monkeypatch.setattr(logging.getLogger("busrover"), "error", None)
    with pytest.raises(TypeError):
        MdfFile(io.BytesIO(unknown_tag))
