"""A count of the messages done, for work that takes a while."""
import sys
import time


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
