"""Self-checks of the container builders in fixtures.containers: the LZSS
encoder against the plain reference decoder, the layouts against the file
format, the encryptor against cryptography's decrypt."""

import os
import pathlib
import struct
import sys

import numpy as np
import pytest

TESTS_DIR = pathlib.Path(__file__).resolve().parent.parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from fixtures import containers as c  # noqa: E402

PARAMS = [(4, 3), (8, 4), (8, 7), (9, 8), (11, 4), (12, 9), (15, 14)]


def _can_like(n, seed=1):
    """Records shaped like logged CAN frames: rising time stamps, a few
    identifiers, random payload bytes."""
    rng = np.random.default_rng(seed)
    rec = np.zeros(n, dtype=[("t", "<u8"), ("id", "<u4"), ("dlc", "u1"), ("d", "u1", 8), ("pad", "u1", 3)])
    rec["t"] = np.cumsum(rng.integers(100, 2000, n))
    rec["id"] = rng.choice(np.array([0x100, 0x123, 0x7DF, 0x18FF00FE], dtype="<u4"), n)
    rec["dlc"] = 8
    rec["d"] = rng.integers(0, 256, (n, 8), dtype=np.uint8)
    return rec.tobytes()


SAMPLES = {
    "empty": b"",
    "one byte": b"x",
    "two bytes": b"xy",
    "run": b"\0" * 5000,
    "period 2": b"ab" * 3000,
    "text": b"the quick brown fox jumps over the lazy dog; " * 80,
    "random": os.urandom(3000),
    "can records": _can_like(400),
}


def test_jamcrc_check_values():
    assert c.jamcrc(b"123456789") == 0x340BC6D9
    assert c.jamcrc(b"abc") == 0xCADBBE3D
    assert c.jamcrc(b"") == 0xFFFFFFFF


def test_header_layout():
    h = c.container_header(0x22, aux_flag=1, crc_flag=1, version=1, key_id=0x0102A0FF)
    assert h == b"Generic File" + bytes([1, 1, 0x22, 1, 0x01, 0x02, 0xA0, 0xFF])


def test_four_letter_example_is_the_exact_bit_code():
    assert c.lzss_encode(b"AAAA", 8, 4) == bytes([0xA0, 0x80, 0x08])
    assert c.lzss_decode(bytes([0xA0, 0x80, 0x08]), 8, 4) == b"AAAA"


