"""A finalized file whose data block holds fewer bytes than its length says
(the file was cut, before the open or while it is open) reads what is there
and says on the "busrover" logger which data group is missing how many
bytes, once; an unfinalized file, whose logger may not have written its
lengths, reads what is there without a word."""
import io
import os

import pytest

import busrover
from fixtures import mdf_builder as mb

MESSAGES = mb.make_messages(40000, seed=21)


def log_of(**options):
    log = mb.sorted_bus_log(MESSAGES, **options)
    # The one data group's data block is the file's last block: a cut of the
    # file is a cut of its data.
    assert log.blocks["dg0.dt"] == max(log.blocks.values())
    return log


def short_data_warnings(core_log):
    return [text for level, text in core_log if level == "WARNING" and "missing" in text]


def expected_warning(log, missing):
    stated = len(log.data) - log.blocks["dg0.dt"] - 24
    return ("Data group at offset %d is missing %d bytes of its data: the data block at offset %d states %d "
            "bytes, the file holds %d" % (log.blocks["dg0"], missing, log.blocks["dg0.dt"], stated, stated - missing))


@pytest.mark.parametrize("cut", [1, 100, 5000])
def test_cut_finalized_file_is_reported(core_log, cut):
    log = log_of()
    assert log.data[:8] == mb.ID_FINALIZED
    mdf = busrover.MdfFile(io.BytesIO(log.data[:-cut]))
    for _ in range(2):  # said once, however often the data is read
        got = list(mdf.get_iterator())
    record = (len(log.data) - log.blocks["dg0.dt"] - 24) // len(MESSAGES)
    assert len(got) == len(MESSAGES) - (cut + record - 1) // record
    assert short_data_warnings(core_log) == [expected_warning(log, cut)]


def test_file_cut_while_open_is_reported(tmp_path, core_log):
    log = log_of()
    path = tmp_path / "cut.mf4"
    path.write_bytes(log.data)
    assert len(log.data) > 3 * 262144  # far more than the read cache holds
    mdf = busrover.MdfFile(path)
    os.truncate(path, len(log.data) - 777)
    got = list(mdf.get_iterator())
    assert len(got) < len(MESSAGES)
    assert short_data_warnings(core_log) == [expected_warning(log, 777)]


@pytest.mark.parametrize("options", [
    {"identifier": mb.ID_UNFINALIZED},
    {"identifier": mb.ID_UNFINALIZED, "unfinalized_flags": mb.UNFIN_UPDATE_CG_COUNTER},
], ids=["unfinalized", "unfinalized, stale counts"])
def test_cut_unfinalized_file_is_silent(core_log, options):
    log = log_of(**options)
    got = list(busrover.MdfFile(io.BytesIO(log.data[:-100])).get_iterator())
    assert 0 < len(got) < len(MESSAGES)
    assert core_log == []


def test_whole_file_and_trailing_partial_record_are_silent(core_log):
    # A data block whose length holds a part of a record more: nothing is
    # missing from the file.
    log = log_of()
    assert len(list(busrover.MdfFile(io.BytesIO(log.data)).get_iterator())) == len(MESSAGES)
    w = log.writer()
    w.raw(b"\0" * 5)
    w.patch_length(log.blocks["dg0.dt"], len(log.data) + 5 - log.blocks["dg0.dt"])
    assert len(list(busrover.MdfFile(io.BytesIO(w.getvalue())).get_iterator())) == len(MESSAGES)
    assert core_log == []
