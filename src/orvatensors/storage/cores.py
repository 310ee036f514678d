"""How many cores this process may run on."""
from __future__ import annotations

import os


def process_cores() -> int:
    """The cores of this process's affinity set (2 under `taskset -c 0,1`),
    not the machine's count."""
    return os.process_cpu_count() or 1
