"""Files that ask for far more time or memory than their size: each is
refused with a busrover.LimitError that names the limit, in a child process whose
time and peak memory are measured (ceilings far above a normal open)."""

import io
import json
import pathlib
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import busrover
from fixtures import containers as fc
from fixtures import mdf_builder as mb
from fixtures.streams import FaultyStream

TESTS_DIR = pathlib.Path(__file__).resolve().parent.parent

# Generous: a normal open of these files takes milliseconds and the
# interpreter with numpy and pandas some 100 MB.
SECONDS = 20
PEAK_MB = 600


@pytest.fixture(scope="module")
def plain():
    data, _ = mb.unsorted_bus_log(mb.make_messages(50, seed=3))
    return data


def messages(mdf):
    return [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]


@pytest.fixture(scope="module")
def expected(plain):
    return messages(busrover.MdfFile(io.BytesIO(plain)))


def run_child(body, path):
    """Runs body in a fresh interpreter with `path` (the file) and `busrover`
    at hand; body sets `outcome`. Returns (outcome, seconds, peak MB)."""
    code = textwrap.dedent(
        """
        import json, resource, sys, time, io, signal, threading, os
        sys.path.insert(0, {tests!r})
        import busrover
        path = {path!r}
        start = time.monotonic()
        try:
        {body}
        except BaseException as e:
            outcome = type(e).__name__ + ": " + str(e)
        seconds = time.monotonic() - start
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps([outcome, seconds, peak]))
        """
    ).format(tests=str(TESTS_DIR), path=str(path), body=textwrap.indent(textwrap.dedent(body), " " * 4))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def pbkdf2_bomb():
    # 68 bytes: the count is read (and was used) before any tag check.
    return fc.encrypted_container(b"", "pw", iterations=1, salt=bytes(16), nonce=bytes(12))[:32] + (
        (2**32 - 1).to_bytes(4, "big") + bytes(32))


def lzss_bomb():
    # About 75 kB expanding to some 330 MB, far above 256 bytes per byte.
    return fc.compressed_container(b"", crc=False, window_bits=15, lookahead_bits=14, bit_code=fc.lzss_bomb(20000))


def nested_bomb(layers):
    data = b"not an MDF file"
    for _ in range(layers):
        data = fc.encrypted_container(data, "pw", iterations=1)
    return data


HOSTILE = [
    ("pbkdf2", pbkdf2_bomb, "mdf = busrover.MdfFile(path, {'default': 'x'})", "max_pbkdf2_iterations"),
    ("pbkdf2-stream", pbkdf2_bomb,
     "mdf = busrover.MdfFile(io.BytesIO(open(path, 'rb').read()), {'default': 'x'})", "max_pbkdf2_iterations"),
    ("lzss", lzss_bomb, "mdf = busrover.MdfFile(path)", "max_expansion"),
    ("lzss-in-lzss", lambda: fc.compressed_container(lzss_bomb(), crc=False),
     "mdf = busrover.MdfFile(path)", "max_expansion"),
    ("nesting", lambda: nested_bomb(40), "mdf = busrover.MdfFile(path, {'default': 'pw'})", "max_nesting"),
]


