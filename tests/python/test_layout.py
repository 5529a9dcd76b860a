"""MdfFile._layout: what a file is made of, checked against what the
builders wrote: container layers, identification, start, and the data and
channel groups with their kinds and record counts, from the cycle counters
where the file keeps them up to date and counted in the data where not."""
import io
import struct

import pytest

from busrover import MdfFile, MessageTypes
from fixtures.containers import compressed_container, encrypted_container
from fixtures.mdf_builder import (
    NIL,
    UNFIN_UPDATE_CG_COUNTER,
    UNFIN_UPDATE_LAST_DT_LENGTH,
    Kind,
    can_error,
    can_frame,
    can_remote,
    lin_frame,
    make_messages,
    sorted_bus_log,
    unsorted_bus_log,
)

START_NS = 1_650_000_000_987_654_321
CG_CYCLE_COUNT = 24 + 6 * 8 + 8  # header, six links, the record id

KIND_NAMES = {Kind.CAN_DATA_FRAME: "CAN_DataFrame", Kind.CAN_REMOTE_FRAME: "CAN_RemoteFrame",
              Kind.CAN_ERROR_FRAME: "CAN_ErrorFrame", Kind.LIN_FRAME: "LIN_Frame"}


def mixed_messages():
    return [can_frame(1.0, 0x100, b"\x01\x02"), can_frame(1.1, 0x18DAF110, bytes(range(20)), ide=1, fd=True),
            can_remote(1.2, 0x7DF, dlc=3), can_frame(1.3, 0x101, b"\x03"), can_error(1.4, 2),
            lin_frame(1.5, 0x21, b"\x05\x06"), lin_frame(1.6, 0x22, b"\x07"), can_frame(1.7, 0x102, b"")]


def counts(layout):
    return [[(cg["kind"], cg["records"]) for cg in dg["channel_groups"]] for dg in layout["data_groups"]]


def per_kind(msgs):
    out = {}
    for m in msgs:
        out[KIND_NAMES[m.kind]] = out.get(KIND_NAMES[m.kind], 0) + 1
    return out


def test_sorted_finalized_file(write_file):
    log = sorted_bus_log(mixed_messages(), start_time_ns=START_NS)
    layout = MdfFile(str(write_file(log)))._layout()
    expected_groups = []
    for kind, n in per_kind(log.messages).items():
        expected_groups.append({"record_id_size": 0, "channel_groups": [
            {"record_id": 0, "kind": kind, "name": kind, "records": n}]})
    assert layout == {
        "layers": [], "file_id": "MDF", "version": "4.10", "version_number": 410, "program": "fixtures",
        "finalized": True, "unfinalized_flags": 0, "custom_unfinalized_flags": 0, "start_ns": START_NS,
        "records_from": "cycle counters", "data_groups": expected_groups}
    # Sorted data groups in the builder's order: CAN data, remote, error, LIN.
    assert [dg["channel_groups"][0]["kind"] for dg in layout["data_groups"]] == [
        "CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame"]


@pytest.mark.parametrize("record_id_size, fd_storage, vlsd_record", [
    (1, "vlsd", "after"), (2, "vlsd", "before"), (8, "vlsd", "after"), (4, "sd", "after"), (1, "fixed", "after")])
def test_unsorted_file_with_stale_counters_is_counted_in_the_data(write_file, record_id_size, fd_storage,
                                                                     vlsd_record):
    log = unsorted_bus_log(make_messages(300, seed=3, fd_ratio=0.3) + mixed_messages(),
                           record_id_size=record_id_size, fd_storage=fd_storage, vlsd_record=vlsd_record,
                           stale_cycle_counts=True)
    mdf = MdfFile(str(write_file(log)))
    layout = mdf._layout()
    assert layout["file_id"] == "UnFinMF" and layout["finalized"] is False
    assert layout["unfinalized_flags"] == UNFIN_UPDATE_CG_COUNTER and layout["records_from"] == "data"
    n = per_kind(log.messages)
    expected = [("CAN_DataFrame", n["CAN_DataFrame"])]
    if fd_storage == "vlsd":
        # One payload record for each data frame.
        expected.append(("variable-length data", n["CAN_DataFrame"]))
    expected += [(k, n[k]) for k in ("CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame")]
    assert counts(layout) == [expected]
    group = layout["data_groups"][0]
    assert group["record_id_size"] == record_id_size
    assert [cg["record_id"] for cg in group["channel_groups"]] == sorted(log.record_ids.values())
    # The reader finds as many messages as were counted.
    assert sum(1 for _ in mdf.get_iterator()) == len(log.messages)
    # Without counting, the rest stays and the counts are unknown.
    quick = mdf._layout(False)
    assert [[cg["records"] for cg in dg["channel_groups"]] for dg in quick["data_groups"]] == [[None] * len(expected)]
    for dg in quick["data_groups"]:
        for cg in dg["channel_groups"]:
            cg["records"] = None
    for dg in layout["data_groups"]:
        for cg in dg["channel_groups"]:
            cg["records"] = None
    assert quick == layout


