"""busrover decode: physical signals of a log, decoded with CAN and LIN
databases, one table per message (.parquet or .csv); and the signal
selection that `plot --db` shares."""
import argparse
import pathlib
import sys

from .._kinds import MessageTypes
from .._timeline import with_start
from .filters import Selection, in_ranges
from .options import CommandError, need, writing
from .passwords import open_file

TABLE_SUFFIXES = (".parquet", ".csv")


def parse_database(text):
    """"vehicle.dbc" (every bus) or "2=chassis.dbc" (bus channel 2)."""
    channel, sep, path = text.partition("=")
    if sep and channel.strip().isdigit():
        number = int(channel)
        if number > 255:
            raise argparse.ArgumentTypeError(f"bus channel {number} is beyond 255")
        return number, path
    return None, text


def database_options(parser, required):
    parser.add_argument("--db", type=parse_database, action="append", required=required, metavar="[N=]FILE",
                        help="database (DBC, ARXML, KCD, SYM, LDF) for every bus, or N=FILE for bus channel N; "
                             "repeatable")


def compiled_database(args):
    """The --db files as one compiled database; a file that does not read
    names itself."""
    from .._signals import Database, compile_database

    messages = []
    for channel, path in args.db:
        if not pathlib.Path(path).is_file():
            raise CommandError("no such database file", path)
        try:
            one = compile_database(path if channel is None else {channel: path})
        except ImportError as e:
            raise CommandError(str(e), path) from None
        except ValueError as e:
            raise CommandError(str(e).removeprefix(f"{path}: "), path) from None
        messages.extend(one.messages)
    return Database(messages)


def decoded_tables(args, mdf, database):
    """{message: table} of the messages the filters choose, rows filtered
    by bus channel, time and --limit as dump filters messages."""
    selection = Selection(mdf, args)
    kinds = {1: MessageTypes.CAN_DataFrame, 4: MessageTypes.LIN_Frame}
    wanted = [m.name for m in database.messages
              if kinds[m.kind] in selection.kinds and (not selection.ids or in_ranges(m.identifier, selection.ids))]
    if not wanted:
        return {}
    channels = None
    if selection.channels:
        channels = [c for c in range(256) if in_ranges(c, selection.channels)]
    tables = mdf.get_signals(database, channels=channels, messages=sorted(set(wanted)))
    start_ns = with_start(mdf)[0] if selection.timed else None
    start_us = None if start_ns is None else start_ns // 1000
    selection.ids = []  # chose the messages; the tables have no identifier column
    return {name: selection.table(frame, start_us) for name, frame in tables.items()}


def targets(out, names):
    """Where each message's table goes: OUT_<message>.suffix beside OUT, or
    <message>.parquet in a directory OUT."""
    if out.is_dir() or out.suffix == "":
        return {name: out / f"{name}.parquet" for name in names}
    if out.suffix not in TABLE_SUFFIXES:
        raise CommandError("the output must end in .parquet or .csv, or be a directory", str(out))
    return {name: out.with_name(f"{out.stem}_{name}{out.suffix}") for name in names}


def cmd_decode(args):
    need("pandas", "pandas")
    out = pathlib.Path(args.output)
    database = compiled_database(args)
    mdf = open_file(args)
    tables = decoded_tables(args, mdf, database)
    if not tables:
        raise CommandError("no frames of the database's messages to decode")
    places = targets(out, tables)
    if any(p.suffix == ".parquet" for p in places.values()):
        need("pyarrow", "pyarrow")
    if out.suffix == "":
        with writing(out):
            out.mkdir(parents=True, exist_ok=True)
    for name, frame in tables.items():
        target = places[name]
        with writing(target):
            if target.suffix == ".csv":
                frame.to_csv(target)
            else:
                frame.to_parquet(target)
        if not args.quiet:
            print(f"wrote {target} ({len(frame):,} rows)", file=sys.stderr)


def add_to(commands, common, filters):
    p = commands.add(cmd_decode, "decode", "physical signals decoded with CAN and LIN databases, a table per message",
                     [common, filters],
                     "busrover decode log.mf4 --db vehicle.dbc --db 2=chassis.dbc -o signals.parquet")
    database_options(p, required=True)
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="OUT.parquet or OUT.csv (OUT_<message>.parquet per message), or a directory")
