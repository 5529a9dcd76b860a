"""Writes the seed corpus of every fuzz target with the test fixture builders.

    python tests/fuzz/make_corpus.py OUTDIR

makes OUTDIR/<target>/ for each target (fuzz_open, fuzz_container,
fuzz_metadata, fuzz_records) and fills it with small, valid inputs: bus logs
sorted and unsorted, with every way the builders store payloads, their data
in plain, compressed and listed data blocks, with metadata comments, wrapped
in compressed, encrypted and nested containers. The files are made afresh
on every run (salts and nonces are fixed), so nothing binary is kept in the
repository and the same run always writes the same bytes.
"""

import pathlib
import struct
import sys
import zlib

TESTS_DIR = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TESTS_DIR))

from fixtures import containers  # noqa: E402
from fixtures.mdf_builder import (  # noqa: E402
    UNFIN_UPDATE_CG_COUNTER,
    UNFIN_UPDATE_LAST_DT_LENGTH,
    MdfWriter,
    can_error,
    can_frame,
    can_remote,
    hd_comment_xml,
    lin_frame,
    make_messages,
    sorted_bus_log,
    unsorted_bus_log,
)

# What the targets decrypt with (tests/fuzz/fuzz_support.h).
PASSWORD = "busrover-sample"
# At most what the targets accept (kMaxPbkdf2Iterations there).
ITERATIONS = (0, 1, 64)

PROPERTIES = {
    "Serial": "SN-0042",
    "Vehicle": {"VIN": "WVWZZZ1KZAW000001", "Model": {"Year": "2024"}},
    "Driver": "A & B <test>",
    "": "no name",
}


def metadata_documents():
    """XML header comments: the builder's, and hand-written ones for the
    attributes, encodings and constructs the parser meets."""
    yield hd_comment_xml("plain text, no properties")
    yield hd_comment_xml("with properties", PROPERTIES)
    yield hd_comment_xml("another root", {"A": "1", "B": {"C": "2"}}, root="FHcomment")
    yield ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<HDcomment xmlns="http://www.asam.net/mdf/v4"><TX>t</TX><common_properties>'
           '<e name="Unit" unit="km/h" description="speed" type="decimal" ro="true">  12.5</e>'
           '<e name="Unit">second with the same path</e>'
           '<tree name="T"><e name="x">1</e><tree><e name="hidden">2</e></tree>'
           '<list name="L"><e name="y">3</e></list></tree>'
           '<e>no name</e><e name="">empty name</e>'
           '<elist name="E"><eli>a</eli><eli>b</eli></elist>'
           '</common_properties></HDcomment>')
    yield ('<?xml version="1.0" encoding="ISO-8859-1"?>'
           '<HDcomment><common_properties><e name="Caf\xe9">caf\xe9</e></common_properties></HDcomment>')
    yield ('<?xml version="1.0"?><!DOCTYPE HDcomment [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>'
           '<HDcomment><common_properties><e name="x">&b;&b;<![CDATA[<raw>]]>&#65;&#x42;</e>'
           '</common_properties></HDcomment>')
    yield "<HDcomment><common_properties><tree name='a'><tree name='b'><tree name='c'>" \
          "<e name='d'>deep</e></tree></tree></tree></common_properties></HDcomment>"


def message_sets():
    """Small sets of every message kind (a few per kind keeps inputs short)."""
    mixed = make_messages(24, seed=3, fd_ratio=0.4, remote_ratio=0.1, error_ratio=0.1, lin_ratio=0.2,
                          can_buses=(1, 2), lin_buses=(1, 3))
    hand = [can_frame(0.001, 0x123, b"\x01\x02\x03"),
            can_frame(0.002, 0x1ABCDE0, bytes(range(12)), fd=True, ide=1, brs=1),
            can_remote(0.003, 0x7FF, 4),
            can_error(0.004, 3),
            lin_frame(0.005, 0x21, b"\xAA\xBB"),
            can_frame(0.006, 0x10, bytes(range(64)), fd=True, esi=1)]
    return {"mixed": mixed, "hand": hand}


