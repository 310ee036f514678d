"""What every command prints and how: escaped lines, the one-line error,
the advice for files without checksums, and the timed load."""
from __future__ import annotations

import argparse
import sys
import time

from orvatensors.formats.escaping import printable

PROG = "orvatensors"
UNVERIFIED = ("decoded, unverified", "raw, unverified")


class UserError(Exception):
    """A failure to report on one line, without a traceback."""


def say(*lines: str) -> None:
    """Prints each line on standard output, escaped."""
    for line in lines:
        print(printable(line))


def error_line(message: object) -> None:
    print(f"{PROG}: error: {printable(message)}", file=sys.stderr)


def safetensors_note(source: str, target: str) -> str:
    """The advice for tensors that safetensors files leave unverified: the
    conversion that adds checksums, as a command to paste (the path quoted)."""
    import shlex

    return (f"note: safetensors files store no checksums; convert to ORVA to add them: "
            f"{PROG} convert {shlex.quote(source)} {target} --checksum crc32")


def timed_load(args: argparse.Namespace, total: int) -> tuple[object, float]:
    """Loads args.file as the load command asks, with a progress bar over
    total bytes; returns what it loaded and the seconds the load took."""
    from orvatensors.checkpoints.load_file import load_file
    from orvatensors.cli.progress import Progress

    if args.framework == "torch":
        import torch  # noqa: F401  (imported before the clock starts)
    with Progress("load", total) as bar:
        started = time.perf_counter()
        loaded = load_file(args.file, device=args.device, framework=args.framework, mmap=args.mmap,
                           threads=args.threads, progress=bar.advance)
        return loaded, time.perf_counter() - started
