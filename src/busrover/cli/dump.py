"""busrover dump: one line per message, for people or in the log format of
Linux can-utils."""
import sys

from .._kinds import MessageTypes
from .._timeline import format_utc
from .filters import Selection
from .passwords import open_file
from .progress import Progress

ERROR_TYPES = {0: "unknown", 1: "bit", 2: "form", 3: "stuff", 4: "crc", 5: "ack"}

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


def add_to(commands, common, filters):
    p = commands.add(cmd_dump, "dump", "one line per message in time order", [common, filters],
                     "busrover dump data/sample.mf4 --kind can,remote --channel 1 --start 4.5 --limit 20")
    p.add_argument("--relative", action="store_true", help="seconds from the measurement start instead of UTC")
    p.add_argument("--format", choices=("text", "candump"), default="text",
                   help="candump: the log format of Linux can-utils (LIN frames are left out)")
