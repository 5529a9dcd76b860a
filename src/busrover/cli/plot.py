"""busrover plot: messages per second per bus channel and kind over time."""
import datetime
import os
import sys

from .._kinds import CLI_NAMES, bus_of
from .filters import Selection
from .options import CommandError, need, writing
from .passwords import open_file
from .progress import Progress

PLOT_MAX_BINS = 20_000
PLOT_EARLIEST_S = 0
PLOT_LATEST_S = 253_402_300_799  # 9999-12-31T23:59:59Z


def messages_per_second(selection, quiet=True):
    """{(bus, channel, kind): {second since the epoch: messages}}."""
    counts = {}
    for msg in Progress("reading", quiet).wrap(selection):
        second = selection.absolute_us(msg) // 1_000_000
        per_second = counts.setdefault((bus_of(msg.kind), msg.channel, CLI_NAMES[msg.kind]), {})
        per_second[second] = per_second.get(second, 0) + 1
    return counts


def cmd_plot(args):
    need("matplotlib", "matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    mdf = open_file(args)
    selection = Selection(mdf, args)
    counts = messages_per_second(selection, args.quiet)
    if not counts:
        raise CommandError("no messages to plot")
    first = min(min(s) for s in counts.values())
    last = max(max(s) for s in counts.values())
    if first < PLOT_EARLIEST_S or last > PLOT_LATEST_S:
        raise CommandError("time stamps outside the years 1970 to 9999: nothing to plot against")
    selection.note_untimed(args)
    # A day has 86 400 seconds; a long or damaged log gets wider bins rather
    # than millions of points (the rate stays per second: count / width).
    width = max(1, -(-(last - first + 1) // PLOT_MAX_BINS))
    bins = range(0, (last - first) // width + 1)
    times = [datetime.datetime.fromtimestamp(first + b * width, tz=datetime.timezone.utc) for b in bins]
    fig, ax = plt.subplots(figsize=(10, 4.5))
    for (bus, channel, label), per_second in sorted(counts.items()):
        per_bin = {}
        for second, n in per_second.items():
            b = (second - first) // width
            per_bin[b] = per_bin.get(b, 0) + n
        # Zero where a bus was silent: the gaps are what the picture is for.
        ax.step(times, [per_bin.get(b, 0) / width for b in bins], where="post", label=f"{bus} {channel} {label}")
    ax.set_xlabel("time (UTC)")
    ax.set_ylabel("messages per second" if width == 1 else f"messages per second (mean over {width} s)")
    ax.set_title(os.path.basename(str(args.file)))
    ax.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S", tz=datetime.timezone.utc))
    ax.legend(loc="best", fontsize="small")
    ax.grid(True, alpha=0.3)
    fig.autofmt_xdate()
    fig.tight_layout()
    with writing(args.output):
        fig.savefig(args.output)
    plt.close(fig)
    if not args.quiet:
        print(f"wrote {args.output}", file=sys.stderr)


def add_to(commands, common, filters):
    p = commands.add(cmd_plot, "plot", "messages per second per bus channel and kind over time", [common, filters],
                     "busrover plot data/sample.mf4 -o load.png")
    p.add_argument("-o", "--output", required=True, metavar="OUT.png", help="picture to write (png, svg, pdf)")
