"""Compressed, encrypted and nested containers through MdfFile, with the
password choice. The containers come from the Python builders in
fixtures.containers, written independently of the C++ decoders."""
import io
import logging

import pytest

import busrover
from fixtures import containers as fc
from fixtures import mdf_builder as mb


@pytest.fixture(scope="module")
def plain():
    msgs = mb.make_messages(300, seed=7, fd_ratio=0.3, remote_ratio=0.05, error_ratio=0.05, lin_ratio=0.2)
    data, _ = mb.unsorted_bus_log(msgs)
    return data


def messages(mdf):
    return [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]


@pytest.fixture(scope="module")
def expected(plain):
    return messages(busrover.MdfFile(io.BytesIO(plain)))


def as_source(data, kind, tmp_path):
    if kind == "stream":
        return io.BytesIO(data)
    path = tmp_path / "container.mf4"
    path.write_bytes(data)
    return str(path) if kind == "str" else path


SOURCES = ["str", "path", "stream"]


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("window_bits,lookahead_bits", [(11, 4), (8, 4), (6, 3), (9, 8), (15, 14), (12, 9)])
def test_compressed_opens_like_the_plain_file(plain, expected, tmp_path, source, window_bits, lookahead_bits):
    data = fc.compressed_container(plain, window_bits, lookahead_bits)
    mdf = busrover.MdfFile(as_source(data, source, tmp_path))
    assert messages(mdf) == expected


@pytest.mark.parametrize("crc", [True, False])
def test_compressed_without_and_with_footer(plain, expected, crc):
    assert messages(busrover.MdfFile(io.BytesIO(fc.compressed_container(plain, crc=crc)))) == expected


@pytest.mark.parametrize("source", SOURCES)
def test_encrypted_holding_compressed(plain, expected, tmp_path, source):
    inner = fc.compressed_container(plain, 10, 5)
    data = fc.encrypted_container(inner, "s3cret", key_id=0x1234ABCD, iterations=100)
    mdf = busrover.MdfFile(as_source(data, source, tmp_path), {"1234ABCD": "s3cret"})
    assert messages(mdf) == expected


def test_each_encrypted_layer_uses_its_own_key(plain, expected):
    inner = fc.encrypted_container(plain, "inner", key_id=2, iterations=10)
    outer = fc.encrypted_container(fc.compressed_container(inner), "outer", key_id=1, iterations=10)
    mdf = busrover.MdfFile(io.BytesIO(outer), {"00000001": "outer", "00000002": "inner"})
    assert messages(mdf) == expected


@pytest.mark.parametrize("limit,opens", [(59, False), (60, True), (30, False)])
def test_the_iteration_limit_counts_every_layer_of_the_file(plain, expected, limit, opens):
    # Two layers of 30 iterations each: either alone fits 30, both need 60.
    inner = fc.encrypted_container(plain, "pw", key_id=2, iterations=30)
    outer = fc.encrypted_container(inner, "pw", key_id=1, iterations=30)
    limits = busrover.Limits(max_pbkdf2_iterations=limit)
    if opens:
        assert messages(busrover.MdfFile(io.BytesIO(outer), {"default": "pw"}, limits=limits)) == expected
        return
    text = r"ask for more PBKDF2 iterations in all than limits\.max_pbkdf2_iterations \(%d\)" % limit
    with pytest.raises(RuntimeError, match=text):
        busrover.MdfFile(io.BytesIO(outer), {"default": "pw"}, limits=limits)


# Password choice for a container whose key id is 255.
@pytest.mark.parametrize(
    "passwords,error",
    [
        ({"000000FF": "pw"}, None),
        ({"default": "pw"}, None),
        ({"000000FF": "pw", "default": "wrong"}, None),
        ({"000000ff": "pw"}, "Could not find key to decrypt stream"),
        ({255: "pw"}, "Could not find key to decrypt stream"),
        ({}, "Could not find key to decrypt stream"),
        ({"000000FF": None, "default": "pw"}, "Could not find key to decrypt stream"),
        ({"000000FF": b"pw"}, None),  # bytes are the key material itself
        ({"000000FF": b"pw\xff"}, "Could not decrypt stream"),
        ({"000000FF": "wrong"}, "Could not decrypt stream"),
        ({"default": "pw\0ignored"}, "Could not decrypt stream"),  # the password is whole, NULs included
        ({"default": 1234}, "Could not find key to decrypt stream"),
    ],
)
def test_password_choice(plain, expected, passwords, error):
    data = fc.encrypted_container(plain, "pw", key_id=255, iterations=10)
    if error is None:
        assert messages(busrover.MdfFile(io.BytesIO(data), passwords)) == expected
    else:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            busrover.MdfFile(io.BytesIO(data), passwords)


