"""What `busrover info` shows of a file's make-up: the container layer in
front, or for a plain MDF4 file its identification block and its data and
channel groups as the blocks declare them; and the start time in a plain
file's header block, from which absolute times are counted.

This reads only the few fields a person asks about (tags, links, record ids,
cycle counts, channel names); the extension does the reading of messages.
Every offset comes from the file, so each read is checked against the file's
size, every chain is followed at most MAX_BLOCKS steps and never twice
through the same block: a damaged file gives a shorter answer, not a hang.
"""
import os
import struct

CONTAINER_MAGIC = b"Generic File"
CONTAINER_KINDS = {0x22: "compressed (LZSS)", 0x11: "encrypted (AES-256-GCM)"}
BUS_KINDS = ("CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame")
MAX_BLOCKS = 100_000
CG_VLSD = 1
NIL = 0


class _Blocks:
    def __init__(self, f, size):
        self.f = f
        self.size = size
        self.steps = 0

    def read(self, offset, tag):
        """(links, data) of the block at offset, or None when it is not a
        whole block with that tag inside the file."""
        self.steps += 1
        if self.steps > MAX_BLOCKS or offset < 64 or offset + 24 > self.size:
            return None
        self.f.seek(offset)
        head = self.f.read(24)
        if len(head) < 24 or head[:4] != tag:
            return None
        length, count = struct.unpack_from("<QQ", head, 8)
        if length < 24 + 8 * count or offset + length > self.size:
            return None
        body = self.f.read(min(length - 24, 8 * count + 64))
        links = struct.unpack_from(f"<{count}Q", body)
        return links, body[8 * count:]

    def text(self, offset):
        if offset == NIL:
            return ""
        block = self.read(offset, b"##TX")
        if block is None:
            return ""
        return block[1].split(b"\0", 1)[0].decode("utf-8", "replace")

    def chain(self, first, tag, next_link=0):
        seen = set()
        offset = first
        while offset != NIL and offset not in seen:
            seen.add(offset)
            block = self.read(offset, tag)
            if block is None or len(block[0]) <= next_link:
                return
            yield offset, block
            offset = block[0][next_link]


def _group_kind(blocks, first_cn, flags):
    if flags & CG_VLSD:
        return "variable-length data"
    for _, (links, _data) in blocks.chain(first_cn, b"##CN"):
        if len(links) > 2:
            name = blocks.text(links[2]).split(".", 1)[0]
            if name in BUS_KINDS:
                return name
    return "other"


def header_start_ns(source):
    """The start time in a plain MDF4 file's header block (ns since the
    epoch, UTC), or None for a container, a file without a whole header or a
    source that cannot be read here. source: a path, or a seekable binary
    stream, which is left at the position it had."""
    try:
        if isinstance(source, (str, os.PathLike)):
            with open(source, "rb") as f:
                return _header_start(f)
        if hasattr(source, "seek") and hasattr(source, "tell") and source.seekable():
            position = source.tell()
            try:
                return _header_start(source)
            finally:
                source.seek(position)
    except (OSError, ValueError, TypeError):
        pass
    return None


def _header_start(f):
    f.seek(0)
    head = f.read(88)
    if not isinstance(head, bytes) or len(head) < 88 or head[:12] == CONTAINER_MAGIC or head[64:68] != b"##HD":
        return None
    length, links = struct.unpack_from("<QQ", head, 72)
    # Six links in every version so far; later ones may add some.
    if not 6 <= links <= 64 or length < 24 + 8 * links + 8:
        return None
    f.seek(64 + 24 + 8 * links)
    start = f.read(8)
    return struct.unpack("<Q", start)[0] if isinstance(start, bytes) and len(start) == 8 else None


def read_layout(path):
    """A dict: "size"; "container" (kind, key id) for a container file; else
    "format", "finalized" and "data_groups": [{"record_id_size", "channel_groups":
    [{"kind", "record_id", "records", "name"}]}]."""
    size = os.path.getsize(path)
    out = {"size": size}
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:12] == CONTAINER_MAGIC and len(head) >= 20:
            kind = head[14]
            layer = {"kind": CONTAINER_KINDS.get(kind, f"unknown (0x{kind:02X})")}
            if kind == 0x11:
                layer["key_id"] = "%08X" % struct.unpack_from(">I", head, 16)[0]
            out["container"] = layer
            return out
        if len(head) < 64:
            return out
        out["format"] = head[8:16].decode("latin-1").strip()
        out["finalized"] = head[:8] == b"MDF     " and struct.unpack_from("<HH", head, 60) == (0, 0)
        blocks = _Blocks(f, size)
        hd = blocks.read(64, b"##HD")
        if hd is None or not hd[0]:
            return out
        groups = []
        for _, (links, data) in blocks.chain(hd[0][0], b"##DG"):
            channel_groups = []
            for _, (cg_links, cg_data) in blocks.chain(links[1] if len(links) > 1 else NIL, b"##CG"):
                if len(cg_links) < 3 or len(cg_data) < 20:
                    break
                record_id, cycles, flags = struct.unpack_from("<QQH", cg_data)
                channel_groups.append({"kind": _group_kind(blocks, cg_links[1], flags), "record_id": record_id,
                                       "records": cycles, "name": blocks.text(cg_links[2])})
            groups.append({"record_id_size": data[0] if data else 0, "channel_groups": channel_groups})
        out["data_groups"] = groups
    return out
