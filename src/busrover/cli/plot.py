"""busrover plot: messages per second per bus channel and kind over time;
with --db and --signal, signal values over time, one axis per unit."""
import datetime
import os
import sys

from .._kinds import CLI_NAMES, bus_of
from .decode import database_options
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


def finish(fig, plt, args):
    """Lays the figure out and writes it to --output."""
    fig.autofmt_xdate()
    fig.tight_layout()
    with writing(args.output):
        fig.savefig(args.output)
    plt.close(fig)
    if not args.quiet:
        print(f"wrote {args.output}", file=sys.stderr)


def signal_series(args, mdf):
    """{unit: [(label, table column)]} of the --signal names, in the order given."""
    from .decode import compiled_database, decoded_tables

    names = [n.strip() for group in args.signal for n in group.split(",") if n.strip()]
    database = compiled_database(args)
    carriers = {}
    for m in database.messages:
        for s in m.signals:
            if s.name in names:
                carriers.setdefault(s.name, []).append(m.name)
    unknown = [n for n in names if n not in carriers]
    if unknown:
        raise CommandError("the databases have no signal " + ", ".join(unknown))
    tables = decoded_tables(args, mdf, database)
    by_unit = {}
    for name in names:
        for message in carriers[name]:
            frame = tables.get(message)
            if frame is None or not len(frame):
                continue
            unit = frame.attrs["units"].get(name, "")
            label = name if len(carriers[name]) == 1 else f"{message}.{name}"
            column = frame[name]
            if hasattr(column, "cat"):
                column = column.cat.codes.where(column.notna())  # a value table's names, as their order
            by_unit.setdefault(unit, []).append((label, column.astype("float64")))
    if not by_unit:
        raise CommandError("no values of " + ", ".join(names) + " to plot")
    return by_unit


def plot_signals(args, plt, mdates):
    mdf = open_file(args)
    by_unit = signal_series(args, mdf)
    fig, axes = plt.subplots(len(by_unit), 1, sharex=True, squeeze=False, figsize=(10, 2.5 + 2 * len(by_unit)))
    for ax, (unit, series) in zip(axes[:, 0], by_unit.items()):
        for label, column in series:
            ax.plot(column.index.tz_convert(None), column.to_numpy(), label=label, linewidth=0.8)
        ax.set_ylabel(unit or "(no unit)")
        ax.legend(loc="best", fontsize="small")
        ax.grid(True, alpha=0.3)
    axes[0, 0].set_title(os.path.basename(str(args.file)))
    axes[-1, 0].set_xlabel("time (UTC)")
    axes[-1, 0].xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S"))
    finish(fig, plt, args)


def cmd_plot(args):
    need("matplotlib", "matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    if bool(args.db) != bool(args.signal):
        raise CommandError("--db and --signal go together")
    if args.db:
        plot_signals(args, plt, mdates)
        return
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
    finish(fig, plt, args)


def add_to(commands, common, filters):
    p = commands.add(cmd_plot, "plot", "messages per second per bus channel and kind over time", [common, filters],
                     "busrover plot data/sample.mf4 -o load.png")
    p.add_argument("-o", "--output", required=True, metavar="OUT.png", help="picture to write (png, svg, pdf)")
    database_options(p, required=False)
    p.add_argument("--signal", action="append", metavar="NAMES",
                   help="with --db: signals to plot over time (comma-separated or repeated), one axis per unit")
