"""Opening files: the arguments of MdfFile, the kinds of data source, Python
streams, object lifetime, and damaged files, which must fail with a Python
exception and never take the interpreter down."""
import gc
import io
import random
import re
import struct
import sys

import pytest

from busrover import MdfFile
from fixtures.mdf_builder import (
    NIL,
    UNFIN_UPDATE_CG_COUNTER,
    UNFIN_UPDATE_LAST_DT_LENGTH,
    MdfWriter,
    can_error,
    can_frame,
    can_remote,
    lin_frame,
    make_messages,
    sorted_bus_log,
    unsorted_bus_log,
)
from fixtures.streams import Boom, FaultyStream, Positioned, Unseekable, raising_read

NOT_MDF = "Could not open stream as MDF"


def exactly(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def log():
    """An unfinalized, unsorted log with every kind of message and CAN FD
    payloads in a variable-length channel group."""
    msgs = make_messages(40, seed=3, fd_ratio=0.3, remote_ratio=0.1, error_ratio=0.1, lin_ratio=0.2)
    return unsorted_bus_log(msgs)


@pytest.fixture
def path(log, write_file):
    return write_file(log)


@pytest.fixture
def reference(log, fields):
    return fields.expected(log.messages)


# ---------------------------------------------------------------------------
# Arguments

@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((), {}, "Missing argument for the data source"),
        ((), {"passwords": {}, "cache_size": 1}, "Missing argument for the data source"),
        ((), {"data_source": None}, "Invalid argument for the data source"),
        ((None,), {}, "data source is not a valid type"),
        ((b"log.mf4",), {}, "data source is not a valid type"),
        ((bytearray(b"log.mf4"),), {}, "data source is not a valid type"),
        ((7,), {}, "data source is not a valid type"),
        # A dictionary as the only argument is the data source, not passwords.
        (({"default": "pw"},), {}, "data source is not a valid type"),
    ],
)
def test_data_source_argument_errors(args, kwargs, text):
    with pytest.raises(ValueError, match=exactly(text)):
        MdfFile(*args, **kwargs)


PATH = "<path of a valid file>"
MISSING = "<path of a missing file>"


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((PATH,), {"passwords": None}, None),
        ((PATH,), {"passwords": {}, "cache_size": 0}, None),
        ((PATH, {}, "4096"), {}, None),  # by position: int() of the text
        ((PATH, {}, 1.5), {}, None),
        ((PATH,), {"cache_size": 1 << 70}, None),
        ((), {"data_source": PATH, "passwords": None, "cache_size": 4096}, None),
        # The one positional argument fills the first parameter not given by keyword.
        (({"default": "pw"},), {"data_source": PATH}, None),
        # Leftover positional arguments and unknown keywords are ignored.
        ((PATH, {}, 4096, "extra"), {"unknown": 1}, None),
        ((PATH, None), {}, TypeError),
        ((PATH, [("default", "pw")]), {}, TypeError),
        ((PATH,), {"passwords": "pw"}, TypeError),
        (([("default", "pw")],), {"data_source": PATH}, TypeError),
        ((PATH,), {"cache_size": "4096"}, (ValueError, "Invalid argument for cache_size")),
        ((PATH,), {"cache_size": None}, (ValueError, "Invalid argument for cache_size")),
        ((PATH,), {"cache_size": [4096]}, (ValueError, "Invalid argument for cache_size")),
        ((PATH,), {"cache_size": 1j}, TypeError),  # a number that int() refuses
        ((PATH,), {"cache_size": float("nan")}, ValueError),
        ((PATH, {}, "many"), {}, ValueError),  # int("many") raises its own error
        ((PATH, {}, None), {}, TypeError),
        # Arguments are checked before the file is opened.
        ((MISSING, None), {}, TypeError),
        ((MISSING,), {"cache_size": "1"}, (ValueError, "Invalid argument for cache_size")),
    ],
)
def test_passwords_and_cache_size(args, kwargs, error, path, tmp_path, reference, fields):
    def resolve(v):
        return {PATH: str(path), MISSING: str(tmp_path / "missing.mf4")}.get(v, v) if isinstance(v, str) else v

    args = tuple(resolve(a) for a in args)
    kwargs = {k: resolve(v) for k, v in kwargs.items()}
    if error is None:
        assert fields.of(MdfFile(*args, **kwargs).get_iterator()) == reference
    elif isinstance(error, tuple):
        with pytest.raises(error[0], match=exactly(error[1])):
            MdfFile(*args, **kwargs)
    else:
        with pytest.raises(error):
            MdfFile(*args, **kwargs)


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp: str(tmp / "missing.mf4"),
        lambda tmp: tmp / "missing.mf4",
        lambda tmp: tmp / "no" / "such" / "dir" / "log.mf4",
        lambda tmp: "",
    ],
)
def test_missing_file(make, tmp_path):
    with pytest.raises(FileNotFoundError, match=exactly("could not open file")):
        MdfFile(make(tmp_path))