def bus_logs():
    """(name, BusLog) of sorted and unsorted files in the builders' variants."""
    for set_name, msgs in message_sets().items():
        comment = hd_comment_xml("bus log", PROPERTIES)
        yield f"sorted_fixed_{set_name}", sorted_bus_log(msgs, comment=comment)
        yield f"sorted_sd_{set_name}", sorted_bus_log(msgs, fd_storage="sd")
        yield f"sorted_u64_{set_name}", sorted_bus_log(msgs, timestamp="u64", split_buses=True)
        yield f"unsorted_vlsd_{set_name}", unsorted_bus_log(msgs)
        yield f"unsorted_before_{set_name}", unsorted_bus_log(msgs, vlsd_record="before", vlsd_cg_position="before",
                                                               record_id_size=2)
        yield f"unsorted_sd_{set_name}", unsorted_bus_log(msgs, fd_storage="sd", record_id_size=4)
        yield f"unsorted_fixed_{set_name}", unsorted_bus_log(msgs, fd_storage="fixed", record_id_size=8,
                                                              unfinalized_flags=0)
        yield f"unsorted_stale_{set_name}", unsorted_bus_log(
            msgs, unfinalized_flags=UNFIN_UPDATE_CG_COUNTER | UNFIN_UPDATE_LAST_DT_LENGTH, last_dt_length="stale")


# ---- the same files with their data in other blocks ---------------------------------

def _dt_payload(data, offset):
    (length,) = struct.unpack_from("<Q", data, offset + 8)
    return bytes(data[offset + 24:offset + length])


def _transpose(payload, row):
    rows = len(payload) // row
    body = payload[:rows * row]
    columns = b"".join(body[c::row] for c in range(row))
    return columns + payload[rows * row:]


def _dz(w, payload, zip_type, row):
    if zip_type == 0:
        packed = zlib.compress(payload)
    elif zip_type == 1:
        packed = zlib.compress(_transpose(payload, row))
    else:
        import lz4.frame
        packed = lz4.frame.compress(payload)
    fields = b"DT" + bytes([zip_type, 0]) + struct.pack("<IQQ", row, len(payload), len(packed))
    return w.block("DZ", [], fields + packed)


def rewrap_data(log, how):
    """log's file with the data block of every data group replaced: "dz"
    (deflate), "dz_transposed", "dz_lz4", "dl" (a list of two pieces), "hl"
    (a header list over a list of a plain and a compressed piece)."""
    w = MdfWriter(log.data)
    for name, dg in log.blocks.items():
        if not (name.startswith("dg") and name[2:].isdigit()):
            continue
        dt = log.blocks.get(name + ".dt")
        if dt is None:
            continue
        payload = _dt_payload(log.data, dt)
        if how.startswith("dz"):
            zip_type = {"dz": 0, "dz_transposed": 1, "dz_lz4": 4}[how]
            target = _dz(w, payload, zip_type, 8)
        else:
            half = len(payload) // 2
            first = w.block("DT", [], payload[:half])
            second = _dz(w, payload[half:], 0, 0) if how == "hl" else w.block("DT", [], payload[half:])
            listed = w.block("DL", [0, first, second], bytes([0, 0, 0, 0]) + struct.pack("<I", 2)
                             + struct.pack("<QQ", 0, half))
            target = w.block("HL", [listed], struct.pack("<HB5x", 1, 0)) if how == "hl" else listed
        w.patch_link(dg, 2, target)
    return w.getvalue()


def mdf_files():
    """(name, bytes) of every plain MDF seed."""
    for name, log in bus_logs():
        yield name, log.data
        if name.endswith("_mixed") and not name.startswith("unsorted_stale"):
            for how in ("dz", "dz_transposed", "dz_lz4", "dl", "hl"):
                try:
                    yield f"{name}_{how}", rewrap_data(log, how)
                except ImportError:  # lz4 is optional
                    continue


