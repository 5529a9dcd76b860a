"""The ``busrover`` command: look into bus-logging files from the shell.

    busrover info log.mf4                       what the file holds
    busrover dump log.mf4 --kind can --id 0x100-0x1FF --limit 20
    busrover dump log.mf4 --format candump > log.log   (canplayer replays it)
    busrover export log.mf4 -o log.parquet      (.csv .parquet .asc .blf .trc .log)
    busrover plot log.mf4 -o load.png           messages per second per bus

Every subcommand takes the same file, password and output options.
Passwords never go on the command line: ``--password-file FILE`` or the
environment variable BUSROVER_PASSWORDS hold lines ``default=...`` or
``KEYID=...`` (the container's key id as eight hex digits); without either,
an encrypted file asks for its password when standard input is a terminal.

Output for people goes to standard output, diagnostics to standard error.
A failure prints one line naming the file and the cause and exits with 1;
a usage error exits with 2.
"""
import argparse
import datetime
import getpass
import importlib
import json
import logging
import math
import os
import pathlib
import sys
import time

from . import MdfFile, MessageTypes, _remote
from ._timeline import absolute_us, format_utc, with_start

PROG = "busrover"
PASSWORDS_ENV = "BUSROVER_PASSWORDS"

# Command-line names of the message kinds, in the order the reader numbers them.
KIND_NAMES = {
    "can": MessageTypes.CAN_DataFrame,
    "remote": MessageTypes.CAN_RemoteFrame,
    "error": MessageTypes.CAN_ErrorFrame,
    "lin": MessageTypes.LIN_Frame,
}
KIND_LABELS = {kind: name for name, kind in KIND_NAMES.items()}
ALL_KINDS = MessageTypes.CAN_DataFrame | MessageTypes.CAN_RemoteFrame | MessageTypes.CAN_ErrorFrame | MessageTypes.LIN_Frame
ERROR_TYPES = {0: "unknown", 1: "bit", 2: "form", 3: "stuff", 4: "crc", 5: "ack"}


class CommandError(Exception):
    """A failure to report as one line on standard error, exit status 1."""


# -- passwords ------------------------------------------------------------------

def parse_passwords(text, origin):
    """{key: password} from lines "default=..." or "KEYID=..."; blank lines and
    lines starting with # are skipped. The key id is the container's, as eight
    hex digits (written in upper case whatever the line says)."""
    passwords = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.rstrip("\r")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        key, sep, value = line.partition("=")
        key = key.strip()
        if not sep or not key:
            # The line itself may be a password: never echo it.
            raise CommandError(f"{origin}: line {number}: expected default=PASSWORD or KEYID=PASSWORD")
        if key.lower() != "default":
            if len(key) != 8 or any(c not in "0123456789abcdefABCDEF" for c in key):
                raise CommandError(f"{origin}: line {number}: key must be \"default\" or eight hex digits")
            key = key.upper()
        else:
            key = "default"
        passwords[key] = value
    return passwords


def passwords_from_options(args):
    if args.password_file:
        try:
            text = pathlib.Path(args.password_file).read_text(encoding="utf-8")
        except OSError as e:
            raise CommandError(f"{args.password_file}: {e.strerror or e}")
        return parse_passwords(text, args.password_file)
    env = os.environ.get(PASSWORDS_ENV)
    if env:
        return parse_passwords(env, PASSWORDS_ENV)
    return {}


def open_file(args):
    """MdfFile for args.file (a path or a URL) with the passwords the options
    give; asks for one on a terminal when an encrypted layer needs it and
    none was given. A URL's credentials come from the environment and the
    file system's own configuration files, never from the command line.
    Sets args.size, the bytes of the file or object."""
    passwords = passwords_from_options(args)
    source = _remote.source(args.file)
    args.size = source.size if isinstance(source, _remote.RemoteFile) else os.path.getsize(source)
    try:
        return MdfFile(source, passwords)
    except RuntimeError as e:
        if str(e) != "Could not find key to decrypt stream" or passwords or not sys.stdin.isatty():
            raise
    password = getpass.getpass(f"Password for {args.file}: ")
    return MdfFile(source, {"default": password})


# -- time -------------------------------------------------------------------------

