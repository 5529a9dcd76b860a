"""busrover save, a plain copy of the file, and busrover show, a first look."""
import pathlib
import sys

from .. import MdfFile
from .dump import cmd_dump
from .info import collect_info, print_info
from .options import non_negative, writing
from .passwords import open_file


def cmd_save(args):
    out = pathlib.Path(args.output)
    mdf = open_file(args)
    with writing(out):
        mdf.save(out)
    if not args.quiet:
        print(f"wrote {out}", file=sys.stderr)


# -- show: the first look ----------------------------------------------------------

def cmd_show(args):
    """info, the first messages and the head of the CAN table, from one open."""
    mdf = open_file(args)
    print_info(collect_info(args, mdf))
    print(f"\nfirst {args.limit} messages")
    args.format, args.relative = "text", False
    cmd_dump(args, mdf)
    if hasattr(mdf, "get_data_frame_can"):
        import pandas
        print("\nget_data_frame_can(), first rows")
        with pandas.option_context("display.width", 200, "display.max_columns", 20):
            print(mdf.get_data_frame_can().head(args.rows))
    else:
        print("\n(no message tables: get_data_frame_can is not available in this build)")


def add_to(commands, common, filters):
    # Writing needs MdfFile.save; a busrover without it has no save command.
    if hasattr(MdfFile, "save"):
        p = commands.add(cmd_save, "save", "write a plain, sorted, finalized MDF4 file (no container)", [common],
                         "busrover save data/sample_encrypted.mf4 -o plain.mf4 --password-file pw.txt")
        p.add_argument("-o", "--output", required=True, metavar="OUT.mf4", help="file to write")

    p = commands.add(cmd_show, "show", "a first look: info, the first messages, the first rows of the CAN table",
                     [common], "busrover show data/sample.mf4 --limit 10")
    p.add_argument("--limit", type=non_negative, default=20, metavar="N", help="messages to list (default 20)")
    p.add_argument("--rows", type=non_negative, default=5, metavar="N", help="table rows to show (default 5)")
