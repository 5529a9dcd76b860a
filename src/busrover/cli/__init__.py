"""The ``busrover`` command: look into bus-logging files from the shell.

    busrover info log.mf4                       what the file holds
    busrover dump log.mf4 --kind can --id 0x100-0x1FF --limit 20
    busrover dump log.mf4 --format candump > log.log   (canplayer replays it)
    busrover export log.mf4 -o log.parquet      (.csv .parquet .asc .blf .trc .log)
    busrover plot log.mf4 -o load.png           messages per second per bus

Every subcommand takes the same file, password and output options; each
has a module here, and dump, export and plot share one filter (filters.py).
Passwords never go on the command line: ``--password-file FILE`` or the
environment variable BUSROVER_PASSWORDS hold lines ``default=...`` or
``KEYID=...`` (the container's key id as eight hex digits); without either,
an encrypted file asks for its password when standard input is a terminal.

Output for people goes to standard output, diagnostics to standard error.
A failure prints one line naming the file and the cause and exits with 1;
a usage error exits with 2.
"""
import argparse
import logging
import os
import sys

from .. import PasswordError
from . import dump, export, info, plot, save
from .options import PASSWORDS_ENV, PROG, CommandError, common_options, filter_options

# Each adds its subcommands to the parser, in the order --help lists them.
COMMANDS = (info, dump, export, plot, save)

EXAMPLES = """\
examples:
  busrover info data/sample.mf4
  busrover dump data/sample.mf4 --kind can --channel 2 --id 0x300-0x3FF --limit 10
  busrover dump data/sample.mf4 --format candump > sample.log
  busrover export data/sample.mf4 -o sample.blf
  busrover plot data/sample.mf4 -o load.png
  BUSROVER_PASSWORDS=default=busrover-sample busrover info data/sample_encrypted.mf4
"""


class Commands:
    """The subcommands of the parser; add() gives each its help and example."""

    def __init__(self, parser):
        self.sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def add(self, func, name, help, parents, example):
        p = self.sub.add_parser(name, parents=parents, help=help, description=help,
                                epilog=f"example:\n  {example}", formatter_class=argparse.RawDescriptionHelpFormatter)
        p.set_defaults(func=func)
        return p


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description="Look into CAN, CAN FD and LIN bus logs in MDF4 files.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = Commands(parser)
    common, filters = common_options(), filter_options()
    for module in COMMANDS:
        module.add_to(commands, common, filters)
    return parser


def describe(error, args):
    """The cause of a failure in a few words."""
    if isinstance(error, CommandError):
        return str(error)
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, MemoryError):
        return "out of memory"
    text = str(error) or type(error).__name__
    if isinstance(error, PasswordError):
        if getattr(args, "had_passwords", False):
            text += " (wrong password?)"
        else:
            text += f" (give --password-file or ${PASSWORDS_ENV})"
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
        message = describe(error, args)
        cause = notes.first_error()
        if cause and cause not in message:
            message += f" ({cause})"
        # A failure of the output or of the password file names that file.
        subject = getattr(error, "subject", None) or args.file
        print(f"{PROG}: {subject}: {message}", file=sys.stderr)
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
