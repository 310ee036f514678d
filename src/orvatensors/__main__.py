"""python -m orvatensors: the command line (see orvatensors.cli)."""
import sys

from orvatensors.cli import main

if __name__ == "__main__":
    sys.exit(main())
