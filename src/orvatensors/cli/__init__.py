"""The orvatensors command line: the commands (commands), their checkpoint
sections (checkpoint_commands), shared output (output), reports, progress,
samples and signature verdicts. On everything below it."""
from orvatensors.cli.commands import main

__all__ = ["main"]
