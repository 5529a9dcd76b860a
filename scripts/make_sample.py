"""Writes the sample logs under data/ with the test fixtures' own builder:

* data/sample.mf4           ten seconds of a small vehicle: a classic CAN bus
                            (channel 1), a CAN FD bus (channel 2) and a LIN bus
                            (channel 1), recorded unsorted and unfinalized as a
                            logger leaves its file, with header metadata;
* data/sample_compressed.mf4  the same file in an LZSS-compressed container;
* data/sample_encrypted.mf4   the same file in an AES-256-GCM-encrypted container,
                            password "busrover-sample" (key id 00000001).

The output is the same byte for byte on every run (fixed salt and nonce), so
a test can check that the files in the repository are what this script makes.

    python scripts/make_sample.py [OUTDIR]
"""
import math
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.containers import compressed_container, encrypted_container  # noqa: E402
from fixtures.mdf_builder import (  # noqa: E402
    UNFIN_UPDATE_CG_COUNTER,
    can_error,
    can_frame,
    can_remote,
    hd_comment_xml,
    lin_frame,
    unsorted_bus_log,
)

PASSWORD = "busrover-sample"
KEY_ID = 1
START_NS = 1_710_408_413_250_000_000  # 2024-03-14T09:26:53.25Z
DURATION_S = 10.0


def _periodic(period_s, offset_s=0.0, gap=None):
    """Time stamps (whole microseconds) of a cyclic message; gap=(from, to)
    leaves the bus silent in between."""
    n = int((DURATION_S - offset_s) / period_s)
    for i in range(n):
        t = round(offset_s + i * period_s, 6)
        if gap and gap[0] <= t < gap[1]:
            continue
        yield i, t


def messages():
    out = []
    silent = (4.0, 4.6)  # classic bus 1 drops out: a gap to find in the plot
    # Bus 1, classic CAN: engine speed, wheel speeds, a J1939-style extended id.
    for i, t in _periodic(0.010, 0.0005, silent):
        rpm = int(800 + 2200 * (1 + math.sin(t / 1.7)) / 2)
        out.append(can_frame(t, 0x0C0, rpm.to_bytes(2, "little") + bytes([i & 0xFF, 0x00, 0x3C]), channel=1))
    for _, t in _periodic(0.020, 0.0032, silent):
        speed = int(100 * (30 + 20 * math.sin(t / 3.0)))
        out.append(can_frame(t, 0x1F0, speed.to_bytes(2, "little") * 4, channel=1))
    for i, t in _periodic(0.100, 0.0071, silent):
        out.append(can_frame(t, 0x18FEF100, bytes([0xFF, i & 0xFF, 0x40, 0x1F, 0xFF, 0xFF, 0xFF, 0xC3]), channel=1))
    for i, t in _periodic(1.000, 0.5003):
        out.append(can_frame(t, 0x7E8, bytes([0x03, 0x41, 0x0D, 40 + i]), channel=1, dir=1))  # sent by the logger
    for _, t in _periodic(2.000, 0.9007):
        out.append(can_remote(t, 0x7DF, 8, channel=1))
    # Bus 2, CAN FD: camera objects (64 bytes, bit-rate switch), radar status.
    for i, t in _periodic(0.050, 0.0013):
        out.append(can_frame(t, 0x300, bytes((i + k) & 0xFF for k in range(64)), channel=2, fd=True, brs=1))
    for i, t in _periodic(0.020, 0.0041):
        out.append(can_frame(t, 0x301, bytes([i & 0xFF]) + bytes(11), channel=2, fd=True, brs=1, esi=int(i % 97 == 0)))
    for i, t in _periodic(0.100, 0.0093):
        out.append(can_frame(t, 0x12345678, bytes([i & 0xFF] * 8), channel=2, fd=False))
    # A burst of error frames on bus 2 around 6.2 s.
    for k in range(12):
        out.append(can_error(round(6.2 + k * 0.0021, 6), 1 + k % 5, channel=2))
    # LIN bus 1: a master request and a slave response, 50 ms schedule.
    for i, t in _periodic(0.050, 0.0020):
        out.append(lin_frame(t, 0x10, bytes([i & 0xFF, 0x00]), channel=1))
    for i, t in _periodic(0.050, 0.0270):
        out.append(lin_frame(t, 0x21, bytes([0x80, i & 0x7F, 0x00, 0x00]), channel=1, dir=1))
    out.sort(key=lambda m: m.timestamp)
    return out


METADATA = hd_comment_xml(
    "Sample drive recorded for the busrover documentation",
    {
        "vehicle": "demo car",
        "logger": {"serial": "SN-000123", "firmware": "2.4.1"},
        "driver": "test driver",
    },
)


def sample_log():
    """The plain sample as a BusLog: its bytes and the messages written."""
    return unsorted_bus_log(messages(), record_id_size=1, split_buses=True,
                            unfinalized_flags=UNFIN_UPDATE_CG_COUNTER,
                            start_time_ns=START_NS, comment=METADATA)


def build():
    """{file name: bytes} of the three sample files."""
    plain = sample_log().data
    compressed = compressed_container(plain)
    encrypted = encrypted_container(plain, PASSWORD, key_id=KEY_ID, iterations=20000,
                                    salt=bytes(range(16)), nonce=bytes(range(100, 112)))
    return {"sample.mf4": plain, "sample_compressed.mf4": compressed, "sample_encrypted.mf4": encrypted}


def main(argv):
    outdir = pathlib.Path(argv[1]) if len(argv) > 1 else ROOT / "data"
    outdir.mkdir(parents=True, exist_ok=True)
    for name, data in build().items():
        (outdir / name).write_bytes(data)
        print(f"{outdir / name}: {len(data)} bytes")


if __name__ == "__main__":
    main(sys.argv)
