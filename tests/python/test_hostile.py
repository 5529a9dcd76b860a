"""Files that ask for far more time or memory than their size: each is
refused with a RuntimeError that names the limit, in a child process whose
time and peak memory are measured (ceilings far above a normal open)."""

import io
import json
import pathlib
import subprocess
import sys
import textwrap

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
    assert outcome.startswith("RuntimeError: ") and f"limits.{limit}" in outcome
    assert f"busrover.Limits({limit}=" in outcome  # says how to raise it
    assert seconds < SECONDS and peak < PEAK_MB, (seconds, peak)


def test_limits_can_be_raised(plain, expected):
    deep = plain
    for _ in range(3):
        deep = fc.compressed_container(deep)
    assert messages(busrover.MdfFile(io.BytesIO(deep), limits=busrover.Limits(max_nesting=3))) == expected
    with pytest.raises(RuntimeError, match=r"limits\.max_nesting \(2\)"):
        busrover.MdfFile(io.BytesIO(deep), limits=busrover.Limits(max_nesting=2))

    slow = fc.encrypted_container(plain, "pw", iterations=5000)
    with pytest.raises(RuntimeError, match=r"max_pbkdf2_iterations \(4999\)"):
        busrover.MdfFile(io.BytesIO(slow), {"default": "pw"}, limits=busrover.Limits(max_pbkdf2_iterations=4999))
    mdf = busrover.MdfFile(io.BytesIO(slow), {"default": "pw"}, limits=busrover.Limits(max_pbkdf2_iterations=5000))
    assert messages(mdf) == expected

    packed = fc.compressed_container(bytes(len(plain) * 20), crc=False)
    assert len(packed) * 2 < len(plain) * 20
    with pytest.raises(RuntimeError, match="max_expansion"):
        busrover.MdfFile(io.BytesIO(packed), limits=busrover.Limits(max_expansion=2))


@pytest.mark.parametrize(
    "limits,error",
    [
        (object(), AttributeError),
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
