"""Absolute time for the messages of get_iterator, whose time stamps count
from the measurement start."""
import datetime
import functools
import itertools
import math


def with_start(mdf, start_ns=None):
    """(start, messages): the measurement start in whole microseconds since
    the epoch (None for a file without messages) and an iterator over every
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
    return round(start_ns / 1000), itertools.chain((first,), messages)


def absolute_us(start, msg):
    """Microseconds since the epoch; None for a NaN or infinite time stamp."""
    t = msg.timestamp
    return start + round(t * 1e6) if math.isfinite(t) else None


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
