"""busrover export: the selected messages in another file format, chosen by
the output's suffix: the message tables (.csv, .parquet) or python-can's
log formats."""
import pathlib
import sys

from .._kinds import CLI_NAMES, TABLES, MessageTypes
from .._timeline import with_start
from .filters import Selection
from .options import CommandError, need, writing
from .passwords import open_file
from .progress import Progress

PYTHON_CAN_SUFFIXES = (".asc", ".blf", ".trc", ".log")
EXPORT_SUFFIXES = (".csv", ".parquet") + PYTHON_CAN_SUFFIXES


def export_tables(args, mdf, out):
    """One table per chosen kind: OUT's stem + "_can", "_error", "_lin"."""
    selection = Selection(mdf, args)
    start_us = None
    if selection.timed:
        start_ns, _ = with_start(mdf)
        start_us = None if start_ns is None else start_ns // 1000
    written = []
    for kind, table in TABLES.items():
        if kind not in selection.kinds:
            continue
        if not hasattr(mdf, table.method):
            raise CommandError("tables need numpy and pandas, and a busrover built with its table methods")
        label = CLI_NAMES[kind]
        target = out.with_name(f"{out.stem}_{label}{out.suffix}")
        if out.suffix == ".csv":
            frame = getattr(mdf, table.method)()
        else:
            # Parquet is written from the Arrow columns: the payloads as
            # binary, no Python object per row.
            need("pyarrow", "pyarrow")
            frame = getattr(mdf, table.method)(dtype_backend="pyarrow")
        frame = selection.table(frame, start_us)
        with writing(target):
            if out.suffix == ".csv":
                frame.to_csv(target)
            else:
                frame.to_parquet(target)
        written.append(target)
    return written


def export_python_can(args, mdf, out):
    can = need("can", "python-can")
    from ..can import to_can_message
    selection = Selection(mdf, args)
    # python-can's TRC writer numbers buses from the channel + 1 and writes
    # no remote, error or CAN FD frames (it warns once per frame): give it the
    # bus number less one and leave those frames out with one note.
    trc = out.suffix.lower() == ".trc"
    left_out = 0
    with writing(out):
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
            with writing(out):
                logger.on_message_received(message)
    finally:
        with writing(out):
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
        raise CommandError(f"{out}: unknown output type {suffix or '(none)'}; "
                           f"choose one of {' '.join(EXPORT_SUFFIXES)}")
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


def add_to(commands, common, filters):
    p = commands.add(cmd_export, "export", "write the messages to another format, by OUT's suffix", [common, filters],
                     "busrover export data/sample.mf4 -o sample.asc")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help=".csv or .parquet (one table per kind: OUT_can, OUT_error, OUT_lin), "
                        "or .asc .blf .trc .log (python-can; LIN frames are left out)")