def test_passwords_by_keyword_and_none(plain):
    data = fc.encrypted_container(plain, "pw", key_id=1, iterations=10)
    busrover.MdfFile(data_source=io.BytesIO(data), passwords={"default": "pw"})
    busrover.MdfFile({"default": "pw"}, data_source=io.BytesIO(data))
    with pytest.raises(RuntimeError, match="^Could not find key to decrypt stream$"):
        busrover.MdfFile(io.BytesIO(data), passwords=None)


def test_empty_password_is_a_password(plain, expected):
    data = fc.encrypted_container(plain, "", key_id=3, iterations=1)
    assert messages(busrover.MdfFile(io.BytesIO(data), {"default": ""})) == expected


@pytest.mark.parametrize(
    "region",
    [slice(0, 1), slice(16, 17), slice(20, 21), slice(33, 34), slice(40, 41), slice(60, 61), slice(-5, -4)],
    ids=["magic", "key_id", "nonce", "iterations", "salt", "ciphertext", "tag"],
)
def test_altered_encrypted_byte_fails(plain, region):
    data = bytearray(fc.encrypted_container(plain, "pw", key_id=0, iterations=10))
    data[region] = bytes([data[region][0] ^ 0x01])
    with pytest.raises(RuntimeError) as info:
        busrover.MdfFile(io.BytesIO(bytes(data)), {"default": "pw"})
    # A changed magic leaves no container at all: the bytes are then no MDF file either.
    expected_text = "Could not open stream as MDF" if region.start == 0 else "Could not decrypt stream"
    assert str(info.value) == expected_text


@pytest.mark.parametrize(
    "build,error",
    [
        (lambda p: fc.compressed_container(p, footer=0x12345678), "Could not decompress stream"),
        (lambda p: fc.compressed_container(p, trailing=b"\0"), "Could not decompress stream"),
        (lambda p: fc.compressed_container(p, window_size_field=0), "Could not decompress stream"),
        (lambda p: fc.compressed_container(p, version=2), "Could not decompress stream"),
        (lambda p: fc.compressed_container(p, crc=True, crc_flag=0), "Could not decompress stream"),
        (lambda p: fc.encrypted_container(p, "pw", crc_flag=1, iterations=1), "Could not decrypt stream"),
        (lambda p: fc.encrypted_container(p, "pw", iterations=1)[:60], "Could not decrypt stream"),
        (lambda p: fc.container_header(0x33) + p, "Could not load stream"),
        (lambda p: fc.compressed_container(b"not an MDF file"), "Could not open stream as MDF"),
    ],
    ids=["bad-footer", "trailing-bytes", "window-0", "version-2", "crc-flag-mismatch", "encrypted-crc-flag",
         "encrypted-truncated", "unknown-kind", "no-mdf-inside"],
)
def test_damaged_containers(plain, build, error):
    with pytest.raises(RuntimeError, match=f"^{error}$"):
        busrover.MdfFile(io.BytesIO(build(plain)), {"default": "pw"})


def test_footer_message_reaches_the_logger(plain, caplog):
    data = fc.compressed_container(plain, footer=0x12345678)
    register = fc.jamcrc(data[28:-4])
    with caplog.at_level(logging.ERROR, logger="busrover"):
        with pytest.raises(RuntimeError, match="^Could not decompress stream$"):
            busrover.MdfFile(io.BytesIO(data))
    records = [r for r in caplog.records if r.name == "busrover"]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.ERROR, f"Could not validate checksum, expected 12345678 but found {register:08X}")
    ]


def test_passwords_never_reach_the_logger(plain, caplog):
    data = fc.encrypted_container(plain, "topsecret", iterations=10)
    with caplog.at_level(logging.DEBUG, logger="busrover"):
        with pytest.raises(RuntimeError):
            busrover.MdfFile(io.BytesIO(data), {"default": "wrongsecret"})
        busrover.MdfFile(io.BytesIO(data), {"default": "topsecret"})
    assert not any("secret" in r.getMessage() for r in caplog.records)


def test_empty_compressed_payload_is_no_mdf():
    data = fc.compressed_container(b"")
    assert data[-4:] == b"\xff\xff\xff\xff"
    with pytest.raises(RuntimeError, match="^Could not open stream as MDF$"):
        busrover.MdfFile(io.BytesIO(data))


@pytest.mark.parametrize("password,utf8", [("", []), ("a", [0x61]), ("\u00e9", [0xC3, 0xA9])])
def test_short_password_leaves_shared_bytes_alone(plain, password, utf8):
    # Encodings of zero or one byte are interpreter-wide singletons; wiping
    # the password must not overwrite them.
    data = fc.encrypted_container(plain, password, key_id=1, iterations=1)
    busrover.MdfFile(io.BytesIO(data), {"default": password})
    assert list(password.encode()) == utf8
    assert bytes([0x61])[0] == 0x61