def test_counters_up_to_date_are_taken_as_they_are(write_file):
    """An unfinalized file whose flags do not ask for the counters to be
    updated, and a finalized one: the counters are what the file says."""
    for flags in (0, UNFIN_UPDATE_LAST_DT_LENGTH):
        log = unsorted_bus_log(mixed_messages(), fd_storage="fixed", unfinalized_flags=flags)
        w = log.writer()
        w.patch_field(log.blocks["dg0.LIN_Frame.cg"], CG_CYCLE_COUNT, "Q", 12345)
        layout = MdfFile(io.BytesIO(w.getvalue()))._layout()
        assert layout["records_from"] == "cycle counters" and layout["unfinalized_flags"] == flags
        assert layout["finalized"] is (flags == 0)
        assert counts(layout)[0][-1] == ("LIN_Frame", 12345)


def test_stale_last_data_block_and_a_partial_record(write_file):
    """The last data block declares no data (the open repairs its length to
    the end of the file, and the flags still show what the file said), and
    a record cut short at the end does not count."""
    msgs = mixed_messages()
    log = sorted_bus_log(msgs, unfinalized_flags=UNFIN_UPDATE_CG_COUNTER | UNFIN_UPDATE_LAST_DT_LENGTH,
                         last_dt_length="stale", stale_cycle_counts=True)
    path = write_file(log.data + b"\x00\x01\x02")
    mdf = MdfFile(str(path))
    layout = mdf._layout()
    assert layout["unfinalized_flags"] == UNFIN_UPDATE_CG_COUNTER | UNFIN_UPDATE_LAST_DT_LENGTH
    assert counts(layout) == [[(k, n)] for k, n in per_kind(log.messages).items()]
    assert counts(layout)[-1] == [("LIN_Frame", 2)]
    assert sum(1 for _ in mdf.get_iterator(MessageTypes.LIN_Frame)) == 2


def test_data_in_a_list_of_blocks_is_counted(write_file):
    msgs = [can_frame(0.01 * k, 0x100 + k, bytes([k])) for k in range(25)]
    log = sorted_bus_log(msgs, unfinalized_flags=UNFIN_UPDATE_CG_COUNTER, stale_cycle_counts=True)
    w = log.writer()
    body = log.data[log.blocks["dg0.dt"] + 24:]
    record = len(body) // len(msgs)
    first, second = w.dt(body[:10 * record]), w.dt(body[10 * record:])
    # A data list: next list, two data blocks; flags 0, two blocks, their offsets.
    listed = w.block("DL", [NIL, first, second], struct.pack("<B3xIQQ", 0, 2, 0, 10 * record))
    w.patch_link(log.blocks["dg0"], 2, listed)
    mdf = MdfFile(str(write_file(w.getvalue())))
    assert counts(mdf._layout()) == [[("CAN_DataFrame", 25)]]
    assert sum(1 for _ in mdf.get_iterator()) == 25


def test_layers_outermost_first_and_the_file_inside():
    log = unsorted_bus_log(mixed_messages(), start_time_ns=START_NS)
    plain = MdfFile(io.BytesIO(log.data))._layout()
    compressed = compressed_container(log.data)
    for data, passwords, layers in [
        (compressed, {}, [{"kind": "compressed", "key_id": 0, "size": len(log.data)}]),
        (encrypted_container(log.data, "pw", key_id=0xAB), {"default": "pw"},
         [{"kind": "encrypted", "key_id": 0xAB, "size": len(log.data)}]),
        (encrypted_container(compressed, "pw", key_id=7), {"00000007": "pw"},
         [{"kind": "encrypted", "key_id": 7, "size": len(compressed)},
          {"kind": "compressed", "key_id": 0, "size": len(log.data)}]),
    ]:
        layout = MdfFile(io.BytesIO(data), passwords)._layout()
        assert layout["layers"] == layers
        assert {**layout, "layers": []} == plain
    assert plain["start_ns"] == START_NS and plain["layers"] == []


def test_groups_that_are_not_bus_frames_are_other(write_file):
    from test_cli import non_bus_group_log
    layout = MdfFile(str(write_file(non_bus_group_log())))._layout()
    assert counts(layout) == [[("CAN_DataFrame", 2)], [("other", 1)]]
    assert layout["data_groups"][1]["channel_groups"][0]["name"] == "Analog"


def test_arguments():
    mdf = MdfFile(io.BytesIO(sorted_bus_log(mixed_messages()).data))
    with pytest.raises(TypeError):
        mdf._layout(True, False)
    assert mdf._layout(0)["records_from"] == mdf._layout()["records_from"] == "cycle counters"


def test_python_can_compressed_data_counted(tmp_path):
    """python-can writes its data compressed: marked unfinalized with stale
    counters, the count in the decompressed data is what its counters said."""
    can = pytest.importorskip("can")
    path = tmp_path / "log.mf4"
    writer = can.io.MF4Writer(str(path))
    for k in range(500):
        writer.on_message_received(can.Message(timestamp=writer._start_time + k * 0.001, arbitration_id=k % 0x800,
                                               data=bytes([k % 256]) * (k % 9), channel=1))
    writer.stop()
    data = bytearray(path.read_bytes())
    assert b"##DZ" in data
    finalized = MdfFile(io.BytesIO(bytes(data)))._layout()
    data[0:8] = b"UnFinMF "
    struct.pack_into("<H", data, 60, UNFIN_UPDATE_CG_COUNTER)
    counted = MdfFile(io.BytesIO(bytes(data)))._layout()
    assert finalized["records_from"] == "cycle counters" and counted["records_from"] == "data"
    assert counted["data_groups"] == finalized["data_groups"]
    assert sum(cg["records"] for dg in counted["data_groups"] for cg in dg["channel_groups"]
               if cg["kind"] == "CAN_DataFrame") == 500
