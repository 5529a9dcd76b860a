"""python -m busrover: the busrover command (see busrover.cli)."""
import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