def test_path_with_nul_does_not_open_a_shorter_path(path):
    with pytest.raises(FileNotFoundError, match=exactly("could not open file")):
        MdfFile(str(path) + "\0.bak")


def test_path_that_cannot_be_encoded(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        MdfFile(str(tmp_path / "\udcff.mf4"))


# ---------------------------------------------------------------------------
# Kinds of data source

class BytesSubclass(bytes):
    pass


def opened_at(path, offset, **kw):
    f = open(path, "rb", **kw)
    f.seek(offset)
    return f


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda p, d: str(p), id="str"),
        pytest.param(lambda p, d: p, id="pathlib"),
        pytest.param(lambda p, d: type("MyStr", (str,), {})(p), id="str-subclass"),
        pytest.param(lambda p, d: io.BytesIO(d), id="BytesIO"),
        pytest.param(lambda p, d: opened_at(p, 17), id="buffered-file-at-17"),
        pytest.param(lambda p, d: opened_at(p, len(d) + 5, buffering=0), id="raw-file-past-end"),
        pytest.param(lambda p, d: FaultyStream(d, limit=7), id="short-reads"),
        pytest.param(lambda p, d: FaultyStream(d, lambda c, n: BytesSubclass(c)), id="bytes-subclass"),
    ],
)
def test_every_kind_of_source_reads_the_same(make, path, log, reference, fields):
    source = make(path, log.data)
    try:
        mdf = MdfFile(source)
        assert fields.of(mdf.get_iterator()) == reference
        assert fields.of(mdf.get_iterator()) == reference  # a second pass decodes again
    finally:
        if hasattr(source, "close"):
            source.close()


@pytest.mark.parametrize(
    "make, error, text",
    [
        pytest.param(lambda p, d: io.StringIO(d.decode("latin-1")), RuntimeError, "Unexpected data type",
                     id="StringIO"),
        pytest.param(lambda p, d: open(p, encoding="latin-1"), RuntimeError, "Unexpected data type", id="text-file"),
        pytest.param(lambda p, d: FaultyStream(d, lambda c, n: bytearray(c)), RuntimeError, "Unexpected data type",
                     id="bytearray"),
        pytest.param(lambda p, d: FaultyStream(d, lambda c, n: memoryview(c)), RuntimeError, "Unexpected data type",
                     id="memoryview"),
        pytest.param(lambda p, d: FaultyStream(d, lambda c, n: None), RuntimeError, NOT_MDF, id="None"),
        pytest.param(lambda p, d: FaultyStream(d, lambda c, n: c + bytes(n + 1 - len(c))), RuntimeError,
                     "Stream returned more data than requested", id="more-than-asked"),
        pytest.param(lambda p, d: Unseekable(d), io.UnsupportedOperation, None, id="unseekable"),
        pytest.param(lambda p, d: FaultyStream(d, raising_read), Boom, "read failed", id="read-raises"),
    ],
)
def test_stream_failures(make, error, text, path, log):
    source = make(path, log.data)
    try:
        with pytest.raises(error, match=exactly(text) if text else None):
            MdfFile(source)
    finally:
        source.close()


