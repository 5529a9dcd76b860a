"""The MDF4 builder checked against asammdf, an independent reader: files from
the bus-log helpers must yield exactly the messages the helpers report, and the
low-level writer must put every header field where it is told."""

import struct
import warnings

import numpy as np
import pytest

from fixtures import mdf_builder as mb
from fixtures.mdf_builder import Kind

asammdf = pytest.importorskip("asammdf")

# Message fields compared per kind, as (BusMsg attribute, channel suffix).
FIELDS = {
    Kind.CAN_DATA_FRAME: ("CAN_DataFrame", [
        ("channel", "BusChannel"), ("id", "ID"), ("ide", "IDE"),
        ("dlc", "DLC"), ("dir", "Dir"), ("edl", "EDL"), ("brs", "BRS"),
        ("esi", "ESI"), ("data_length", "DataLength")]),
    Kind.CAN_REMOTE_FRAME: ("CAN_RemoteFrame", [
        ("channel", "BusChannel"), ("id", "ID"), ("ide", "IDE"),
        ("dlc", "DLC"), ("dir", "Dir"), ("data_length", "DataLength")]),
    Kind.CAN_ERROR_FRAME: ("CAN_ErrorFrame", [
        ("channel", "BusChannel"), ("error_type", "ErrorType")]),
    Kind.LIN_FRAME: ("LIN_Frame", [
        ("channel", "BusChannel"), ("id", "ID"), ("dir", "Dir"),
        ("data_length", "DataLength"),
        ("received_data_byte_count", "ReceivedDataByteCount")]),
}
HAS_DATA = (Kind.CAN_DATA_FRAME, Kind.LIN_FRAME)


def expected(messages):
    rows = {k: [] for k in Kind}
    for m in messages:
        _, fields = FIELDS[m.kind]
        row = (m.timestamp,) + tuple(getattr(m, a) for a, _ in fields)
        if m.kind in HAS_DATA:
            row += (m.data,)
        rows[m.kind].append(row)
    return {k: sorted(v) for k, v in rows.items()}


def read_with_asammdf(path):
    """All bus messages asammdf finds, as rows comparable with expected()."""
    rows = {k: [] for k in Kind}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mdf = asammdf.MDF(path)
    try:
        for index, group in enumerate(mdf.groups):
            names = {c.name for c in group.channels}
            for kind, (prefix, fields) in FIELDS.items():
                if prefix + ".BusChannel" not in names:
                    continue
                cols = [mdf.get("%s.%s" % (prefix, s), index) for _, s in fields]
                times = cols[0].timestamps
                data = (mdf.get(prefix + ".DataBytes", index).samples
                        if kind in HAS_DATA else None)
                for i in range(len(times)):
                    row = (float(times[i]),) + tuple(int(c.samples[i]) for c in cols)
                    if data is not None:
                        length = int(cols[[s for _, s in fields].index("DataLength")].samples[i])
                        row += (bytes(np.asarray(data[i], np.uint8)[:length]),)
                    rows[kind].append(row)
        return {k: sorted(v) for k, v in rows.items()}, mdf.header
    finally:
        mdf.close()


def sample_messages(fd=True):
    """A random mix plus hand-picked edge values, strictly increasing times."""
    msgs = mb.make_messages(150, seed=7, fd_ratio=0.3 if fd else 0.0,
                            remote_ratio=0.08, error_ratio=0.08,
                            lin_ratio=0.12, can_buses=(1, 2), lin_buses=(3,))
    t = msgs[-1].timestamp
    msgs += [
        mb.can_frame(t + 0.001, 0x7FF, b"", channel=2),
        mb.can_frame(t + 0.002, 0x1FFFFFFF, bytes(range(8)), dir=1),
        mb.can_remote(t + 0.003, 0x1ABCDEF0, 15 if fd else 8, ide=1),
        mb.can_error(t + 0.004, 5, channel=2),
        mb.lin_frame(t + 0.005, 0x3F, b"\xff" * 8, channel=3, dir=1,
                     received_data_byte_count=7),
    ]
    if fd:
        msgs.append(mb.can_frame(t + 0.006, 0x123, bytes(range(64)), brs=1,
                                 esi=1))
    return msgs