def test_reference_decoder_reads_zeros_before_the_start():
    # literal 'A', then distance 3 length 5 at 8/4 bits:
    # 1 01000001 | 0 00000010 0100 -> bits 101000001 0000000100100 + padding
    bits = "101000001" + "0" + format(2, "08b") + format(4, "04b")
    bits += "0" * (-len(bits) % 8)
    payload = int(bits, 2).to_bytes(len(bits) // 8, "big")
    assert c.lzss_decode(payload, 8, 4) == b"A\0\0A\0\0"


@pytest.mark.parametrize("window_bits,lookahead_bits", PARAMS)
@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_encoder_round_trips(name, window_bits, lookahead_bits):
    data = SAMPLES[name]
    code = c.lzss_encode(data, window_bits, lookahead_bits)
    assert c.lzss_decode(code, window_bits, lookahead_bits) == data


@pytest.mark.parametrize("window_bits,lookahead_bits", PARAMS)
def test_encoder_uses_back_references(window_bits, lookahead_bits):
    # Repetitive content must come out far smaller than 9 bits per byte,
    # when its period fits the window (the text repeats every 45 bytes).
    for name, period in (("run", 1), ("period 2", 2), ("text", 45)):
        if period > 1 << window_bits:
            continue
        data = SAMPLES[name]
        code = c.lzss_encode(data, window_bits, lookahead_bits)
        assert len(code) * 8 < len(data) * 9 / 2, name


def test_encoder_refuses_impossible_parameters():
    with pytest.raises(ValueError):
        c.lzss_encode(b"abc", 17, 4)
    with pytest.raises(ValueError):
        c.lzss_encode(b"abc", 8, 0)


def test_larger_content_round_trips():
    data = _can_like(20000, seed=5)
    code = c.lzss_encode(data, 11, 4)
    assert len(code) < len(data)
    assert c.lzss_decode(code, 11, 4) == data


def test_compressed_container_layout():
    data = SAMPLES["text"]
    f = c.compressed_container(data, 12, 5, crc=True, key_id=7)
    code = c.lzss_encode(data, 12, 5)
    assert f[:12] == b"Generic File"
    assert f[12:16] == bytes([1, 1, 0x22, 1])
    assert struct.unpack(">IIII", f[16:32]) == (7, 5, 1 << 12, struct.unpack(">I", code[:4])[0])
    assert f[28:-4] == code
    assert struct.unpack(">I", f[-4:])[0] == c.jamcrc(code)

    g = c.compressed_container(data, 12, 5, crc=False)
    assert g[12:14] == bytes([0, 0])
    assert g[28:] == code


def test_compressed_container_overrides_for_malformed_files():
    f = c.compressed_container(b"AAAA", 8, 4, crc=True, footer=0x12345678, trailing=b"\0", aux_flag=0,
                               window_size_field=0, lookahead_field=0xABCDEF04)
    assert f[12:14] == bytes([0, 1])
    assert struct.unpack(">II", f[20:28]) == (0xABCDEF04, 0)
    assert f[28:31] == bytes([0xA0, 0x80, 0x08])
    assert f[-5:] == bytes([0x12, 0x34, 0x56, 0x78, 0])


def test_empty_compressed_container_has_the_footer_of_no_bytes():
    f = c.compressed_container(b"", 11, 4, crc=True)
    assert len(f) == 32
    assert f[-4:] == b"\xff\xff\xff\xff"


def test_encrypted_container_layout_and_decryption():
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    payload = SAMPLES["can records"]
    salt, nonce = bytes(range(16)), bytes(range(100, 112))
    f = c.encrypted_container(payload, "pässword", key_id=0xFF, iterations=1234, salt=salt, nonce=nonce)
    assert len(f) == 68 + len(payload)
    assert f[:20] == c.container_header(0x11, key_id=0xFF)
    assert f[20:32] == nonce and f[36:52] == salt
    assert struct.unpack(">I", f[32:36])[0] == 1234

    import hashlib
    key = hashlib.pbkdf2_hmac("sha256", "pässword".encode("utf-8"), salt, 1234, 32)
    assert AESGCM(key).decrypt(nonce, f[52:], f[:52]) == payload
    assert c.decrypt_container(f, "pässword") == payload

    for at in (3, 17, 25, 34, 40, 52, len(f) - 17, len(f) - 1):
        bad = bytearray(f)
        bad[at] ^= 1
        with pytest.raises(InvalidTag):
            c.decrypt_container(bytes(bad), "pässword")
    with pytest.raises(InvalidTag):
        c.decrypt_container(f, "password")


def test_encrypted_container_random_salt_and_nonce_and_edge_counts():
    a = c.encrypted_container(b"x", b"pw")
    b = c.encrypted_container(b"x", b"pw")
    assert a[20:52] != b[20:52]
    empty = c.encrypted_container(b"", "pw", iterations=1)
    assert len(empty) == 68 and c.decrypt_container(empty, "pw") == b""
    zero = c.encrypted_container(b"data", "pw", iterations=0, salt=bytes(16), nonce=bytes(12))
    one = c.encrypted_container(b"data", "pw", iterations=1, salt=bytes(16), nonce=bytes(12))
    assert zero[32:36] == bytes(4)
    assert zero[52:] == one[52:-16] + zero[-16:]  # same key stream; the tags differ with the header
    assert c.decrypt_container(zero, "pw") == b"data"


def test_encrypted_then_compressed_nesting():
    inner = c.compressed_container(SAMPLES["text"], 11, 4)
    outer = c.encrypted_container(inner, "pw", key_id=1)
    plain = c.decrypt_container(outer, "pw")
    assert plain == inner
    assert c.lzss_decode(plain[28:-4], 11, 4) == SAMPLES["text"]