class HighOffsets(Positioned):
    """Shows a file with `hole` zero bytes inserted after the header block,
    every link behind it moved on by `hole`: blocks then sit at offsets
    beyond 32 bits and the stream's size, seek and tell results are as large."""

    def __init__(self, data, hole):
        super().__init__()
        w = MdfWriter(data)
        hd_length = int.from_bytes(data[72:80], "little")
        head_end = 64 + hd_length
        pos = 64
        while pos + 24 <= len(data):
            length = int.from_bytes(data[pos + 8:pos + 16], "little")
            for i in range(int.from_bytes(data[pos + 16:pos + 24], "little")):
                link = w.read_link(pos, i)
                if link != NIL:
                    assert link >= head_end
                    w.patch_link(pos, i, link + hole)
            pos += length + (-length) % 8
        moved = w.getvalue()
        self.head, self.tail, self.hole = moved[:head_end], moved[head_end:], hole
        self.size = len(moved) + hole

    def readinto(self, buffer):
        n = max(0, min(len(buffer), self.size - self.pos))
        out = bytearray(n)
        start, end = self.pos, self.pos + n
        h = self.head[start:end]
        out[:len(h)] = h
        tail_start = len(self.head) + self.hole
        lo = max(start, tail_start)
        if lo < end:
            piece = self.tail[lo - tail_start:end - tail_start]
            out[lo - start:lo - start + len(piece)] = piece
        buffer[:n] = out
        self.pos = end
        return n


@pytest.mark.parametrize("hole", [(1 << 31) + 8, 3 << 32])
def test_positions_beyond_32_bits(hole, fields):
    # An unfinalized file whose last data block must be repaired from the
    # stream's size: the size, and every block position, is beyond 2**31 - 1.
    msgs = make_messages(30, seed=5, fd_ratio=0.3, lin_ratio=0.2)
    log = unsorted_bus_log(msgs, unfinalized_flags=UNFIN_UPDATE_CG_COUNTER | UNFIN_UPDATE_LAST_DT_LENGTH,
                           last_dt_length="stale")
    mdf = MdfFile(HighOffsets(log.data, hole))
    assert fields.of(mdf.get_iterator()) == fields.expected(log.messages)


@pytest.fixture(scope="module")
def big_log():
    """A log larger than the read cache, so that iterating reads the stream again."""
    msgs = make_messages(12000, seed=2, fd_ratio=0.3, remote_ratio=0.05, error_ratio=0.05, lin_ratio=0.2)
    log = unsorted_bus_log(msgs)
    assert len(log.data) > 300_000
    return log


def test_stream_failing_at_any_read_leaves_no_damage(big_log, fields):
    # Whether the failing read comes during the open or during an iteration,
    # its exception arrives, and a file that did open reads correctly again.
    reference = fields.expected(big_log.messages)
    # Reads of at most 4096 bytes; read call number k raises Boom("read k").
    clean = FaultyStream(big_log.data, limit=4096)
    assert fields.of(MdfFile(clean).get_iterator()) == reference
    total = clean.calls
    assert total > 50
    outcomes = set()
    for k in range(1, total + 1, 3):
        source = FaultyStream(big_log.data, limit=4096, fail_at=[k])
        try:
            mdf = MdfFile(source)
        except Boom:
            outcomes.add("open")
            continue
        with pytest.raises(Boom, match=exactly("read %d" % k)):
            list(mdf.get_iterator())
        outcomes.add("iteration")
        assert fields.of(mdf.get_iterator()) == reference
    assert outcomes == {"open", "iteration"}


def test_stream_closed_by_its_owner(big_log):
    stream = io.BytesIO(big_log.data)
    mdf = MdfFile(stream)
    stream.close()
    with pytest.raises(ValueError, match="closed file"):
        list(mdf.get_iterator())


# ---------------------------------------------------------------------------
# Lifetime

def test_stream_is_released_with_the_file(log, reference, fields):
    stream = io.BytesIO(log.data)
    before = sys.getrefcount(stream)
    mdf = MdfFile(stream)
    assert sys.getrefcount(stream) > before  # held while the file is open
    messages = mdf.get_iterator()
    del mdf
    gc.collect()
    # The iterator reads as it goes: it keeps the file, and so the stream.
    assert fields.of(messages) == reference
    assert sys.getrefcount(stream) > before
    del messages
    gc.collect()
    assert sys.getrefcount(stream) == before


@pytest.mark.parametrize("data", [b"", b"not an MDF file" * 8])
def test_stream_is_released_after_a_failed_open(data):
    stream = io.BytesIO(data)
    before = sys.getrefcount(stream)
    with pytest.raises(RuntimeError, match=exactly(NOT_MDF)):
        MdfFile(stream)
    gc.collect()
    assert sys.getrefcount(stream) == before


