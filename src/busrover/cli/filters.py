"""The filter options (--kind, --channel, --id, --start, --end, --limit),
applied alike to the messages of the iterator (dump, plot, the python-can
formats of export) and to the rows of the message tables (the table formats
of export): a row is kept exactly when its message would be."""
import math
import sys

from .._kinds import ALL_KINDS, MessageTypes
from .._timeline import absolute_us, with_start
from .options import PROG


def in_ranges(values, ranges):
    """Whether a value lies in one of the (low, high) ranges; for a numpy
    array, the answer for each of its values."""
    found = False
    for lo, hi in ranges:
        found = found | ((values >= lo) & (values <= hi))
    return found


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
        self.start_ns = None

    @property
    def timed(self):
        return self.start is not None or self.end is not None

    def window(self, start_us):
        """(low, high): the time bounds in seconds from start_us, the
        measurement start; None where a bound is not given."""
        def relative(bound):
            if bound is None:
                return None
            form, value = bound
            return value if form == "relative" else (value - start_us) / 1e6
        return relative(self.start), relative(self.end)

    def keeps(self, channel, ident, t, lo, hi):
        """Whether the channel, id and time (seconds from the start) pass the
        filters: numbers of one message, or numpy arrays of a table's rows."""
        keep = True
        if lo is not None:
            keep = keep & (t >= lo)
        if hi is not None:
            # Not a stop: a data group whose records go back in time passes
            # its disorder on to the merged order.
            keep = keep & (t <= hi)
        if self.channels:
            keep = keep & in_ranges(channel, self.channels)
        if self.ids:
            keep = keep & in_ranges(ident, self.ids)
        return keep

    def __iter__(self):
        listed = 0
        if self.limit == 0:
            return
        self.start_ns, messages = with_start(self.mdf)
        if self.start_ns is None:
            return
        lo, hi = self.window(self.start_ns // 1000)
        kinds = self.kinds
        # Without other filters than the kind, no call a message.
        keeps = self.keeps if lo is not None or hi is not None or self.channels or self.ids else None
        keep_untimed = self.keep_untimed and lo is None and hi is None
        for msg in messages:
            t = msg.timestamp
            if not math.isfinite(t) and not keep_untimed:
                if msg.kind in kinds:
                    self.untimed += 1
                continue
            if msg.kind not in kinds or (keeps is not None and not keeps(msg.channel, msg.id, t, lo, hi)):
                continue
            yield msg
            listed += 1
            if listed == self.limit:
                return

    def table(self, frame, start_us):
        """The rows of a message table that the filters keep, at most --limit.
        The table's index is the absolute time ("TimeStamp", UTC); the kind
        has chosen the table. start_us: the measurement start, needed only
        with --start or --end."""
        import numpy

        n = len(frame)
        # The error table has no ID column: an error frame's id is 0, as in dump.
        ids = frame["ID"].to_numpy() if "ID" in frame.columns else numpy.zeros(n, dtype="uint32")
        lo = hi = t = None
        if self.timed:
            index = frame.index.tz_convert(None) if frame.index.tz is not None else frame.index
            micros = index.to_numpy().astype("datetime64[us]").astype("int64")
            t = (micros - start_us) / 1e6
            lo, hi = self.window(start_us)
        keep = self.keeps(frame["BusChannel"].to_numpy(), ids, t, lo, hi)
        if keep is not True:
            frame = frame[keep]
        return frame if self.limit is None else frame.head(self.limit)

    def absolute_us(self, msg):
        return absolute_us(self.start_ns, msg)

    def note_untimed(self, args):
        if self.untimed and not args.quiet:
            print(f"{PROG}: {args.file}: note: {self.untimed:,} messages without a finite time stamp left out",
                  file=sys.stderr)
