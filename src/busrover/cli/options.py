"""What every subcommand shares: the failure it reports as one line, the
option parsers for the file and the filters, and the checks of their values."""
import argparse
import contextlib
import datetime
import importlib
import math
import os
import stat

from .._kinds import CLI_NAMES, MessageTypes

PROG = "busrover"
PASSWORDS_ENV = "BUSROVER_PASSWORDS"

KIND_NAMES = {name: kind for kind, name in CLI_NAMES.items()}


class CommandError(Exception):
    """A failure to report as one line on standard error, exit status 1.

    subject: what the line names in front of the cause; the input file when
    None (the output or the password file when the failure is theirs)."""

    def __init__(self, message, subject=None):
        super().__init__(message)
        self.subject = subject


@contextlib.contextmanager
def writing(path):
    """Inside: a failure to write names the output, not the input."""
    try:
        yield
    except OSError as e:
        raise CommandError(e.strerror or str(e), path) from e


def need(module, extra):
    """Imports an optional package or fails with a message naming it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise CommandError(f"this needs the Python package {extra!r}: pip install {extra}") from None


def check_regular(path):
    """Refuses a path that names something other than a regular file: a FIFO
    or a terminal would hold the command until someone writes to it. A path
    that cannot be looked at is left to the open, which says why."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return
    if not stat.S_ISREG(mode):
        raise CommandError("not a regular file", path)


# -- values of options ----------------------------------------------------------

def parse_time(text):
    """Seconds from the measurement start ("12.5") or an absolute ISO 8601
    time ("2024-03-14T09:27:00Z"); returns ("relative", s) or ("absolute", us)."""
    try:
        seconds = float(text)
    except ValueError:
        pass
    else:
        # A bound of NaN would select nothing and say nothing about it.
        if math.isnan(seconds):
            raise argparse.ArgumentTypeError(f"not a time: {text!r}")
        return "relative", seconds
    try:
        stamp = datetime.datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not seconds nor an ISO 8601 time: {text!r}") from None
    if stamp.tzinfo is None:
        stamp = stamp.replace(tzinfo=datetime.timezone.utc)
    delta = stamp - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return "absolute", (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds


def parse_kinds(text):
    kinds = MessageTypes(0)
    for name in text.split(","):
        name = name.strip().lower()
        if name not in KIND_NAMES:
            raise argparse.ArgumentTypeError(f"unknown kind {name!r} (choose from {', '.join(KIND_NAMES)})")
        kinds |= KIND_NAMES[name]
    return kinds


def parse_ranges(text):
    """"0x100", "0x100-0x1FF", "1,3-4" -> [(low, high), ...]; decimal, 0x hex."""
    ranges = []
    for part in text.split(","):
        part = part.strip()
        low, sep, high = part.partition("-")
        try:
            lo = int(low, 0)
            hi = int(high, 0) if sep else lo
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a value or range: {part!r}") from None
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


# -- the shared parsers -------------------------------------------------------------

def common_options():
    """The file, the passwords and the verbosity: every subcommand's."""
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("file", help="MDF4 file, plain or in compressed or encrypted containers")
    common.add_argument("--password-file", metavar="FILE",
                        help=f"lines default=PASSWORD or KEYID=PASSWORD (else ${PASSWORDS_ENV}, else a prompt)")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress or notes on standard error")
    common.add_argument("--debug", action="store_true", help="show the traceback of a failure")
    return common


def filter_options():
    """The message filters of dump, export and plot (see filters.Selection)."""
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
    return filters