LOG_VARIANTS = {
    "sorted fixed 64": lambda m: mb.sorted_bus_log(m),
    "sorted classic 8": lambda m: mb.sorted_bus_log(
        [x for x in m if len(x.data) <= 8]),
    "sorted signal data": lambda m: mb.sorted_bus_log(m, fd_storage="sd"),
    "sorted u64 time": lambda m: mb.sorted_bus_log(
        m, timestamp="u64", time_factor=1e-6),
    "sorted flat channels": lambda m: mb.sorted_bus_log(m, composed=False),
    "sorted per bus": lambda m: mb.sorted_bus_log(m, split_buses=True,
                                                  fd_storage="sd"),
    "unsorted vlsd group after": lambda m: mb.unsorted_bus_log(m),
    "unsorted vlsd group before": lambda m: mb.unsorted_bus_log(
        m, vlsd_cg_position="before"),
    "unsorted vlsd record before": lambda m: mb.unsorted_bus_log(
        m, vlsd_record="before"),
    "unsorted signal data id2": lambda m: mb.unsorted_bus_log(
        m, fd_storage="sd", record_id_size=2),
    "unsorted fixed id4": lambda m: mb.unsorted_bus_log(
        m, fd_storage="fixed", record_id_size=4),
    "unsorted id8": lambda m: mb.unsorted_bus_log(m, record_id_size=8),
    "unsorted id8 large ids": lambda m: mb.unsorted_bus_log(
        m, record_id_size=8, record_ids={"CAN_DataFrame": 1 << 40}),
    "unsorted stale last dt": lambda m: mb.unsorted_bus_log(
        m, unfinalized_flags=(mb.UNFIN_UPDATE_CG_COUNTER
                              | mb.UNFIN_UPDATE_LAST_DT_LENGTH),
        last_dt_length="stale", stale_cycle_counts=True),
    "unsorted out of time order": lambda m: mb.unsorted_bus_log(
        m[::-1], interleave="input"),
    "unsorted per bus u64 time": lambda m: mb.unsorted_bus_log(
        m, split_buses=True, timestamp="u64", time_factor=1e-5),
    "unsorted finalized": lambda m: mb.unsorted_bus_log(
        m, unfinalized_flags=0),
}


@pytest.mark.parametrize("variant", LOG_VARIANTS)
def test_bus_log_values_match_asammdf(variant, write_file):
    if variant == "unsorted id8 large ids":
        pytest.skip("asammdf 8.x loses records whose 8-byte record id "
                    "exceeds 32 bits (finds no CAN_DataFrame records); the "
                    "layout itself is valid")
    log = LOG_VARIANTS[variant](sample_messages())
    got, _ = read_with_asammdf(write_file(log))
    want = expected(log.messages)
    for kind in Kind:
        assert want[kind], kind          # every kind is exercised
        assert got[kind] == want[kind], kind


def test_bus_log_layout_facts():
    """What the helpers promise about the structure they write."""
    msgs = sample_messages()
    srt = mb.sorted_bus_log(msgs, fd_storage="sd")
    uns = mb.unsorted_bus_log(msgs, record_id_size=2,
                              vlsd_cg_position="before")
    assert srt.data[:8] == mb.ID_FINALIZED and uns.data[:8] == mb.ID_UNFINALIZED
    assert srt.blocks["hd"] == 64
    # sorted: one DG per kind, record id size 0; unsorted: one DG, size 2
    assert [k for k in srt.blocks if k.count(".") == 0 and k.startswith("dg")] \
        == ["dg0", "dg1", "dg2", "dg3"]
    assert srt.data[srt.blocks["dg0"] + 56] == 0
    assert uns.data[uns.blocks["dg0"] + 56] == 2
    # the VLSD group heads the chain and the DataBytes channel points to it
    dg, vcg = uns.blocks["dg0"], uns.blocks["dg0.CAN_DataFrame.vlsd_cg"]
    w = mb.MdfWriter()
    w.buf[:] = uns.data
    assert w.read_link(dg, 1) == vcg
    cn = uns.blocks["dg0.CAN_DataFrame.cn.CAN_DataFrame.DataBytes"]
    assert w.read_link(cn, 5) == vcg
    assert struct.unpack_from("<H", uns.data, vcg + 88)[0] & mb.CG_VLSD
    # messages know their data group; every offset is 8-aligned
    assert {m.dg for m in uns.messages} == {0}
    assert {m.dg for m in srt.messages if m.kind == Kind.LIN_FRAME} == {3}
    assert all(off % 8 == 0 for off in srt.blocks.values())


