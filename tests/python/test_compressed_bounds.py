"""Compressed data blocks are bounded by limits.max_expansion, however they
are held: one block, a transposed one, a list of them, a header list over
that. A file whose compressed data claims more is refused at the open, so
that no reader, table or save inflates it."""
import pytest

import busrover
from fixtures import mdf_builder as mb

DECODED = 8 * 2**20  # what each file's compressed data holds: zero records
REFUSED = r"expands beyond limits\.max_expansion \(256 bytes per byte of the file\)"


def _log():
    return mb.sorted_bus_log([mb.can_frame(0.01 * k, 0x100 + k, bytes([k])) for k in range(4)])


def _record_size(log):
    return len(log.data[log.blocks["dg0.dt"] + 24:]) // 4


def _one(w, record, pieces):
    return w.dz(bytes(DECODED))


def _transposed(w, record, pieces):
    return w.dz(bytes(DECODED), transposed_rows=record)


def _pieces(w, record, count):
    size = DECODED // count
    return w.dl([w.dz(bytes(size)) for _ in range(count)], [size] * count)


def _list(w, record, pieces):
    return _pieces(w, record, pieces)


def _header_list(w, record, pieces):
    return w.hl(_pieces(w, record, pieces))


def _chained_lists(w, record, pieces):
    size = DECODED // pieces
    second = w.dl([w.dz(bytes(size)) for _ in range(pieces // 2)], [size] * (pieces // 2))
    return w.hl(w.dl([w.dz(bytes(size)) for _ in range(pieces // 2)], [size] * (pieces // 2), next_dl=second))


# Each piece of a list decodes to less than the bound: their sum does not.
HOLDERS = {"one block": _one, "transposed": _transposed, "list of pieces": _list,
           "header list": _header_list, "chained lists": _chained_lists}


def compressed_file(holder, pieces=4):
    log = _log()
    record = _record_size(log)
    w = log.writer()
    w.patch_link(log.blocks["dg0"], 2, holder(w, record, pieces))
    return w.getvalue(), DECODED // record


@pytest.mark.parametrize("holder", HOLDERS.values(), ids=HOLDERS.keys())
def test_compressed_data_beyond_the_bound_is_refused_at_the_open(write_file, holder, core_log):
    data, records = compressed_file(holder)
    assert DECODED > 256 * len(data) > DECODED // 4
    path = write_file(data)
    with pytest.raises(RuntimeError, match="Could not open stream as MDF: compressed data " + REFUSED):
        busrover.MdfFile(str(path))
    assert any("limits.max_expansion" in text for _, text in core_log)
    # Raised, the bound lets the same file read whole.
    wide = busrover.Limits(max_expansion=DECODED // len(data) + 1)
    assert len(busrover.MdfFile(str(path), limits=wide).get_data_frame()) == records


def test_read_frames_skips_the_file_and_names_it(write_file):
    good = str(write_file(_log(), "good.mf4"))
    bomb = str(write_file(compressed_file(_header_list)[0], "bomb.mf4"))
    with pytest.raises(RuntimeError, match="bomb.mf4: .*" + REFUSED):
        busrover.read_frames([good, bomb])
    assert len(busrover.read_frames([good, bomb], errors="skip")) == 4
