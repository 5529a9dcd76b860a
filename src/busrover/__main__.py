"""List the bus messages of an MDF4 file: python -m busrover FILE [--limit N]."""
import argparse
import sys

from . import MdfFile


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m busrover", description=__doc__)
    parser.add_argument("file", help="MDF4 file (plain, compressed or encrypted)")
    parser.add_argument("--limit", type=int, default=20, help="messages to print (default 20, 0 for all)")
    parser.add_argument("--password", action="append", default=[], metavar="KEY=PASSWORD",
                        help='password for encrypted containers; KEY is "default" or the 8-digit key id')
    args = parser.parse_args(argv)

    passwords = dict(p.split("=", 1) for p in args.password if "=" in p)
    mdf = MdfFile(args.file, passwords)
    total = 0
    for msg in mdf.get_iterator():
        if args.limit == 0 or total < args.limit:
            print(msg)
        total += 1
    print(f"{total} messages", file=sys.stderr)
    if total:
        print(f"first measurement: {mdf.get_first_measurement():.0f} ns since the epoch", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
