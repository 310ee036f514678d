"""python -m orvatensors: the command line (see orvatensors.cli.commands)."""
import sys

from orvatensors.cli.commands import main

if __name__ == "__main__":
    sys.exit(main())