def parse_time(text):
    """Seconds from the measurement start ("12.5") or an absolute ISO 8601
    time ("2024-03-14T09:27:00Z"); returns ("relative", s) or ("absolute", us)."""
    try:
        return "relative", float(text)
    except ValueError:
        pass
    try:
        stamp = datetime.datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not seconds nor an ISO 8601 time: {text!r}")
    if stamp.tzinfo is None:
        stamp = stamp.replace(tzinfo=datetime.timezone.utc)
    delta = stamp - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return "absolute", (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds


# -- filters ----------------------------------------------------------------------

def parse_kinds(text):
    kinds = MessageTypes(0)
    for name in text.split(","):
        name = name.strip().lower()
        if name not in KIND_NAMES:
            raise argparse.ArgumentTypeError(f"unknown kind {name!r} (choose from {', '.join(KIND_NAMES)})")
        kinds |= KIND_NAMES[name]
    return kinds


def _int(text):
    return int(text, 0)


def parse_ranges(text):
    """"0x100", "0x100-0x1FF", "1,3-4" -> [(low, high), ...]; decimal, 0x hex."""
    ranges = []
    for part in text.split(","):
        part = part.strip()
        low, sep, high = part.partition("-")
        try:
            lo = _int(low)
            hi = _int(high) if sep else lo
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a value or range: {part!r}")
        if lo > hi:
            raise argparse.ArgumentTypeError(f"empty range: {part!r}")
        ranges.append((lo, hi))
    return ranges


def non_negative(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a count: {text!r}")
    return value


def _in_ranges(value, ranges):
    return any(lo <= value <= hi for lo, hi in ranges)


class Selection:
    """The messages the filter options select, with absolute times.

    The file is read once with every kind, so that the measurement start is
    known from its first message whatever the filters keep. Messages whose
    time stamp is NaN or infinite (damaged files) are kept only with
    keep_untimed and without --start/--end; `untimed` counts those left out."""

    def __init__(self, mdf, args, keep_untimed=False):
        self.mdf = mdf
        self.keep_untimed = keep_untimed
        self.untimed = 0
        kinds = MessageTypes(0)
        for k in getattr(args, "kind", None) or []:
            kinds |= k
        # A set of members: `kind & flags` on an enum costs microseconds a message.
        self.kinds = frozenset(m for m in MessageTypes if m & (kinds or ALL_KINDS))
        self.channels = [r for group in (getattr(args, "channel", None) or []) for r in group]
        self.ids = [r for group in (getattr(args, "id", None) or []) for r in group]
        self.start = getattr(args, "start", None)
        self.end = getattr(args, "end", None)
        self.limit = getattr(args, "limit", None)
        self.start_us = None

    def _bounds(self):
        def relative(bound):
            if bound is None:
                return None
            form, value = bound
            return value if form == "relative" else (value - self.start_us) / 1e6
        return relative(self.start), relative(self.end)

    def __iter__(self):
        listed = 0
        if self.limit == 0:
            return
        self.start_us, messages = with_start(self.mdf)
        if self.start_us is None:
            return
        lo, hi = self._bounds()
        kinds, channels, ids = self.kinds, self.channels, self.ids
        keep_untimed = self.keep_untimed and lo is None and hi is None
        for msg in messages:
            t = msg.timestamp
            if not math.isfinite(t) and not keep_untimed:
                if msg.kind in kinds:
                    self.untimed += 1
                continue
            if lo is not None and t < lo:
                continue
            if hi is not None and t > hi:
                # Not a stop: a data group whose records go back in time
                # passes its disorder on to the merged order.
                continue
            if msg.kind not in kinds:
                continue
            if channels and not _in_ranges(msg.channel, channels):
                continue
            if ids and not _in_ranges(msg.id, ids):
                continue
            yield msg
            listed += 1
            if listed == self.limit:
                return

    def absolute_us(self, msg):
        return absolute_us(self.start_us, msg)

    def note_untimed(self, args):
        if self.untimed and not args.quiet:
            print(f"{PROG}: {args.file}: note: {self.untimed:,} messages without a finite time stamp left out",
                  file=sys.stderr)


# -- progress -----------------------------------------------------------------------

class Progress:
    """A count on standard error, shown only when it is a terminal, the work
    has taken more than two seconds and -q was not given."""

    DELAY_S = 2.0
    EVERY_S = 0.25

    def __init__(self, what, quiet):
        self.what = what
        self.enabled = not quiet and sys.stderr.isatty()
        self.began = time.monotonic()
        self.next = self.began + self.DELAY_S
        self.shown = False

    def wrap(self, items):
        if not self.enabled:
            yield from items
            return
        count = 0
        for item in items:
            count += 1
            if count & 0x3FF == 0:
                self.update(count)
            yield item
        self.done()

    def update(self, count):
        now = time.monotonic()
        if now >= self.next:
            self.next = now + self.EVERY_S
            self.shown = True
            sys.stderr.write(f"\r{self.what}: {count:,} messages, {now - self.began:.0f} s")
            sys.stderr.flush()

    def done(self):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


# -- info -----------------------------------------------------------------------------

# What a container layer is, for people.
LAYER_KINDS = {"compressed": "compressed (LZSS)", "encrypted": "encrypted (AES-256-GCM)"}
# The standard bits of an unfinalized file's flags: what its logger left to update.
UNFINALIZED_FLAGS = ("cycle counters", "SR cycle counters", "last DT length", "last RD length", "last DL block",
                     "VLSD byte counts", "VLSD offsets")


def layer_info(layer):
    out = {"kind": LAYER_KINDS.get(layer["kind"], layer["kind"])}
    if layer["kind"] == "encrypted":
        # The form the password options name it by.
        out["key_id"] = f"{layer['key_id']:08X}"
    out["size"] = layer["size"]
    return out


def flag_names(flags):
    names = [name for bit, name in enumerate(UNFINALIZED_FLAGS) if flags & (1 << bit)]
    rest = flags & ~((1 << len(UNFINALIZED_FLAGS)) - 1)
    return names + ([f"0x{rest:04X}"] if rest else [])


def collect_info(args, mdf):
    info = {"file": str(args.file), "size": args.size}
    # Over the network the messages are counted only when asked: the data of
    # a log is most of its bytes, the block graph a few requests.
    scan = getattr(args, "scan", False) or not _remote.is_url(args.file)
    layout = mdf._layout(scan)
    layers = [layer_info(layer) for layer in layout["layers"]]
    if layers:
        info["container"] = layers[0]
    info["layers"] = layers
    info["format"] = layout["version"]
    info["version_number"] = layout["version_number"]
    info["finalized"] = layout["finalized"]
    info["unfinalized_flags"] = layout["unfinalized_flags"]
    info["custom_unfinalized_flags"] = layout["custom_unfinalized_flags"]
    info["records_from"] = layout["records_from"]
    info["data_groups"] = layout["data_groups"]
    if hasattr(mdf, "get_metadata"):
        info["metadata"] = mdf.get_metadata()
    if not scan:
        return _unscanned(info, layout)
    per_kind = {}
    per_bus = {}
    first = last = None
    count = 0
    start, messages = with_start(mdf, layout["start_ns"])
    for msg in Progress("reading", args.quiet).wrap(messages):
        t = msg.timestamp
        # min and max: a data group whose records go back in time passes its
        # disorder on to the merged order.
        if math.isfinite(t):
            if first is None or t < first:
                first = t
            if last is None or t > last:
                last = t
        count += 1
        label = KIND_LABELS[msg.kind]
        per_kind[label] = per_kind.get(label, 0) + 1
        key = (msg.channel, "lin" if label == "lin" else "can")
        per_bus[key] = per_bus.get(key, 0) + 1
    info["messages"] = count
    info["per_kind"] = {k: per_kind[k] for k in KIND_NAMES if k in per_kind}
    info["per_bus"] = [{"bus": bus, "channel": channel, "messages": per_bus[(channel, bus)]}
                       for bus, channel in sorted((bus, channel) for channel, bus in per_bus)]
    if first is not None:
        info["start"] = format_utc(start)
        info["first"] = format_utc(start + round(first * 1e6))
        info["last"] = format_utc(start + round(last * 1e6))
        info["duration_s"] = round(last - first, 6)
    return info


def _unscanned(info, layout):
    """info without reading the data: messages per kind from the record
    counts of the channel groups (where the file keeps them), the start from
    the header; per bus and the time range need --scan."""
    info["scanned"] = False
    per_kind = {}
    known = True
    for group in layout["data_groups"]:
        for cg in group["channel_groups"]:
            label = KIND_LABELS.get(getattr(MessageTypes, cg["kind"], None))
            if label is None:
                continue
            if cg["records"] is None:
                known = False
            else:
                per_kind[label] = per_kind.get(label, 0) + cg["records"]
    info["messages"] = sum(per_kind.values()) if known else None
    info["per_kind"] = {k: per_kind[k] for k in KIND_NAMES if k in per_kind} if known else {}
    info["per_bus"] = []
    info["start"] = format_utc(round(layout["start_ns"] / 1000))
    return info


def print_info(info):
    print(f"file        {info['file']} ({info['size']:,} bytes)")
    # Outermost first: each line is what the one before it held.
    for layer in info["layers"]:
        extra = f", key id {layer['key_id']}" if "key_id" in layer else ""
        print(f"container   {layer['kind']}{extra}, {layer['size']:,} bytes decoded")
    state = "finalized" if info["finalized"] else "not finalized"
    pending = flag_names(info["unfinalized_flags"])
    if info["custom_unfinalized_flags"]:
        pending.append(f"custom 0x{info['custom_unfinalized_flags']:04X}")
    if pending:
        state += f" (to update: {', '.join(pending)})"
    print(f"format      MDF {info['format']}, {state}")
    counted = info["records_from"] == "data"
    for number, group in enumerate(info["data_groups"]):
        kind = "sorted" if group["record_id_size"] == 0 else f"unsorted, {group['record_id_size']}-byte record ids"
        print(f"data group {number} ({kind})")
        for cg in group["channel_groups"]:
            rid = f"record id {cg['record_id']}, " if group["record_id_size"] else ""
            # The cycle counters of a file still being written are not to be
            # trusted: those records were counted in the data.
            if cg["records"] is None:
                records = "records not counted"
            else:
                records = f"{cg['records']:,} records" + (" in the data" if counted else "")
            print(f"  {cg['kind']:<22} {rid}{records}")
    if info.get("scanned") is False:
        print(f"start       {info['start']}")
        counts = "not counted" if info["messages"] is None else f"{info['messages']:,} by the record counts"
        print(f"messages    {counts} (the data was not read: --scan reads it for buses and the time range)")
    elif "start" in info:
        print(f"start       {info['start']}")
        print(f"messages    {info['messages']:,} from {info['first']} to {info['last']} ({info['duration_s']:.3f} s)")
    else:
        print("messages    none")
    for kind, n in info["per_kind"].items():
        print(f"  {kind:<8}  {n:>10,}")
    for bus in info["per_bus"]:
        print(f"  {bus['bus'].upper()} {bus['channel']:<4}  {bus['messages']:>10,}")
    if info.get("metadata"):
        print("metadata")
        for path, value in info["metadata"].items():
            # Each entry describes one property; its value is what people read.
            if isinstance(value, dict) and "value_raw" in value:
                value = value["value_raw"]
            print(f"  {path} = {value}")


def cmd_info(args):
    info = collect_info(args, open_file(args))
    if args.json:
        json.dump(info, sys.stdout, indent=2, default=str)
        sys.stdout.write("\n")
    else:
        print_info(info)


# -- dump -----------------------------------------------------------------------------

# Bound once: reading an enum member off its class on every message adds up.
_DATA, _REMOTE, _ERROR, _LIN = (MessageTypes.CAN_DataFrame, MessageTypes.CAN_RemoteFrame, MessageTypes.CAN_ErrorFrame,
                                MessageTypes.LIN_Frame)


def format_id(msg):
    return f"{msg.id:08X}" if msg.is_extended_id else f"{msg.id:03X}"


def message_line(msg, when):
    """One message for people: time, kind, channel, id, flags, DLC, data."""
    kind = msg.kind
    if kind == _ERROR:
        return f"{when}  error   {msg.channel:>2}  {'':>8}  {ERROR_TYPES.get(msg.error_type, msg.error_type)} error"
    flags = "Rx" if msg.is_rx else "Tx"
    if kind == _LIN:
        label = "lin"
    elif kind == _REMOTE:
        label = "remote"
    else:
        label = "canfd" if msg.is_fd else "can"
        if msg.bitrate_switch:
            flags += " BRS"
        if msg.error_state_indicator:
            flags += " ESI"
    dlc = msg.received_data_byte_count if kind == _LIN else msg.dlc
    data = "" if kind == _REMOTE else msg.data.hex(" ").upper()
    return f"{when}  {label:<6}  {msg.channel:>2}  {format_id(msg):>8}  {flags:<10}  [{dlc:>2}]  {data}".rstrip()


# SocketCAN error frames: the id carries the error class, the data the detail.
CAN_ERR_FLAG = 0x20000000
CAN_ERR_PROT = 0x00000008
CAN_ERR_ACK = 0x00000020
CAN_ERR_BUSERROR = 0x00000080
_ERROR_DETAIL = {  # error type -> (extra class bits, data[2] protocol type, data[3] location)
    1: (CAN_ERR_PROT, 0x01, 0x00),   # bit error
    2: (CAN_ERR_PROT, 0x02, 0x00),   # form error
    3: (CAN_ERR_PROT, 0x04, 0x00),   # stuff error
    4: (CAN_ERR_PROT, 0x00, 0x08),   # CRC sequence
    5: (CAN_ERR_ACK, 0x00, 0x00),    # no acknowledge
}


def candump_line(msg, abs_us):
    """The log line of can-utils (candump -l, canplayer): "(s.us) canN id#data";
    None for LIN frames, which it cannot carry."""
    seconds, micro = divmod(abs_us, 1_000_000)
    head = f"({seconds}.{micro:06d}) can{msg.channel} "
    kind = msg.kind
    if kind == _ERROR:
        extra, proto, location = _ERROR_DETAIL.get(msg.error_type, (0, 0, 0))
        data = bytes([0, 0, proto, location, 0, 0, 0, 0])
        return head + f"{CAN_ERR_FLAG | CAN_ERR_BUSERROR | extra:08X}#{data.hex().upper()}"
    if kind == _REMOTE:
        length = len(msg.data)
        return head + f"{format_id(msg)}#R" + (f"{length:X}" if length else "")
    if kind == _DATA:
        if msg.is_fd:
            nibble = (1 if msg.bitrate_switch else 0) | (2 if msg.error_state_indicator else 0)
            return head + f"{format_id(msg)}##{nibble:X}{msg.data.hex().upper()}"
        return head + f"{format_id(msg)}#{msg.data.hex().upper()}"
    return None


def cmd_dump(args, mdf=None):
    selection = Selection(mdf or open_file(args), args, keep_untimed=args.format == "text")
    out = sys.stdout
    write = out.write
    for msg in Progress("dumping", args.quiet or not _is_redirected(out)).wrap(selection):
        abs_us = selection.absolute_us(msg)
        if args.format == "candump":
            line = candump_line(msg, abs_us)
            if line is None:
                continue
        else:
            if args.relative:
                when = f"{msg.timestamp:12.6f}"
            else:
                when = format_utc(abs_us) if abs_us is not None else f"{'no time (' + str(msg.timestamp) + ')':<27}"
            line = message_line(msg, when)
        write(line)
        write("\n")
    selection.note_untimed(args)


def _is_redirected(stream):
    """Progress while writing to a terminal would mix with the lines."""
    try:
        return not stream.isatty()
    except (AttributeError, ValueError):
        return True


# -- export ---------------------------------------------------------------------------

PYTHON_CAN_SUFFIXES = (".asc", ".blf", ".trc", ".log")
EXPORT_SUFFIXES = (".csv", ".parquet") + PYTHON_CAN_SUFFIXES


def need(module, extra):
    """Imports an optional package or fails with a message naming it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise CommandError(f"this needs the Python package {extra!r}: pip install {extra}")


# The message tables: CAN data frames, CAN error frames, LIN frames.
TABLE_METHODS = {
    "can": "get_data_frame_can",
    "error": "get_data_frame_can_error",
    "lin": "get_data_frame_lin",
}


def filter_table(frame, selection, start_us):
    """The rows of a message table that the filters keep. The table's index
    is the absolute time ("TimeStamp", UTC); --kind has chosen the table."""
    import numpy

    def in_ranges(values, ranges):
        return numpy.logical_or.reduce([(values >= lo) & (values <= hi) for lo, hi in ranges])

    keep = numpy.ones(len(frame), dtype=bool)
    if selection.channels:
        keep &= in_ranges(frame["BusChannel"].to_numpy(), selection.channels)
    if selection.ids:
        # The error table has no ID column: an error frame's id is 0, as in dump.
        ids = frame["ID"].to_numpy() if "ID" in frame.columns else numpy.zeros(len(frame), dtype="uint32")
        keep &= in_ranges(ids, selection.ids)
    if selection.start is not None or selection.end is not None:
        index = frame.index.tz_convert(None) if frame.index.tz is not None else frame.index
        micros = index.to_numpy().astype("datetime64[us]").astype("int64")
        for bound, upper in ((selection.start, False), (selection.end, True)):
            if bound is not None:
                form, value = bound
                limit = start_us + round(value * 1e6) if form == "relative" else value
                keep &= (micros <= limit) if upper else (micros >= limit)
    frame = frame[keep]
    return frame if selection.limit is None else frame.head(selection.limit)


def export_tables(args, mdf, out):
    """One table per chosen kind: OUT's stem + "_can", "_error", "_lin"."""
    selection = Selection(mdf, args)
    start_us = None
    if selection.start is not None or selection.end is not None:
        start_us, _ = with_start(mdf)
    written = []
    for label, method in TABLE_METHODS.items():
        if KIND_NAMES[label] not in selection.kinds:
            continue
        if not hasattr(mdf, method):
            raise CommandError("tables need numpy and pandas, and a busrover built with its table methods")
        frame = filter_table(getattr(mdf, method)(), selection, start_us)
        target = out.with_name(f"{out.stem}_{label}{out.suffix}")
        if out.suffix == ".csv":
            frame.to_csv(target)
        else:
            need("pyarrow", "pyarrow")
            frame.to_parquet(target)
        written.append(target)
    return written


def export_python_can(args, mdf, out):
    can = need("can", "python-can")
    from .can import to_can_message
    selection = Selection(mdf, args)
    # python-can's TRC writer numbers buses from the channel + 1 and writes
    # no remote, error or CAN FD frames (it warns once per frame): give it the
    # bus number less one and leave those frames out with one note.
    trc = out.suffix.lower() == ".trc"
    left_out = 0
    logger = can.Logger(str(out))
    try:
        for msg in Progress("exporting", args.quiet).wrap(selection):
            if msg.kind == MessageTypes.LIN_Frame:
                continue
            message = to_can_message(msg, selection.absolute_us(msg) / 1e6)
            if trc:
                if msg.kind != MessageTypes.CAN_DataFrame or msg.is_fd:
                    left_out += 1
                    continue
                message.channel = msg.channel - 1
            logger.on_message_received(message)
    finally:
        logger.stop()
    selection.note_untimed(args)
    if left_out and not args.quiet:
        print(f"{left_out} remote, error or CAN FD frames left out: python-can's TRC writer does not write them",
              file=sys.stderr)
    return [out]


def cmd_export(args):
    out = pathlib.Path(args.output)
    suffix = out.suffix.lower()
    if suffix not in EXPORT_SUFFIXES:
        raise CommandError(f"{out}: unknown output type {suffix or '(none)'}; choose one of {' '.join(EXPORT_SUFFIXES)}")
    if suffix == ".parquet":
        need("pyarrow", "pyarrow")
    elif suffix in PYTHON_CAN_SUFFIXES:
        need("can", "python-can")
    mdf = open_file(args)
    if suffix in PYTHON_CAN_SUFFIXES:
        written = export_python_can(args, mdf, out)
    else:
        written = export_tables(args, mdf, out)
    if not args.quiet:
        for path in written:
            print(f"wrote {path}", file=sys.stderr)


# -- plot -----------------------------------------------------------------------------

PLOT_MAX_BINS = 20_000
PLOT_EARLIEST_S = 0
PLOT_LATEST_S = 253_402_300_799  # 9999-12-31T23:59:59Z


def messages_per_second(selection, quiet=True):
    """{(bus, channel, kind): {second since the epoch: messages}}."""
    counts = {}
    for msg in Progress("reading", quiet).wrap(selection):
        label = KIND_LABELS[msg.kind]
        bus = "LIN" if label == "lin" else "CAN"
        second = selection.absolute_us(msg) // 1_000_000
        per_second = counts.setdefault((bus, msg.channel, label), {})
        per_second[second] = per_second.get(second, 0) + 1
    return counts


def cmd_plot(args):
    need("matplotlib", "matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    mdf = open_file(args)
    selection = Selection(mdf, args)
    counts = messages_per_second(selection, args.quiet)
    if not counts:
        raise CommandError("no messages to plot")
    first = min(min(s) for s in counts.values())
    last = max(max(s) for s in counts.values())
    if first < PLOT_EARLIEST_S or last > PLOT_LATEST_S:
        raise CommandError("time stamps outside the years 1970 to 9999: nothing to plot against")
    selection.note_untimed(args)
    # A day has 86 400 seconds; a long or damaged log gets wider bins rather
    # than millions of points (the rate stays per second: count / width).
    width = max(1, -(-(last - first + 1) // PLOT_MAX_BINS))
    bins = range(0, (last - first) // width + 1)
    times = [datetime.datetime.fromtimestamp(first + b * width, tz=datetime.timezone.utc) for b in bins]
    fig, ax = plt.subplots(figsize=(10, 4.5))
    for (bus, channel, label), per_second in sorted(counts.items()):
        per_bin = {}
        for second, n in per_second.items():
            b = (second - first) // width
            per_bin[b] = per_bin.get(b, 0) + n
        # Zero where a bus was silent: the gaps are what the picture is for.
        ax.step(times, [per_bin.get(b, 0) / width for b in bins], where="post", label=f"{bus} {channel} {label}")
    ax.set_xlabel("time (UTC)")
    ax.set_ylabel("messages per second" if width == 1 else f"messages per second (mean over {width} s)")
    ax.set_title(os.path.basename(str(args.file)))
    ax.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S", tz=datetime.timezone.utc))
    ax.legend(loc="best", fontsize="small")
    ax.grid(True, alpha=0.3)
    fig.autofmt_xdate()
    fig.tight_layout()
    fig.savefig(args.output)
    plt.close(fig)
    if not args.quiet:
        print(f"wrote {args.output}", file=sys.stderr)


# -- save -------------------------------------------------------------------------

def cmd_save(args):
    out = pathlib.Path(args.output)
    open_file(args).save(out)
    if not args.quiet:
        print(f"wrote {out}", file=sys.stderr)


# -- show: the first look ----------------------------------------------------------

def cmd_show(args):
    """info, the first messages and the head of the CAN table, from one open."""
    mdf = open_file(args)
    print_info(collect_info(args, mdf))
    print(f"\nfirst {args.limit} messages")
    args.format, args.relative = "text", False
    cmd_dump(args, mdf)
    if hasattr(mdf, "get_data_frame_can"):
        import pandas
        print("\nget_data_frame_can(), first rows")
        with pandas.option_context("display.width", 200, "display.max_columns", 20):
            print(mdf.get_data_frame_can().head(args.rows))
    else:
        print("\n(no message tables: get_data_frame_can is not available in this build)")


# -- the parser -----------------------------------------------------------------------

EXAMPLES = """\
examples:
  busrover info data/sample.mf4
  busrover dump data/sample.mf4 --kind can --channel 2 --id 0x300-0x3FF --limit 10
  busrover dump data/sample.mf4 --format candump > sample.log
  busrover export data/sample.mf4 -o sample.blf
  busrover plot data/sample.mf4 -o load.png
  BUSROVER_PASSWORDS=default=busrover-sample busrover info data/sample_encrypted.mf4
"""


def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("file", help="MDF4 file, plain or in compressed or encrypted containers; or a URL "
                                     "(s3://bucket/log.mf4; credentials from the environment or config files)")
    common.add_argument("--password-file", metavar="FILE",
                        help=f"lines default=PASSWORD or KEYID=PASSWORD (else ${PASSWORDS_ENV}, else a prompt)")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress or notes on standard error")
    common.add_argument("--debug", action="store_true", help="show the traceback of a failure")

    filters = argparse.ArgumentParser(add_help=False)
    filters.add_argument("--kind", type=parse_kinds, action="append", metavar="KINDS",
                         help="can, remote, error, lin (comma-separated or repeated)")
    filters.add_argument("--channel", type=parse_ranges, action="append", metavar="N[-M]",
                         help="bus channels: values and ranges, comma-separated")
    filters.add_argument("--id", type=parse_ranges, action="append", metavar="ID[-ID]",
                         help="identifiers: values and ranges (0x7DF, 0x100-0x1FF), comma-separated")
    filters.add_argument("--start", type=parse_time, metavar="TIME",
                         help="from this time: seconds from the start, or ISO 8601 UTC")
    filters.add_argument("--end", type=parse_time, metavar="TIME", help="up to this time (same forms)")
    filters.add_argument("--limit", type=non_negative, metavar="N", help="at most N messages")

    parser = argparse.ArgumentParser(
        prog=PROG, description="Look into CAN, CAN FD and LIN bus logs in MDF4 files.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def add(name, func, help, parents, example):
        p = sub.add_parser(name, parents=parents, help=help, description=help,
                           epilog=f"example:\n  {example}", formatter_class=argparse.RawDescriptionHelpFormatter)
        p.set_defaults(func=func)
        return p

    p = add("info", cmd_info, "what the file holds: format, layers, start, messages per kind and bus, metadata",
            [common], "busrover info data/sample.mf4 --json")
    p.add_argument("--scan", action="store_true",
                   help="read the data of a URL's object too (a local file's always is): messages per bus, time range")
    p.add_argument("--json", action="store_true", help="one JSON object, for scripts")

    p = add("dump", cmd_dump, "one line per message in time order", [common, filters],
            "busrover dump data/sample.mf4 --kind can,remote --channel 1 --start 4.5 --limit 20")
    p.add_argument("--relative", action="store_true", help="seconds from the measurement start instead of UTC")
    p.add_argument("--format", choices=("text", "candump"), default="text",
                   help="candump: the log format of Linux can-utils (LIN frames are left out)")

    p = add("export", cmd_export, "write the messages to another format, by OUT's suffix", [common, filters],
            "busrover export data/sample.mf4 -o sample.asc")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help=".csv or .parquet (one table per kind: OUT_can, OUT_error, OUT_lin), "
                        "or .asc .blf .trc .log (python-can; LIN frames are left out)")

    p = add("plot", cmd_plot, "messages per second per bus channel and kind over time", [common, filters],
            "busrover plot data/sample.mf4 -o load.png")
    p.add_argument("-o", "--output", required=True, metavar="OUT.png", help="picture to write (png, svg, pdf)")

    # Writing needs MdfFile.save; a busrover without it has no save command.
    if hasattr(MdfFile, "save"):
        p = add("save", cmd_save, "write a plain, sorted, finalized MDF4 file (no container)", [common],
                "busrover save data/sample_encrypted.mf4 -o plain.mf4 --password-file pw.txt")
        p.add_argument("-o", "--output", required=True, metavar="OUT.mf4", help="file to write")

    p = add("show", cmd_show, "a first look: info, the first messages, the first rows of the CAN table",
            [common], "busrover show data/sample.mf4 --limit 10")
    p.add_argument("--limit", type=non_negative, default=20, metavar="N", help="messages to list (default 20)")
    p.add_argument("--rows", type=non_negative, default=5, metavar="N", help="table rows to show (default 5)")
    return parser


def describe(error):
    """The cause of a failure in a few words."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, MemoryError):
        return "out of memory"
    text = str(error) or type(error).__name__
    if text == "Could not find key to decrypt stream":
        text += f" (give --password-file or ${PASSWORDS_ENV})"
    elif text == "Could not decrypt stream":
        text += " (wrong password?)"
    return text


class CoreNotes(logging.Handler):
    """Keeps what the reader logs on the "busrover" logger during a command,
    so that a failure is one line with its first cause and warnings are shown
    once, each naming the file."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def first_error(self):
        for record in self.records:
            if record.levelno >= logging.ERROR:
                return record.getMessage()
        return None

    def warnings(self):
        seen = []
        for record in self.records:
            text = record.getMessage()
            if text not in seen:
                seen.append(text)
        return seen


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    core = logging.getLogger("busrover")
    notes = None
    if args.debug:
        logging.basicConfig(level=logging.DEBUG, format="%(name)s: %(levelname)s: %(message)s")
    else:
        notes = CoreNotes()
        core.addHandler(notes)
        core.propagate = False
    try:
        args.func(args)
    except KeyboardInterrupt:
        if args.debug:
            raise
        sys.stderr.write("\n")
        return 130
    except BrokenPipeError:
        # The reader went away (busrover dump ... | head): not a failure.
        try:
            sys.stdout = None
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        except OSError:
            pass
        return 0
    except Exception as error:  # noqa: BLE001 (every failure becomes one line)
        if args.debug:
            raise
        message = str(error) if isinstance(error, CommandError) else describe(error)
        cause = notes.first_error()
        if cause and cause not in message:
            message += f" ({cause})"
        print(f"{PROG}: {args.file}: {message}", file=sys.stderr)
        return 1
    finally:
        if notes is not None:
            core.removeHandler(notes)
            core.propagate = True
    if notes is not None and not args.quiet:
        for text in notes.warnings():
            print(f"{PROG}: {args.file}: note: {text}", file=sys.stderr)
    return 0


def entry():
    sys.exit(main())