# ---- containers ---------------------------------------------------------------

def _salt(i):
    return bytes((i * 7 + k) & 0xFF for k in range(16))


def _nonce(i):
    return bytes((i * 13 + k) & 0xFF for k in range(12))


def container_files(payloads):
    """(name, bytes) of single layers over the given payloads, in every
    decoder setting and iteration count the targets take."""
    settings = [(11, 4), (8, 7), (12, 9), (15, 14), (4, 3), (10, 5)]
    for i, (pname, payload) in enumerate(payloads):
        window_bits, lookahead_bits = settings[i % len(settings)]
        yield f"lzss_{pname}", containers.compressed_container(payload, window_bits, lookahead_bits,
                                                              crc=i % 2 == 0, key_id=i)
        yield f"aes_{pname}", containers.encrypted_container(payload, PASSWORD, key_id=i,
                                                             iterations=ITERATIONS[i % len(ITERATIONS)],
                                                             salt=_salt(i), nonce=_nonce(i))
    yield "lzss_bomb", containers.compressed_container(b"", 15, 14, bit_code=containers.lzss_bomb(4))
    yield "lzss_empty", containers.compressed_container(b"")
    yield "aes_empty", containers.encrypted_container(b"", PASSWORD, iterations=1, salt=_salt(99), nonce=_nonce(99))


def nested_files(mdf):
    """An MDF file in two and three layers, in both orders."""
    aes = containers.encrypted_container(mdf, PASSWORD, iterations=1, salt=_salt(1), nonce=_nonce(1))
    lzss = containers.compressed_container(mdf)
    yield "lzss_in_aes", containers.encrypted_container(lzss, PASSWORD, iterations=1, salt=_salt(2), nonce=_nonce(2))
    yield "aes_in_lzss", containers.compressed_container(aes, 12, 5)
    yield "lzss_in_lzss_in_aes", containers.encrypted_container(containers.compressed_container(lzss, 9, 3),
                                                                PASSWORD, iterations=0, salt=_salt(3),
                                                                nonce=_nonce(3))


def corpus():
    """{target: [(name, bytes)]}."""
    mdf = list(mdf_files())
    small = [(n, d) for n, d in mdf if n.endswith("_hand")]
    texts = [("text", b"The quick brown fox " * 20), ("zeros", bytes(300)), ("bytes", bytes(range(256)))]
    layered = list(container_files(small[:4] + texts))
    # Compressed and listed data inside container layers.
    pieces = [(n, d) for n, d in mdf if n.endswith(("_dz", "_dz_transposed", "_dl", "_hl"))]
    wrapped = list(container_files(pieces))
    nested = list(nested_files(dict(mdf)["unsorted_vlsd_hand"]))
    docs = [(f"xml_{i}", d.encode("latin-1" if "ISO-8859-1" in d else "utf-8"))
            for i, d in enumerate(metadata_documents())]
    return {
        "fuzz_open": mdf + [(n, d) for n, d in layered if not n.endswith(("text", "zeros", "bytes"))] + nested
        + wrapped,
        "fuzz_container": layered + nested + wrapped,
        "fuzz_metadata": docs,
        "fuzz_records": mdf,
        "fuzz_save": mdf + wrapped[::4] + nested,
    }


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py OUTDIR")
    out = pathlib.Path(sys.argv[1])
    for target, files in corpus().items():
        directory = out / target
        directory.mkdir(parents=True, exist_ok=True)
        for old in directory.iterdir():
            old.unlink()
        for name, data in files:
            (directory / name).write_bytes(data)
        print(f"{target}: {len(files)} seeds, {sum(len(d) for _, d in files)} bytes")


if __name__ == "__main__":
    main()