def test_python_subclass(path, reference, fields):
    class Labelled(MdfFile):
        def __init__(self, source, label):
            super().__init__(source)
            self.label = label

        def count(self):
            return sum(1 for _ in self.get_iterator())

    mdf = Labelled(path, label="bench")
    assert isinstance(mdf, MdfFile)
    assert mdf.label == "bench"
    assert mdf.count() == len(reference)
    assert fields.of(mdf.get_iterator()) == reference

    class Plain(MdfFile):
        pass

    with pytest.raises(ValueError, match=exactly("Missing argument for the data source")):
        Plain()
    assert fields.of(Plain(data_source=path).get_iterator()) == reference


def test_init_twice_is_refused_and_leaves_the_file_usable(path, tmp_path, reference, fields):
    mdf = MdfFile(path)
    for args in [(path,), (str(tmp_path / "missing.mf4"),), ()]:
        with pytest.raises(RuntimeError, match=exactly("Must not call __init__ twice on this class")):
            mdf.__init__(*args)
    assert fields.of(mdf.get_iterator()) == reference


# ---------------------------------------------------------------------------
# Files that are not MDF4 at all

PNG_HEAD = b"\x89PNG\r\n\x1a\n" + bytes.fromhex("0000000d49484452") + bytes(200)


@pytest.mark.parametrize(
    "data, logged",
    [
        pytest.param(b"", None, id="empty"),
        pytest.param(b"MDF     ", None, id="8-bytes"),
        pytest.param(b"hello world, this is text\n" * 20, "hello wo", id="text"),
        pytest.param(PNG_HEAD, "\\x89PNG\r\n\x1a\n", id="png"),
        pytest.param(b"\xc3\x28\xff\xfeABCD" + random.Random(7).randbytes(4000), "\\xc3(\\xff\\xfeABCD", id="random"),
        pytest.param(b"MDF     4.10    fixtures" + bytes(40), None, id="identification-only"),
    ],
)
@pytest.mark.parametrize("as_stream", [False, True])
def test_not_an_mdf_file(data, logged, as_stream, write_file, core_log):
    source = io.BytesIO(data) if as_stream else write_file(data)
    with pytest.raises(RuntimeError, match=exactly(NOT_MDF)):
        MdfFile(source)
    if logged is not None:
        assert ("ERROR", "Unable to load block header for type " + logged) in core_log


# ---------------------------------------------------------------------------
# Damaged files

DAMAGE_MSGS = [
    can_frame(0.5, 0x1F0, b"\x01\x02\xab"),
    can_frame(1.0, 0x18FF0102, bytes(range(12))),
    can_remote(1.5, 0x55, 4),
    can_error(2.0, 3),
    lin_frame(2.5, 0x11, b"\x01\x02"),
]


@pytest.fixture(scope="module")
def damage_base():
    """A finalized, sorted file with raw time stamps (so it has conversions)."""
    return sorted_bus_log(DAMAGE_MSGS, timestamp="u64")


CAN = "dg0.CAN_DataFrame"
ID_CN = CAN + ".cn.CAN_DataFrame.ID"


def name_of(w, b, key):
    return w.read_link(b[key], 2)


def past_end(offset):
    def damage(w, b):
        w.patch_link(b["dg0"], 1, offset if offset else len(w.buf) + 64)
    return damage


def length(key, value, via_name=False):
    def damage(w, b):
        w.patch_length(name_of(w, b, key) if via_name else b[key], value)
    return damage


def link_count(key, value):
    def damage(w, b):
        w.patch_link_count(b[key], value)
    return damage


def link_to_text(key, index):
    def damage(w, b):
        w.patch_link(b[key], index, w.tx("unexpected"))
    return damage


def cycle(key, index, target=None):
    def damage(w, b):
        w.patch_link(b[key], index, b[target or key])
    return damage


def conversion_with_text_reference(w, b):
    # A value-to-text conversion: one more link than a plain conversion.
    cc = w.cc(cc_type=7, values=(1.0,), extra_links=[w.tx("on")])
    w.patch_link(b[CAN + ".cn.CAN_DataFrame.Dir"], 4, cc)


UNSUPPORTED = "Unsupported parameter present in file"


class too_few_links:
    """The message of a block with fewer links than its plain form; the
    offset is looked up in the file's blocks when compared."""

    def __init__(self, tag, key, count, plain):
        self.tag, self.key, self.count, self.plain = tag, key, count, plain

    def text(self, blocks):
        return "Block ##%s at offset %d has %d links, fewer than the %d it needs" % (
            self.tag, blocks[self.key], self.count, self.plain)

