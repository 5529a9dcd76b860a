"""Absolute time for the messages of get_iterator, whose time stamps count
from the measurement start."""
import datetime
import functools
import itertools
import math


def with_start(mdf, start_ns=None):
    """(start_ns, messages): the measurement start in nanoseconds since the
    epoch (None for a file without messages) and an iterator over every
    message of the file in time order.

    The start is the one in the file's header block (start_ns when the
    caller has it already, else asked of the file), from which the time
    stamps count: absolute times are exact whatever groups the file holds."""
    messages = iter(mdf.get_iterator())
    first = next(messages, None)
    if first is None:
        return None, iter(())
    if start_ns is None:
        start_ns = mdf._layout(False)["start_ns"]
    return start_ns, itertools.chain((first,), messages)


def us_of(start_ns, seconds):
    """Microseconds since the epoch of a finite time stamp (seconds from the
    start): the time to the nearest nanosecond first, then the whole
    microsecond it falls in, as the tables and the Arrow columns have it.
    0.500937 s, stored as the double just below, is 500937 µs."""
    ns = seconds * 1e9
    if math.isinf(ns):
        # Far beyond any date (a damaged stamp such as 1e300 s): there the
        # nanosecond step means nothing, and the product no longer fits.
        return start_ns // 1000 + round(seconds * 1e6)
    return (start_ns + round(ns)) // 1000


def absolute_us(start_ns, msg):
    """Microseconds since the epoch (us_of); None for a NaN or infinite time stamp."""
    t = msg.timestamp
    return us_of(start_ns, t) if math.isfinite(t) else None


def format_utc(us):
    """ISO 8601 UTC text of microseconds since the epoch, to the microsecond;
    seconds since the epoch for a time outside the calendar's years 1 to 9999."""
    seconds, micro = divmod(int(us), 1_000_000)
    try:
        return _second_text(seconds) + f".{micro:06d}Z"
    except OverflowError:
        return f"{seconds}.{micro:06d}s"


@functools.lru_cache(maxsize=4)
def _second_text(seconds):
    # Messages come in time order, many to a second: the date and time of
    # the second is made once, not once a message.
    stamp = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return stamp.strftime("%Y-%m-%dT%H:%M:%S")
