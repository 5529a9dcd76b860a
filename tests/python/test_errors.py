"""The exceptions busrover raises: a file it cannot read raises the subclass
of busrover.Error for the cause (damaged, unsupported, password, limit),
with the text it always had; misuse raises the standard exception the README
names; nothing raises a bare RuntimeError."""

import io
import pathlib
import re

import pytest

import busrover
from fixtures import containers as fc
from fixtures import mdf_builder as mb

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
PW = {"default": "pw"}


@pytest.fixture(scope="module")
def plain():
    return mb.unsorted_bus_log(mb.make_messages(60, seed=4, fd_ratio=0.3)).data


def shared_data_block(plain):
    log = mb.sorted_bus_log([mb.can_frame(0.1, 0x10, b"\x01"), mb.can_frame(0.2, 0x20, b"\x02", channel=2)],
                            split_buses=True)
    w = log.writer()
    w.patch_link(log.blocks["dg1"], 2, log.blocks["dg0.dt"])
    return w.getvalue()


def header_link(index):
    def make(plain):
        log = mb.sorted_bus_log([mb.can_frame(0.1, 0x10, b"\x01")])
        w = log.writer()
        w.patch_link(log.blocks["hd"], index, w.tx("x"))
        return w.getvalue()
    return make


def nested(plain, layers):
    for _ in range(layers):
        plain = fc.compressed_container(plain)
    return plain


def exactly(text):
    return re.escape(text)


D, U, P, L = busrover.DamagedFileError, busrover.UnsupportedFileError, busrover.PasswordError, busrover.LimitError

# name, file made from the plain log, passwords, limits, class, pattern of the whole text
CAUSES = [
    ("not an MDF file", lambda p: b"just some text\n" * 20, None, None, D, exactly("Could not open stream as MDF")),
    ("cut inside the header", lambda p: p[:100], None, None, D, exactly("Could not open stream as MDF")),
    ("data block of two data groups", shared_data_block, None, None, D,
     r"Could not open stream as MDF: block ##DT at offset \d+ holds the data of two data groups "
     r"\(at offsets \d+ and \d+\)"),
    ("compressed layer failing its checksum", lambda p: fc.compressed_container(p, footer=0), None, None, D,
     exactly("Could not decompress stream")),
    ("encrypted layer cut short", lambda p: fc.encrypted_container(p, "pw")[:60], PW, None, D,
     exactly("Could not decrypt stream")),
    ("container of an unknown kind", lambda p: fc.compressed_container(p, kind=0x33), None, None, U,
     exactly("Could not load stream")),
    ("channel hierarchy", header_link(2), None, None, U, exactly("Could not open stream as MDF")),
    ("events", header_link(4), None, None, U, exactly("Could not open stream as MDF")),
    ("no password", lambda p: fc.encrypted_container(p, "pw"), None, None, P,
     exactly("Could not find key to decrypt stream")),
    ("password for another key", lambda p: fc.encrypted_container(p, "pw", key_id=7), {"00000008": "pw"}, None, P,
     exactly("Could not find key to decrypt stream")),
    ("wrong password", lambda p: fc.encrypted_container(p, "pw"), {"default": "PW"}, None, P,
     exactly("Could not decrypt stream")),
    ("PBKDF2 iterations", lambda p: fc.encrypted_container(p, "pw", iterations=5000), PW,
     busrover.Limits(max_pbkdf2_iterations=4999), L,
     exactly("Encrypted container asks for more PBKDF2 iterations than limits.max_pbkdf2_iterations (4999); "
             "pass limits=busrover.Limits(max_pbkdf2_iterations=...) to accept it")),
    ("expansion", lambda p: fc.compressed_container(bytes(len(p) * 20), crc=False), None,
     busrover.Limits(max_expansion=2), L,
     exactly("Compressed container expands beyond limits.max_expansion (2 bytes per byte of the file); "
             "pass limits=busrover.Limits(max_expansion=...) to accept it")),
    ("nesting", lambda p: nested(p, 3), None, busrover.Limits(max_nesting=2), L,
     exactly("Containers are nested deeper than limits.max_nesting (2); "
             "pass limits=busrover.Limits(max_nesting=...) to accept them")),
]


@pytest.mark.parametrize("source", ["path", "stream"])
@pytest.mark.parametrize("make,passwords,limits,cls,text", [c[1:] for c in CAUSES], ids=[c[0] for c in CAUSES])
def test_each_cause_raises_its_class_with_its_text(plain, write_file, source, make, passwords, limits, cls, text):
    data = make(plain)
    opened = write_file(data) if source == "path" else io.BytesIO(data)
    kwargs = {"limits": limits} if limits else {}
    with pytest.raises(busrover.Error) as info:
        busrover.MdfFile(opened, passwords or {}, **kwargs)
    assert type(info.value) is cls
    assert isinstance(info.value, RuntimeError)  # what callers caught before the classes existed
    assert re.fullmatch(text, str(info.value)), str(info.value)