DAMAGES = [
    pytest.param(length(ID_CN, 1 << 62, via_name=True), None, id="text-claims-2**62-bytes"),
    pytest.param(length(ID_CN, (1 << 64) - 1, via_name=True), None, id="text-claims-2**64-1-bytes"),
    pytest.param(lambda w, b: w.patch_field(b[CAN + ".cc.Timestamp"], 62, "H", 65535), None,
                 id="conversion-65535-values"),
    pytest.param(past_end(None), [], id="link-past-end"),
    pytest.param(past_end(1 << 63), [], id="link-2**63"),
    pytest.param(past_end((1 << 64) - 8), [], id="link-2**64-8"),
    pytest.param(past_end(3), None, id="link-into-identification-block"),
    pytest.param(length(ID_CN, 8, via_name=True), None, id="text-length-8"),
    pytest.param(length(ID_CN, 23, via_name=True), None, id="text-length-23"),
    pytest.param(length(ID_CN, 16), None, id="channel-length-16"),
    pytest.param(length("hd", 0), None, id="header-length-0"),
    pytest.param(lambda w, b: w.patch_bytes(b[ID_CN], b"##XY"), ["Unable to load block header for type ##XY"],
                 id="unknown-tag"),
    pytest.param(link_to_text("hd", 2), [UNSUPPORTED], id="header-channel-hierarchy"),
    pytest.param(link_to_text("hd", 4), [UNSUPPORTED], id="header-event"),
    pytest.param(link_to_text(CAN + ".cg", 4), [UNSUPPORTED], id="sample-reduction"),
    pytest.param(link_count("hd", 5), [too_few_links("HD", "hd", 5, 6)], id="header-5-links"),
    pytest.param(link_count("dg0", 3), [too_few_links("DG", "dg0", 3, 4)], id="data-group-3-links"),
    pytest.param(link_count(CAN + ".cg", 5), [too_few_links("CG", CAN + ".cg", 5, 6)], id="channel-group-5-links"),
    pytest.param(link_count(ID_CN, 7), [too_few_links("CN", ID_CN, 7, 8)], id="channel-7-links"),
    pytest.param(link_count(CAN + ".cc.Timestamp", 3), [too_few_links("CC", CAN + ".cc.Timestamp", 3, 4)],
                 id="conversion-3-links"),
    pytest.param(link_count(CAN + ".si", 2), [too_few_links("SI", CAN + ".si", 2, 3)], id="source-2-links"),
    pytest.param(link_count("fh", 1), [too_few_links("FH", "fh", 1, 2)], id="history-1-link"),
    pytest.param(cycle(ID_CN, 1), None, id="composition-of-itself"),
    pytest.param(cycle(CAN + ".cn.CAN_DataFrame.DataBytes", 1, CAN + ".cn.CAN_DataFrame"), None,
                 id="composition-of-its-parent"),
    pytest.param(cycle(ID_CN, 0), None, id="channel-chain-cycle"),
    pytest.param(cycle(CAN + ".cg", 0), None, id="channel-group-chain-cycle"),
    pytest.param(cycle("dg0", 0), None, id="data-group-chain-cycle"),
    pytest.param(cycle("dg3", 0, "dg0"), None, id="data-group-chain-back-to-first"),
    pytest.param(cycle("fh", 0), None, id="history-chain-cycle"),
]


@pytest.mark.parametrize("damage, logged", DAMAGES)
def test_damaged_file_fails_cleanly(damage, logged, damage_base, write_file, core_log):
    # logged: the error lines the damage must produce, or None where any may.
    w = damage_base.writer()
    damage(w, damage_base.blocks)
    data = w.getvalue()
    for source in (write_file(data), io.BytesIO(data)):
        core_log.clear()
        with pytest.raises(RuntimeError, match=exactly(NOT_MDF)):
            MdfFile(source)
        if logged is not None:
            texts = [t.text(damage_base.blocks) if isinstance(t, too_few_links) else t for t in logged]
            assert core_log == [("ERROR", text) for text in texts]


@pytest.mark.parametrize("change", [
    pytest.param(link_to_text("hd", 3), id="header-attachment"),
    pytest.param(conversion_with_text_reference, id="conversion-with-text-reference"),
])
def test_links_of_later_versions_are_ignored(change, damage_base, fields, core_log):
    w = damage_base.writer()
    change(w, damage_base.blocks)
    assert fields.of(MdfFile(io.BytesIO(w.getvalue())).get_iterator()) == fields.expected(damage_base.messages)
    assert core_log == []