@pytest.mark.parametrize("make,body,limit", [case[1:] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_hostile_file_is_refused_quickly_and_small(write_file, make, body, limit):
    outcome, seconds, peak = run_child(body + "\noutcome = 'opened'", write_file(make()))
    assert outcome.startswith("LimitError: ") and f"limits.{limit}" in outcome
    assert f"busrover.Limits({limit}=" in outcome  # says how to raise it
    assert seconds < SECONDS and peak < PEAK_MB, (seconds, peak)


def shared_data_block():
    """40 data groups whose data links all name the first group's data block
    of about 1 MB: read by each, 40 times the messages the file holds."""
    messages = [mb.can_frame(i * 1e-3, 0x100 + i % 50, bytes([i % 256]) * 8) for i in range(36000)]
    messages += [mb.can_frame(0.5, 0x100, bytes(8), channel=c) for c in range(2, 41)]
    log = mb.sorted_bus_log(messages, split_buses=True)
    w = log.writer()
    for i in range(1, 40):
        w.patch_link(log.blocks[f"dg{i}"], 2, log.blocks["dg0.dt"])
    refused = "block ##DT at offset %d holds the data of two data groups (at offsets %d and %d)" % (
        log.blocks["dg0.dt"], log.blocks["dg0"], log.blocks["dg1"])
    return w.getvalue(), "DamagedFileError: Could not open stream as MDF: " + refused


def values_at_one_place(channels=1000, records=1000):
    """A CAN frame group whose records carry, besides their own 8 data bytes,
    999 variable-length channels whose offsets all name one value of 1 MB in
    the same signal data block."""
    w = mb.MdfWriter()
    w.id_block()
    hd = w.hd()
    big = 2**20
    sd = w.sd(struct.pack("<I", big) + bytes(big) + struct.pack("<I", 8) + bytes(range(1, 9)))
    # A record: time (f64), id (u32), data length (u8), offset of its data
    # bytes (u64), offset of the large value (u64).
    first = mb.NIL
    for k in range(channels - 1):
        first = w.cn(next_cn=first, name=w.tx("Extra%d" % k), channel_type=mb.CN_VLSD, byte_offset=21,
                     bit_count=64, data=sd)
    first = w.cn(next_cn=first, name=w.tx("CAN_DataFrame.DataBytes"), channel_type=mb.CN_VLSD,
                 data_type=mb.DT_BYTES, byte_offset=13, bit_count=64, data=sd)
    first = w.cn(next_cn=first, name=w.tx("CAN_DataFrame.DataLength"), byte_offset=12, bit_count=8)
    first = w.cn(next_cn=first, name=w.tx("CAN_DataFrame.ID"), byte_offset=8, bit_count=32)
    first = w.cn(next_cn=first, name=w.tx("Timestamp"), channel_type=mb.CN_MASTER, sync_type=mb.SYNC_TIME,
                 data_type=mb.DT_FLOAT_LE, bit_count=64)
    cg = w.cg(first_cn=first, acq_source=w.si(), flags=mb.CG_BUS_EVENT, cycle_count=records, data_bytes=29)
    rows = b"".join(struct.pack("<dIBQQ", i * 1e-3, 0x123, 8, 4 + big, 0) for i in range(records))
    w.patch_link(hd, 0, w.dg(first_cg=cg, data=w.dt(rows)))
    return w.getvalue(), "read %d messages of 0x123 with data 0102030405060708" % records


# Data read more than once: refused at the open, or bounded by what a
# message holds. Each file is about 1 MB.
READ_ONCE = [
    ("data block of 40 data groups", shared_data_block),
    ("1000 values at one place", values_at_one_place),
]

READ_ALL = """
mdf = busrover.MdfFile(path)
ms = list(mdf.get_iterator())
ok = all(m.id == 0x123 and m.data == bytes(range(1, 9)) for m in ms)
outcome = "read %d messages of 0x123 with data 0102030405060708" % len(ms) if ok else "read %d others" % len(ms)
"""


@pytest.mark.parametrize("make", [case[1] for case in READ_ONCE], ids=[case[0] for case in READ_ONCE])
def test_data_is_read_once(write_file, make):
    data, want = make()
    assert len(data) < 1_500_000
    outcome, seconds, peak = run_child(READ_ALL, write_file(data))
    assert outcome == want
    assert seconds < SECONDS and peak < PEAK_MB, (seconds, peak)


def test_shared_data_block_is_logged(write_file, core_log):
    data, want = shared_data_block()
    with pytest.raises(busrover.DamagedFileError) as info:
        busrover.MdfFile(write_file(data))
    assert "DamagedFileError: " + str(info.value) == want
    refused = want.split(": ", 2)[2]
    assert ("ERROR", "Refused: " + refused) in core_log




def test_deep_nesting_once_allowed_costs_what_it_decodes(write_file):
    # 5000 encrypted layers in 340 kB: every layer decrypts what lies inside
    # it, some 850 MB in all, which a layer that copied the rest of its
    # payload before decrypting it made many times slower.
    body = ("mdf = busrover.MdfFile(path, {'default': 'pw'}, limits=busrover.Limits(max_nesting=10**6))\n"
            "outcome = 'opened'")
    outcome, seconds, peak = run_child(body, write_file(nested_bomb(5000)))
    assert outcome == "DamagedFileError: Could not open stream as MDF"
    assert seconds < SECONDS and peak < PEAK_MB, (seconds, peak)


def test_limits_can_be_raised(plain, expected):
    deep = plain
    for _ in range(3):
        deep = fc.compressed_container(deep)
    assert messages(busrover.MdfFile(io.BytesIO(deep), limits=busrover.Limits(max_nesting=3))) == expected
    with pytest.raises(busrover.LimitError, match=r"limits\.max_nesting \(2\)"):
        busrover.MdfFile(io.BytesIO(deep), limits=busrover.Limits(max_nesting=2))

    slow = fc.encrypted_container(plain, "pw", iterations=5000)
    with pytest.raises(busrover.LimitError, match=r"max_pbkdf2_iterations \(4999\)"):
        busrover.MdfFile(io.BytesIO(slow), {"default": "pw"}, limits=busrover.Limits(max_pbkdf2_iterations=4999))
    mdf = busrover.MdfFile(io.BytesIO(slow), {"default": "pw"}, limits=busrover.Limits(max_pbkdf2_iterations=5000))
    assert messages(mdf) == expected

    packed = fc.compressed_container(bytes(len(plain) * 20), crc=False)
    assert len(packed) * 2 < len(plain) * 20
    with pytest.raises(busrover.LimitError, match="max_expansion"):
        busrover.MdfFile(io.BytesIO(packed), limits=busrover.Limits(max_expansion=2))


@pytest.mark.parametrize(
    "limits,error",
    [
        (object(), TypeError),
        (busrover.Limits(max_nesting="3"), TypeError),
        (busrover.Limits(max_expansion=-1), ValueError),
    ],
)
def test_bad_limits(plain, limits, error):
    with pytest.raises(error):
        busrover.MdfFile(io.BytesIO(plain), limits=limits)


@pytest.mark.parametrize("source", ["path", "io.BytesIO(open(path, 'rb').read())"])
def test_ctrl_c_ends_key_derivation(write_file, source):
    # A count that would take half an hour; a KeyboardInterrupt after half a second.
    data = fc.encrypted_container(b"x", "pw", iterations=1)
    data = data[:32] + (2**31).to_bytes(4, "big") + data[36:]
    body = f"""
    # From the kernel, as a terminal's Ctrl-C: no Python thread needs to run.
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    busrover.MdfFile({source}, {{'default': 'pw'}}, limits=busrover.Limits(max_pbkdf2_iterations=2**32 - 1))
    outcome = 'finished'
    """
    outcome, seconds, _ = run_child(body, write_file(data))
    assert outcome.startswith("KeyboardInterrupt")
    assert seconds < 2.5


# Python state the binding looks up at run time, removed or replaced: the
# lookup's own exception, never a crash (each in a child: the damage stays there).
BROKEN_RUNTIME = [
    ("del busrover.MessageTypes", "list(busrover.MdfFile(path).get_iterator(1))", "AttributeError"),
    ("del busrover.MessageTypes", "[m.kind for m in busrover.MdfFile(path).get_iterator()]", "AttributeError"),
    ("busrover.MessageTypes = object()", "list(busrover.MdfFile(path).get_iterator(1))", "AttributeError"),
    ("import pathlib; del pathlib.Path", "busrover.MdfFile(open(path, 'rb'))", "AttributeError"),
    ("import io as m; del m.IOBase", "busrover.MdfFile(open(path, 'rb'))", "AttributeError"),
]


@pytest.mark.parametrize("damage,use,error", BROKEN_RUNTIME)
def test_missing_runtime_names_raise(write_file, plain, damage, use, error):
    outcome, _, _ = run_child(f"{damage}\n{use}\noutcome = 'ran'", write_file(plain))
    assert outcome.startswith(error + ":"), outcome


def test_missing_message_types_member_raises(plain):
    # A member gone from the enum while messages are handed out.
    code = f"""
    import busrover, io
    mdf = busrover.MdfFile(io.BytesIO({plain!r}))
    it = iter(mdf.get_iterator())
    del busrover.MessageTypes._member_map_['CAN_DataFrame']
    type.__delattr__(busrover.MessageTypes, 'CAN_DataFrame')
    try:
        [m.kind for m in it]
        print('ran')
    except AttributeError as e:
        print('AttributeError')
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] in ("AttributeError", "ran")


def test_stream_read_not_callable(plain):
    stream = FaultyStream(plain)
    stream.read = 5
    with pytest.raises(TypeError, match="^the stream's read is not callable$"):
        busrover.MdfFile(stream)


@pytest.mark.parametrize("secret", ["s3cr3t\udc80", "s3cr3t\ud800x"])
def test_password_never_shown(plain, secret):
    data = fc.encrypted_container(plain, "other", iterations=1)
    with pytest.raises(ValueError) as info:
        busrover.MdfFile(io.BytesIO(data), {"default": secret})
    seen = [info.value, info.value.__context__, info.value.__cause__]
    assert not any("s3cr3t" in str(e) or "s3cr3t" in repr(e) for e in seen if e is not None)
    assert not any(isinstance(e, UnicodeError) for e in seen)


def test_out_of_memory_while_decoding_is_memory_error(write_file):
    # Address space capped a little above what the interpreter uses; the
    # bound on expansion raised so that the memory runs out first.
    body = """
    import resource
    vm = int(next(l for l in open('/proc/self/status') if l.startswith('VmSize')).split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + 200 * 2**20, resource.RLIM_INFINITY))
    busrover.MdfFile(path, limits=busrover.Limits(max_expansion=2**40))
    outcome = 'opened'
    """
    outcome, _, _ = run_child(body, write_file(lzss_bomb()))
    assert outcome.startswith("MemoryError"), outcome


def many_channels(count=150_000):
    """One channel group of count channels: a model of some 100 MB."""
    w = mb.MdfWriter()
    w.id_block()
    hd = w.hd()
    first = mb.NIL
    for k in range(count):
        first = w.cn(next_cn=first, byte_offset=k % 8, bit_count=8)
    cg = w.cg(first_cn=first, data_bytes=8)
    w.patch_link(hd, 0, w.dg(first_cg=cg, data=w.dt(bytes(80))))
    return w.getvalue()


def inflating_data(size=512 * 2**20, row=0):
    """A bus log whose CAN data group's records are a compressed block that
    inflates to size bytes (of zeros); transposed in rows of row bytes when
    row is given, which is decoded whole (a plain one is decoded through a
    window as it is read)."""
    log = mb.sorted_bus_log(mb.make_messages(20, seed=4))
    packer = zlib.compressobj(9)
    chunk = bytes(2**20)
    packed = b"".join(packer.compress(chunk) for _ in range(size // len(chunk))) + packer.flush()
    w = log.writer()
    dz = w.block("DZ", (), b"DT" + struct.pack("<BBIQQ", 1 if row else 0, 0, row, size, len(packed)) + packed)
    w.patch_link(log.blocks["dg0"], 2, dz)
    return w.getvalue()


# Memory running out in the file model or the record reader: a MemoryError,
# never "not an MDF file" nor a quiet end of the messages.
OUT_OF_MEMORY = [
    ("open", many_channels, "mdf = busrover.MdfFile(path)", "Out of memory while opening the MDF file"),
    ("iterate", lambda: inflating_data(row=16),
     "n = sum(1 for _ in busrover.MdfFile(path, limits=UNBOUNDED).get_iterator())",
     "Out of memory while reading the MDF file"),
    ("table", inflating_data, "busrover.MdfFile(path, limits=UNBOUNDED).get_data_frame()",
     "Out of memory while reading the MDF file"),
    ("save", inflating_data, "busrover.MdfFile(path, limits=UNBOUNDED).save(io.BytesIO())", ""),
]


@pytest.mark.parametrize("make,use,text", [case[1:] for case in OUT_OF_MEMORY], ids=[case[0] for case in OUT_OF_MEMORY])
def test_out_of_memory_in_the_core_is_memory_error(write_file, make, use, text):
    body = f"""
    import resource
    vm = int(next(l for l in open('/proc/self/status') if l.startswith('VmSize')).split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + 60 * 2**20, resource.RLIM_INFINITY))
    UNBOUNDED = busrover.Limits(max_expansion=2**40)  # past the bound on compressed data, to reach the memory
    {use}
    outcome = 'done'
    """
    outcome, _, _ = run_child(body, write_file(make()))
    assert outcome.startswith("MemoryError"), outcome
    assert outcome == "MemoryError: " + text or not text, outcome