@pytest.mark.parametrize("build", [mb.sorted_bus_log, mb.unsorted_bus_log])
def test_empty_channel_groups(build, write_file):
    msgs = [mb.can_frame(0.001, 0x100, b"\x01\x02"),
            mb.can_frame(0.002, 0x101, bytes(20))]
    log = build(msgs, empty_kinds=(Kind.LIN_FRAME, Kind.CAN_ERROR_FRAME))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mdf = asammdf.MDF(write_file(log))
    cycles = {g.channels[1].name: g.channel_group.cycles_nr
              for g in mdf.groups if g.channels}
    mdf.close()
    assert cycles == {"CAN_DataFrame": 2, "CAN_ErrorFrame": 0, "LIN_Frame": 0}


def test_custom_layout_with_extra_channel(write_file):
    layout = mb.can_data_layout(8)
    layout.fields.append(mb.Field("CAN_DataFrame.WakeUp", "wakeup", 23, 0, 1))
    layout.record_size = 24
    msgs = [mb.can_frame(0.001, 0x10, b"\x01"),
            mb.can_frame(0.002, 0x11, b"\x02")]
    msgs[1].extra["wakeup"] = 1
    log = mb.sorted_bus_log(msgs, layouts={Kind.CAN_DATA_FRAME: layout})
    mdf = asammdf.MDF(write_file(log))
    assert mdf.get("CAN_DataFrame.WakeUp").samples.tolist() == [0, 1]
    assert mdf.get("CAN_DataFrame.ID").samples.tolist() == [0x10, 0x11]
    mdf.close()


def test_stale_last_dt_differs_only_in_its_length():
    msgs = sample_messages()
    flags = mb.UNFIN_UPDATE_CG_COUNTER | mb.UNFIN_UPDATE_LAST_DT_LENGTH
    good = mb.unsorted_bus_log(msgs, unfinalized_flags=flags, split_buses=True)
    bad = mb.unsorted_bus_log(msgs, unfinalized_flags=flags, split_buses=True,
                              last_dt_length="stale")
    last_dt = max(v for k, v in bad.blocks.items() if k.endswith(".dt"))
    assert len(good.data) == len(bad.data)
    diff = [i for i in range(len(good.data)) if good.data[i] != bad.data[i]]
    assert diff and set(diff) <= set(range(last_dt + 8, last_dt + 16))
    assert struct.unpack_from("<Q", bad.data, last_dt + 8)[0] == 24
    assert struct.unpack_from("<Q", good.data, last_dt + 8)[0] == \
        len(good.data) - last_dt


def test_header_comment_and_time(write_file):
    xml = mb.hd_comment_xml("drive <1>", {"vehicle": "A&B",
                                          "logger": {"serial": "42"}})
    log = mb.sorted_bus_log(sample_messages(), comment=xml,
                            start_time_ns=1_500_000_000_000_000_000)
    _, header = read_with_asammdf(write_file(log))
    assert header.description == "drive <1>"
    assert header._common_properties == {"vehicle": "A&B",
                                         "logger": {"serial": "42"}}
    assert header.start_time.timestamp() == 1_500_000_000.0


HEADER_CASES = [
    # (block kwargs, expected length, expected link count)
    (dict(), 24 + 8 * 8 + 72, 8),
    (dict(length=8), 8, 8),
    (dict(length=2 ** 62), 2 ** 62, 8),
    (dict(link_count=3), 24 + 8 * 8 + 72, 3),
    (dict(extra_links=[1, 2]), 24 + 10 * 8 + 72, 10),
    (dict(extra_data=b"x" * 5), 24 + 8 * 8 + 77, 8),
]


@pytest.mark.parametrize("kwargs,length,links", HEADER_CASES)
def test_header_overrides_are_written_as_given(kwargs, length, links):
    w = mb.MdfWriter()
    w.raw(b"abc")
    pos = w.cn(name=0x1234, **kwargs)
    assert pos == 8
    tag, reserved, got_length, got_links = struct.unpack_from("<4s4sQQ",
                                                              w.buf, pos)
    assert (tag, reserved, got_length, got_links) == (b"##CN", bytes(4),
                                                      length, links)
    assert w.read_link(pos, 2) == 0x1234
    # the bytes written do not follow the declared length
    assert w.tell() == pos + 24 + 8 * (8 + len(kwargs.get("extra_links", ())))\
        + 72 + len(kwargs.get("extra_data", b""))