def test_undamaged_base_opens(damage_base, fields):
    assert fields.of(MdfFile(io.BytesIO(damage_base.data)).get_iterator()) == fields.expected(damage_base.messages)


@pytest.mark.parametrize(
    "tag, reserved, shown",
    [(b"##XY", bytes(4), "##XY"), (b"##dt", bytes(4), "##dt"), (b"##XY", b"ab\0\0", "##XYab")],
)
def test_unknown_tag_is_logged(tag, reserved, shown, damage_base, core_log):
    w = damage_base.writer()
    w.patch_bytes(damage_base.blocks[ID_CN], tag + reserved)
    with pytest.raises(RuntimeError, match=exactly(NOT_MDF)):
        MdfFile(io.BytesIO(w.getvalue()))
    assert ("ERROR", "Unable to load block header for type " + shown) in core_log


@pytest.mark.parametrize("chain", ["channel groups", "data groups"])
def test_chain_of_100000_blocks_opens(chain, fields):
    # 99 999 empty blocks in front of the real one: loading must not nest one
    # call per element, and the last element must still arrive.
    log = unsorted_bus_log(DAMAGE_MSGS, record_id_size=4, record_ids={"CAN_DataFrame": 200_000})
    w = log.writer()
    n = 99_999
    if chain == "channel groups":
        dg = log.blocks["dg0"]
        pad = [w.cg(record_id=i + 1) for i in range(n)]
        w.chain(pad)
        w.patch_link(pad[-1], 0, w.read_link(dg, 1))
        w.patch_link(dg, 1, pad[0])
    else:
        pad = [w.dg() for _ in range(n)]
        w.chain(pad)
        w.patch_link(pad[-1], 0, log.blocks["dg0"])
        w.patch_link(log.blocks["hd"], 0, pad[0])
    mdf = MdfFile(io.BytesIO(w.getvalue()))
    assert fields.of(mdf.get_iterator()) == fields.expected(log.messages)


def mutations(base, count, seed):
    """Copies of base with one to three fields overwritten: a byte, or a
    64-bit or 32-bit value chosen to hit lengths, counts and links."""
    rng = random.Random(seed)
    for _ in range(count):
        data = bytearray(base)
        for _ in range(rng.randint(1, 3)):
            pick = rng.random()
            if pick < 0.4:
                data[rng.randrange(len(data))] = rng.randrange(256)
            elif pick < 0.8:
                value = rng.choice([0, 1, 8, 24, 64, 0xFFFFFFFF, 1 << 31, 1 << 62, (1 << 64) - 1,
                                    rng.randrange(len(data) + 64), rng.getrandbits(64)])
                struct.pack_into("<Q", data, rng.randrange(len(data) - 8) & ~7, value)
            else:
                value = rng.choice([0, 0xFFFFFFFF, 65, 1 << 31, rng.getrandbits(32)])
                struct.pack_into("<I", data, rng.randrange(len(data) - 4), value)
        yield bytes(data)


@pytest.mark.parametrize("build", [
    pytest.param(lambda m: unsorted_bus_log(m), id="unsorted-vlsd"),
    pytest.param(lambda m: sorted_bus_log(m, fd_storage="sd", timestamp="u64"), id="sorted-sd"),
    pytest.param(lambda m: unsorted_bus_log(m, fd_storage="sd", record_id_size=2, last_dt_length="stale",
                                            unfinalized_flags=UNFIN_UPDATE_CG_COUNTER | UNFIN_UPDATE_LAST_DT_LENGTH),
                 id="unfinalized-sd"),
])
def test_mutated_files_fail_cleanly_or_read(build, core_log):
    msgs = make_messages(25, seed=9, fd_ratio=0.3, remote_ratio=0.1, error_ratio=0.1, lin_ratio=0.2)
    outcomes = set()
    for data in mutations(build(msgs).data, 300, seed=9):
        try:
            mdf = MdfFile(io.BytesIO(data))
        except RuntimeError as e:
            assert str(e) == NOT_MDF
            outcomes.add("refused")
            continue
        assert all(len(m.data) <= 64 for m in mdf.get_iterator())
        try:
            mdf.get_first_measurement()
        except RuntimeError as e:
            assert str(e) == "No valid records in file"
        outcomes.add("read")
    assert outcomes == {"refused", "read"}
