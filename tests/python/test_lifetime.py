"""Cycles through a Python stream are collected; a stream re-entering its own
file is refused; one file used from several threads."""

import gc
import io
import weakref

import pytest

import busrover
from fixtures import mdf_builder as mb
from fixtures.streams import FaultyStream


@pytest.fixture(scope="module")
def plain():
    data, _ = mb.unsorted_bus_log(mb.make_messages(200, seed=11))
    return data


class Holder(io.BytesIO):
    """A stream that keeps its MdfFile (and what hangs off it) as attributes."""


@pytest.mark.parametrize("extra", ["file", "iterator", "started iterator", "subclass"])
def test_stream_holding_its_file_is_collected(plain, extra):
    stream = Holder(plain)
    if extra == "subclass":
        class Mdf(busrover.MdfFile):
            pass
        stream.mdf = Mdf(stream)
    else:
        stream.mdf = busrover.MdfFile(stream)
    if extra == "iterator":
        stream.it = stream.mdf.get_iterator()
    if extra == "started iterator":
        stream.it = stream.mdf.get_iterator()
        next(stream.it)
    ref = weakref.ref(stream)
    del stream
    gc.collect()
    assert ref() is None


def test_collection_during_iteration_leaves_results_intact(plain):
    expected = [(m.timestamp, m.id, m.data) for m in busrover.MdfFile(io.BytesIO(plain)).get_iterator()]

    mdf = busrover.MdfFile(FaultyStream(plain, before_read=lambda stream: gc.collect()))
    assert [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()] == expected


CALLS = {
    "iterator": lambda mdf: list(mdf.get_iterator()),
    "first measurement": lambda mdf: mdf.get_first_measurement(),
    "metadata": lambda mdf: mdf.get_metadata(),
    "table": lambda mdf: mdf.get_data_frame(),
}


@pytest.fixture(scope="module")
def large():
    # Larger than the read cache, so that reading all messages reads the stream.
    data, _ = mb.unsorted_bus_log(mb.make_messages(40000, seed=12))
    assert len(data) > 3 * 262144
    return data


@pytest.mark.parametrize("outer", ["iterator", "table"])
@pytest.mark.parametrize("inner", sorted(CALLS))
def test_stream_calling_back_into_its_file_gets_runtime_error(large, outer, inner):
    plain = large
    if "table" in (outer, inner):
        pytest.importorskip("pandas")

    def call_back(stream):
        if stream.mdf is not None:
            CALLS[inner](stream.mdf)

    stream = FaultyStream(plain, before_read=call_back)
    stream.mdf = None
    mdf = busrover.MdfFile(stream)
    stream.mdf = mdf
    with pytest.raises(busrover.Error, match="^MdfFile is in use by this thread") as info:
        CALLS[outer](mdf)
    assert type(info.value) is busrover.Error
    # Nothing stays stuck: without the call-back the file reads as usual.
    stream.mdf = None
    want = [(m.timestamp, m.id, m.data) for m in busrover.MdfFile(io.BytesIO(plain)).get_iterator()]
    assert [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()] == want