def test_each_file_opens_once_the_cause_is_removed(plain):
    # The same layers with what they need: the classes above come from the
    # cause, not from the layers themselves.
    expected = [(m.timestamp, m.id) for m in busrover.MdfFile(io.BytesIO(plain)).get_iterator()]
    for data, passwords, limits in [
        (fc.encrypted_container(plain, "pw", iterations=5000), PW, busrover.Limits(max_pbkdf2_iterations=5000)),
        (fc.encrypted_container(plain, "pw", key_id=7), {"00000007": "pw"}, busrover.Limits()),
        (nested(plain, 3), None, busrover.Limits(max_nesting=3)),
    ]:
        mdf = busrover.MdfFile(io.BytesIO(data), passwords or {}, limits=limits)
        assert [(m.timestamp, m.id) for m in mdf.get_iterator()] == expected


def read_everything(mdf):
    for _ in mdf.get_iterator():
        pass
    mdf.get_first_measurement()
    mdf.get_metadata()
    mdf.get_data_frame()
    mdf.get_data_frame_can_error()
    mdf.get_data_frame_lin()
    mdf.save(io.BytesIO())


def damaged_copies(data):
    """The file cut at, and overwritten with 0xFF from, offsets spread over it."""
    offsets = sorted({int(len(data) * k / 23) for k in range(23)} | {20, 63, 64, 70, 90})
    for at in offsets:
        yield "cut at %d" % at, data[:at]
        yield "ff at %d" % at, data[:at] + b"\xff" * 8 + data[at + 8:]


LAYERS = {
    "plain": (lambda p: p, None),
    "compressed": (lambda p: fc.compressed_container(p), None),
    "encrypted": (lambda p: fc.encrypted_container(p, "pw", iterations=1), PW),
}


@pytest.mark.parametrize("layer", LAYERS)
def test_a_damaged_file_raises_only_busrover_errors(plain, layer):
    wrap, passwords = LAYERS[layer]
    raised = set()
    for name, data in damaged_copies(wrap(plain)):
        try:
            read_everything(busrover.MdfFile(io.BytesIO(data), passwords or {}))
        except (busrover.Error, MemoryError) as e:
            raised.add(type(e))
        except Exception as e:  # noqa: BLE001  (the test is what else comes out)
            pytest.fail("%s: %s raised %s: %s" % (layer, name, type(e).__name__, e))
    assert busrover.DamagedFileError in raised  # the sweep reached files that do not open


@pytest.mark.parametrize("call,cls,text", [
    (lambda p: busrover.MdfFile(p / "missing.mf4"), FileNotFoundError, None),
    (lambda p: busrover.MdfFile(12), ValueError, "data source is not a valid type"),
    (lambda p: busrover.MdfFile(io.BytesIO(b""), limits=busrover.Limits(max_nesting="2")), TypeError,
     "limits.max_nesting must be an integer"),
    (lambda p: busrover.MdfFile(io.BytesIO(b""), limits=3), TypeError,
     "limits must be a busrover.Limits (it has no max_pbkdf2_iterations)"),
    (lambda p: busrover.MdfFile(io.BytesIO(b""), limits=busrover.Limits(max_expansion=-1)), ValueError,
     "limits.max_expansion must be a non-negative integer below 2**64"),
    (lambda p: busrover.MdfFile(p / "log.mf4").save(12), TypeError,
     "target must be a path or a writable binary stream"),
    (lambda p: busrover.MdfFile(p / "log.mf4").save(p / "log.mf4"), ValueError,
     "Cannot save over the file that is open"),
    (lambda p: busrover.MdfFile(p / "log.mf4").get_iterator("CAN"), TypeError, "Unexpected type as input"),
], ids=["missing path", "source of no kind", "limit of no kind", "limits of no kind", "limit out of range",
        "save target of no kind", "save over itself", "selector of no kind"])
def test_misuse_raises_a_standard_exception(plain, tmp_path, call, cls, text):
    (tmp_path / "log.mf4").write_bytes(plain)
    with pytest.raises(cls) as info:
        call(tmp_path)
    assert not isinstance(info.value, busrover.Error)
    if text is not None:
        assert str(info.value) == text


SOURCES = [ROOT / "python", ROOT / "src" / "busrover"]


def test_no_bare_runtime_error_is_raised_in_the_sources():
    # python/ raises through errors.h, whose busrover.Error is a RuntimeError;
    # the package raises busrover.Error. A new bare RuntimeError would be an
    # exception no cause class catches.
    found = []
    for folder in SOURCES:
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".cpp", ".h", ".py") or path.name.startswith("errors."):
                continue
            for number, line in enumerate(path.read_text().splitlines(), 1):
                if re.search(r"Py::RuntimeError|PyExc_RuntimeError|raise RuntimeError\b|RuntimeError\(", line):
                    found.append("%s:%d: %s" % (path.relative_to(ROOT), number, line.strip()))
    assert not found, "\n".join(found)
