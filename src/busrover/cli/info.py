"""busrover info: what a file holds, for people or (--json) for scripts."""
import json
import math
import os
import sys

from .._kinds import CLI_NAMES, bus_of
from .._timeline import format_utc, us_of, with_start
from .passwords import open_file
from .progress import Progress

# What a container layer is, for people.
LAYER_KINDS = {"compressed": "compressed (LZSS)", "encrypted": "encrypted (AES-256-GCM)"}
# The standard bits of an unfinalized file's flags: what its logger left to update.
UNFINALIZED_FLAGS = ("cycle counters", "SR cycle counters", "last DT length", "last RD length", "last DL block",
                     "VLSD byte counts", "VLSD offsets")


def layer_info(layer):
    out = {"kind": LAYER_KINDS.get(layer["kind"], layer["kind"])}
    if layer["kind"] == "encrypted":
        # The form the password options name it by.
        out["key_id"] = f"{layer['key_id']:08X}"
    out["size"] = layer["size"]
    return out


def flag_names(flags):
    names = [name for bit, name in enumerate(UNFINALIZED_FLAGS) if flags & (1 << bit)]
    rest = flags & ~((1 << len(UNFINALIZED_FLAGS)) - 1)
    return names + ([f"0x{rest:04X}"] if rest else [])


def collect_info(args, mdf):
    info = {"file": str(args.file), "size": os.path.getsize(args.file)}
    layout = mdf._layout()
    layers = [layer_info(layer) for layer in layout["layers"]]
    if layers:
        info["container"] = layers[0]
    info["layers"] = layers
    info["format"] = layout["version"]
    info["version_number"] = layout["version_number"]
    info["finalized"] = layout["finalized"]
    info["unfinalized_flags"] = layout["unfinalized_flags"]
    info["custom_unfinalized_flags"] = layout["custom_unfinalized_flags"]
    info["records_from"] = layout["records_from"]
    info["data_groups"] = layout["data_groups"]
    per_kind = {}
    per_bus = {}
    first = last = None
    count = 0
    start, messages = with_start(mdf, layout["start_ns"])
    for msg in Progress("reading", args.quiet).wrap(messages):
        t = msg.timestamp
        # min and max: a data group whose records go back in time passes its
        # disorder on to the merged order.
        if math.isfinite(t):
            if first is None or t < first:
                first = t
            if last is None or t > last:
                last = t
        count += 1
        kind = msg.kind
        per_kind[kind] = per_kind.get(kind, 0) + 1
        key = (msg.channel, bus_of(kind).lower())
        per_bus[key] = per_bus.get(key, 0) + 1
    info["messages"] = count
    info["per_kind"] = {name: per_kind[kind] for kind, name in CLI_NAMES.items() if kind in per_kind}
    info["per_bus"] = [{"bus": bus, "channel": channel, "messages": per_bus[(channel, bus)]}
                       for bus, channel in sorted((bus, channel) for channel, bus in per_bus)]
    if first is not None:
        info["start"] = format_utc(start // 1000)
        info["first"] = format_utc(us_of(start, first))
        info["last"] = format_utc(us_of(start, last))
        info["duration_s"] = round(last - first, 6)
    if hasattr(mdf, "get_metadata"):
        info["metadata"] = mdf.get_metadata()
    return info


def print_info(info):
    print(f"file        {info['file']} ({info['size']:,} bytes)")
    # Outermost first: each line is what the one before it held.
    for layer in info["layers"]:
        extra = f", key id {layer['key_id']}" if "key_id" in layer else ""
        print(f"container   {layer['kind']}{extra}, {layer['size']:,} bytes decoded")
    state = "finalized" if info["finalized"] else "not finalized"
    pending = flag_names(info["unfinalized_flags"])
    if info["custom_unfinalized_flags"]:
        pending.append(f"custom 0x{info['custom_unfinalized_flags']:04X}")
    if pending:
        state += f" (to update: {', '.join(pending)})"
    print(f"format      MDF {info['format']}, {state}")
    counted = info["records_from"] == "data"
    for number, group in enumerate(info["data_groups"]):
        kind = "sorted" if group["record_id_size"] == 0 else f"unsorted, {group['record_id_size']}-byte record ids"
        print(f"data group {number} ({kind})")
        for cg in group["channel_groups"]:
            rid = f"record id {cg['record_id']}, " if group["record_id_size"] else ""
            # The cycle counters of a file still being written are not to be
            # trusted: those records were counted in the data.
            records = f"{cg['records']:,} records" + (" in the data" if counted else "")
            print(f"  {cg['kind']:<22} {rid}{records}")
    if "start" in info:
        print(f"start       {info['start']}")
        print(f"messages    {info['messages']:,} from {info['first']} to {info['last']} ({info['duration_s']:.3f} s)")
    else:
        print("messages    none")
    for kind, n in info["per_kind"].items():
        print(f"  {kind:<8}  {n:>10,}")
    for bus in info["per_bus"]:
        print(f"  {bus['bus'].upper()} {bus['channel']:<4}  {bus['messages']:>10,}")
    if info.get("metadata"):
        print("metadata")
        for path, value in info["metadata"].items():
            # Each entry describes one property; its value is what people read.
            if isinstance(value, dict) and "value_raw" in value:
                value = value["value_raw"]
            print(f"  {path} = {value}")


def cmd_info(args):
    info = collect_info(args, open_file(args))
    if args.json:
        json.dump(info, sys.stdout, indent=2, default=str)
        sys.stdout.write("\n")
    else:
        print_info(info)


def add_to(commands, common, filters):
    p = commands.add(cmd_info, "info",
                     "what the file holds: format, layers, start, messages per kind and bus, metadata",
                     [common], "busrover info data/sample.mf4 --json")
    p.add_argument("--json", action="store_true", help="one JSON object, for scripts")
