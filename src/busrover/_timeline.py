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

    start_ns is the start from a plain file's header block, where the
    caller could read it (see header_start_ns). Otherwise (a container):
    get_first_measurement gives
    start + the earliest first record of a data group, in nanoseconds as a
    float, and the earliest time stamp is the first message's. That is exact
    for bus-only files; a data group of other signals counts its first record
    as 0 there, which moves this start back by the first message's time
    stamp. A first message without a finite time stamp counts as 0 too."""
    messages = iter(mdf.get_iterator())
    first = next(messages, None)
    if first is None:
        return None, iter(())
    if start_ns is not None:
        start = round(start_ns / 1000)
    else:
        offset = first.timestamp if math.isfinite(first.timestamp) else 0.0
        start = round(mdf.get_first_measurement() / 1000.0 - offset * 1e6)
    return start, itertools.chain((first,), messages)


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