def test_writer_fields_tags_and_patching():
    w = mb.MdfWriter()
    assert w.id_block(identifier=mb.ID_UNFINALIZED, unfinalized_flags=5) == 0
    assert w.buf[:8] == b"UnFinMF " and len(w.buf) == 64
    assert struct.unpack_from("<HH", w.buf, 60) == (5, 0)
    cc = w.cc(cc_type=mb.CC_LINEAR, values=(1.0, 2.0), value_count=65535)
    assert struct.unpack_from("<QQBBHHH", w.buf, cc + 8)[0] == 80 + 16
    assert struct.unpack_from("<H", w.buf, cc + 62)[0] == 65535
    unknown = w.block(b"##ZZ", [0], b"")
    assert w.buf[unknown:unknown + 4] == b"##ZZ"
    # text blocks: padded to 8 and counted in the length, or exact
    tx = w.tx("Timestamp")
    assert struct.unpack_from("<Q", w.buf, tx + 8)[0] == 40
    assert w.buf[tx + 24:tx + 40] == b"Timestamp" + bytes(7)
    assert struct.unpack_from("<Q", w.buf, w.tx("abc", pad=False) + 8)[0] == 28
    # forward references and cycles by patching
    cn = w.cn()
    w.patch_link(cn, 1, cn)
    assert w.read_link(cn, 1) == cn
    cgs = [w.cg(record_id=i) for i in range(3)]
    w.chain(cgs)
    assert [w.read_link(c, 0) for c in cgs] == [cgs[1], cgs[2], 0]


def test_hand_written_file_reads_in_asammdf(write_file):
    """A minimal file written block by block: f64 master and a u16 channel
    with a linear conversion."""
    w = mb.MdfWriter()
    w.id_block()
    hd = w.hd()
    speed = w.cn(name=w.tx("Speed"), byte_offset=8, bit_count=16,
                 conversion=w.linear_cc(0.5, 10.0))
    time = w.cn(next_cn=speed, name=w.tx("t"), channel_type=mb.CN_MASTER,
                sync_type=mb.SYNC_TIME, data_type=mb.DT_FLOAT_LE,
                bit_count=64)
    records = b"".join(struct.pack("<dH", t, raw)
                       for t, raw in [(0.0, 0), (0.5, 4), (1.0, 65535)])
    cg = w.cg(first_cn=time, cycle_count=3, data_bytes=10)
    dg = w.dg(first_cg=cg)
    w.patch_link(dg, 2, w.dt(records))
    w.patch_link(hd, 0, dg)
    mdf = asammdf.MDF(write_file(w.getvalue()))
    sig = mdf.get("Speed")
    assert sig.timestamps.tolist() == [0.0, 0.5, 1.0]
    assert sig.samples.tolist() == [10.0, 12.0, 10.0 + 65535 * 0.5]
    mdf.close()


def _load_gen_logs():
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[2] / "bench" / "gen_logs.py"
    found = importlib.util.spec_from_file_location("gen_logs", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("options", [
    ["--layout", "sorted"],
    ["--layout", "unsorted", "--record-id-size", "2", "--timestamp", "u64"],
    ["--layout", "unsorted", "--fd-storage", "sd", "--stale-dt"],
])
def test_benchmark_logs_read_alike_in_asammdf_and_python_can(options,
                                                             write_file):
    can = pytest.importorskip("can")
    gen_logs = _load_gen_logs()
    args = gen_logs.parse_args(["unused.mf4", "--frames", "3000",
                                "--error-ratio", "0.02", "--remote-ratio",
                                "0.02", "--lin-ratio", "0.05"] + options)
    data, data_groups = gen_logs.generate(args)
    path = write_file(data)
    counts = {k: 0 for k in Kind}
    for groups in data_groups:
        for g in groups:
            counts[g.layout.kind] += g.n
    rows, header = read_with_asammdf(path)
    assert {k: len(v) for k, v in rows.items()} == counts
    assert all(counts.values())

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reader = can.io.MF4Reader(str(path))
        frames = list(reader)
        reader.stop()
    start = header.start_time.timestamp()
    assert len(frames) == sum(counts[k] for k in Kind if k != Kind.LIN_FRAME)
    data_frames = sorted(
        (round(f.timestamp - start, 6), f.channel, f.arbitration_id,
         bytes(f.data), int(f.is_fd))
        for f in frames if not (f.is_error_frame or f.is_remote_frame))
    want = sorted((round(r[0], 6), r[1], r[2], r[-1], r[6])
                  for r in rows[Kind.CAN_DATA_FRAME])
    assert data_frames == want
