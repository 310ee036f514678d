"""How the host memory of loads is had, chosen once per process from what the
machine shows, or set by ORVATENSORS_MEMORY.

Most of what a load from the page cache costs is faulting in its fresh
destination, and what a fault costs depends on the machine's state more than
on its kind: on a virtual machine whose host takes freed memory back, a huge
page of memory left idle costs the host milliseconds to hand out again
(where pages just freed cost a tenth of that), and where the kernel compacts
memory to make huge pages (THP defrag "always" or "madvise") a fault can
stall as long. Pages of 4 KiB come from what is free in small pieces, which
neither touches, but cost a fault each. So a cheap probe decides: two fresh
huge pages and 2 MiB of small pages faulted in on one thread, timed, with
the compactions the kernel counted meanwhile and the free memory in huge
pieces (/proc/buddyinfo). Where the host takes free huge pages back, small
pages are chosen, and loads that fault their pieces in ahead put huge pages
on trial, one at a time, for as long as each faults in cheaply
(huge_trial_limit).

ORVATENSORS_MEMORY overrides the choice: "auto" (the default), "huge" or
"small" (those pages, the rest as chosen for them), or a comma-separated
list of settings: pages=huge|small, threads=N (the threads that read and
fault a load that names none), ahead=on|off (each reader thread faults its
piece in with one call before reading into it) and keep=on|off (the memory
of a released load of up to 256 MiB is kept for the next one)."""

from __future__ import annotations

import mmap
import os
import threading
import time
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

from orvatensors.storage.cores import process_cores

VARIABLE = "ORVATENSORS_MEMORY"
THP_DIRECTORY = "/sys/kernel/mm/transparent_hugepage"
HUGE_PAGE_BYTES = 2 << 20
# Faulting in 4 KiB pages scales with threads up to about this many.
MOST_THREADS = 16
# With huge pages a load is bound by the copies, which gain little past this.
MOST_HUGE_PAGE_THREADS = 8
# Huge pages stay the better choice up to this many times the probe's cost of small ones: a load
# spreads its few huge faults over its threads well, its many small ones (which contend for the
# allocator's locks) hardly past two. Measured by bench/ load: on 15 cores a load on huge pages
# faulting 2.5 ms each (twice the small ones' cost) still beat one on small pages, one at 3.4 ms
# did not; on 2 cores there is little to spread.
HUGE_FAULT_WORTH = 3.0
HUGE_FAULT_WORTH_ON_FEW_CORES = 1.5
FEW_CORES = 3
# Free memory in huge pages below which a load would compact for most of its own.
FREE_HUGE_AT_LEAST = 256 << 20
# Seconds per 2 MiB beyond which fresh memory is worth keeping (under 1 GiB/s on one thread).
COSTLY_FAULT = 2e-3
KEPT_BYTES = 256 << 20
MADV_POPULATE_WRITE = 23  # Linux 5.14; older kernels refuse it and faults happen in the reads


@dataclass(frozen=True)
class Machine:
    """What the choice is made from. thp_enabled and thp_defrag are the
    selected words of the kernel's settings (None where there are none);
    huge_fault and small_fault are the probe's seconds per 2 MiB faulted in
    on one thread (None when it was not run), compact_stalls the
    compactions that stalled a fault meanwhile, anywhere; free_huge_bytes
    the free memory in pieces of a huge page or more (None where unknown);
    host_takes_free_huge_pages whether a virtual machine's host is given back
    the free memory of huge pieces (free page reporting of a memory balloon)."""

    thp_enabled: str | None
    thp_defrag: str | None
    cores: int
    huge_fault: float | None = None
    small_fault: float | None = None
    compact_stalls: int = 0
    free_huge_bytes: int | None = None
    host_takes_free_huge_pages: bool = False


@dataclass(frozen=True)
class Strategy:
    huge_pages: bool  # MADV_HUGEPAGE on destinations, else MADV_NOHUGEPAGE
    threads: int  # reader threads of a load by default
    fault_ahead: bool  # reader threads fault each piece in before reading into it
    keep_released: bool  # released destinations are kept for the next load
    # Small pages were chosen because the host takes free huge pages back:
    # memory this process has just unmapped still goes on huge pages.
    recycled_huge: bool = False

    def describe(self) -> str:
        return (f"pages={'huge' if self.huge_pages else 'small'},threads={self.threads},"
                f"ahead={'on' if self.fault_ahead else 'off'},keep={'on' if self.keep_released else 'off'}")


def huge_pages_possible(machine: Machine) -> bool:
    """Whether advice can give a mapping huge pages at all."""
    return machine.thp_enabled in ("always", "madvise")


def needs_probe(machine: Machine) -> bool:
    return huge_pages_possible(machine)


def compacts(machine: Machine) -> bool:
    """Whether a fault on memory advised for huge pages compacts memory
    itself (stalling) when no free huge page is left."""
    return machine.thp_defrag in ("always", "madvise", "defer+madvise")


def choose(machine: Machine) -> Strategy:
    """The strategy for a machine. Huge pages where they fault in not much
    slower than small ones on this machine now (the probe, weighed by
    huge_fault_worth), no compaction stalled meanwhile, enough of them are
    free that a load will not compact for them, and the host does not take
    free huge pieces back; else small pages. Where it does, a fresh huge
    page comes from a piece the host took (the few just freed that the
    probe may meet are the exception): each costs the host milliseconds,
    slower per byte than small pages split from what is left."""
    huge = (huge_pages_possible(machine) and not machine.host_takes_free_huge_pages
            and machine.huge_fault is not None and machine.small_fault is not None
            and machine.compact_stalls == 0 and machine.huge_fault < machine.small_fault * huge_fault_worth(machine)
            and not (compacts(machine) and machine.free_huge_bytes is not None
                     and machine.free_huge_bytes < FREE_HUGE_AT_LEAST))
    chosen = on_pages(machine, huge)
    if not huge and machine.host_takes_free_huge_pages and huge_pages_possible(machine):
        chosen = replace(chosen, recycled_huge=True)
    return chosen


def huge_fault_worth(machine: Machine) -> float:
    return HUGE_FAULT_WORTH_ON_FEW_CORES if machine.cores <= FEW_CORES else HUGE_FAULT_WORTH


def huge_page_extent(machine: Machine, strategy: Strategy, nbytes: int, free_now: int | None) -> int:
    """How much of a fresh destination of nbytes to advise for huge pages,
    free_now being what free_huge_page_bytes() says: none with small pages;
    where faults would compact, no more than half of the huge pages free
    now (the rest of the destination on small pages, rather than a
    compaction for each huge page past them); else all."""
    if not strategy.huge_pages:
        return 0
    if not compacts(machine) or free_now is None:
        return nbytes
    return min(nbytes, free_now // 2 // HUGE_PAGE_BYTES * HUGE_PAGE_BYTES)


# Memory a process unmapped this recently is still the machine's where the
# host takes free huge pieces back (free page reporting hands it over two
# seconds or more after it is freed): huge pages of it fault in at a fraction
# of the cost of small ones (loads in a row on 2 cores: 100-170 ms on huge
# pages, 330 ms on small).
RECYCLED_SECONDS = 1.5


class Recycled:
    """Bytes of huge-page-sized memory this process unmapped within
    RECYCLED_SECONDS, which a load may take as huge pages where the strategy
    would otherwise choose small ones because the host takes free huge pages
    back. Each byte is taken once."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._freed: list[tuple[float, int]] = []

    def add(self, nbytes: int) -> None:
        with self._lock:
            self._freed.append((time.monotonic(), nbytes))

    def take(self, nbytes: int) -> int:
        """Up to nbytes of what is recent, in whole huge pages; gone once taken."""
        with self._lock:
            now = time.monotonic()
            self._freed = [(at, n) for at, n in self._freed if now - at <= RECYCLED_SECONDS]
            taken, left = 0, nbytes
            while left >= HUGE_PAGE_BYTES and self._freed:
                at, n = self._freed.pop()
                use = min(n, left) // HUGE_PAGE_BYTES * HUGE_PAGE_BYTES
                taken, left = taken + use, left - use
                if n - use >= HUGE_PAGE_BYTES:
                    self._freed.append((at, n - use))
                    break
            return taken


recycled = Recycled()


def recycled_huge_extent(machine: Machine, strategy: Strategy, nbytes: int) -> int:
    """How much of a fresh destination of nbytes that small pages were chosen
    for can take huge pages all the same: where they were chosen because the
    host takes free huge pieces back (not by ORVATENSORS_MEMORY), as much as
    this process has just unmapped; else none."""
    if strategy.huge_pages or not strategy.recycled_huge or not huge_pages_possible(machine):
        return 0
    return recycled.take(nbytes)


# The least of a destination worth putting on trial, and how much slower than
# the probe's small pages a huge page on trial may fault in (on few cores a
# load faults its pieces in ahead of reading them, one call each, so the
# cost of each huge page is seen as it comes).
TRIAL_BYTES = 64 << 20
TRIAL_WORTH = 1.5


def huge_trial_limit(machine: Machine, strategy: Strategy, nbytes: int) -> float | None:
    """Where small pages were chosen because the host takes free huge pages
    back and a load faults its pieces in ahead: the seconds a huge page may
    take to fault in, the nbytes of a destination left to small pages going
    on huge ones while each does (memory just freed by any process is still
    the machine's, and cheap); None where none go on trial."""
    if strategy.huge_pages or not strategy.recycled_huge or not strategy.fault_ahead or nbytes < TRIAL_BYTES \
            or not huge_pages_possible(machine):
        return None
    return (machine.small_fault or COSTLY_FAULT / 2) * TRIAL_WORTH


def on_pages(machine: Machine, huge: bool) -> Strategy:
    """The rest of the strategy for pages of one kind. With small pages every
    core faults (their cost is per page and spreads); with huge pages the
    faults are few and the copies gain little past 8 threads. The reads take
    the faults as they copy, except with small pages on FEW_CORES or fewer:
    faulting a piece in first by one call costs less per fault but more in
    all (the bytes are written twice), which pays only where the faults do
    not spread (on 2 cores of the benchmark machine it loaded 5-12% faster;
    on 15, 20% slower).
    Released destinations go back to the system, except where every
    kind of fresh page is slow to fault in (the next load then reuses one of
    up to KEPT_BYTES)."""
    cores = max(1, machine.cores)
    if huge:
        return Strategy(huge_pages=True, threads=max(2, min(cores, MOST_HUGE_PAGE_THREADS)), fault_ahead=False,
                        keep_released=False)
    costly = [fault for fault in (machine.huge_fault, machine.small_fault) if fault is not None]
    return Strategy(huge_pages=False, threads=max(2, min(cores, MOST_THREADS)), fault_ahead=cores <= FEW_CORES,
                    keep_released=bool(costly) and min(costly) > COSTLY_FAULT)


def decide(machine: Machine, override: str) -> Strategy:
    """The strategy for a machine as ORVATENSORS_MEMORY (`override`) changes
    it; ValueError naming the variable for anything it does not know."""
    text = override.strip().lower()
    if text in ("", "auto"):
        return choose(machine)
    settings: dict[str, str] = {}
    for item in text.split(","):
        item = item.strip()
        if item in ("huge", "small"):
            settings["pages"] = item
            continue
        key, equals, setting = item.partition("=")
        if not equals or key.strip() not in ("pages", "threads", "ahead", "keep"):
            raise ValueError(f"{VARIABLE}={override!r}: unknown setting {item!r}; use auto, huge, small, or "
                             "pages=huge|small, threads=N, ahead=on|off, keep=on|off separated by commas")
        settings[key.strip()] = setting.strip()
    pages = settings.pop("pages", None)
    if pages not in (None, "huge", "small"):
        raise ValueError(f"{VARIABLE}={override!r}: pages must be huge or small, not {pages!r}")
    chosen = choose(machine) if pages is None else on_pages(machine, pages == "huge")
    changes: dict[str, Any] = {}
    for key, setting in settings.items():
        if key == "threads":
            if not setting.isdigit() or int(setting) < 1:
                raise ValueError(f"{VARIABLE}={override!r}: threads must be a whole number of at least 1, "
                                 f"not {setting!r}")
            changes["threads"] = int(setting)
        else:
            if setting not in ("on", "off"):
                raise ValueError(f"{VARIABLE}={override!r}: {key} must be on or off, not {setting!r}")
            changes["fault_ahead" if key == "ahead" else "keep_released"] = setting == "on"
    return replace(chosen, **changes)


def _selected(name: str) -> str | None:
    """The word in brackets of a THP setting ("always [madvise] never")."""
    try:
        with open(os.path.join(THP_DIRECTORY, name)) as f:
            text = f.read()
    except OSError:
        return None
    start, end = text.find("["), text.find("]")
    return text[start + 1:end] if 0 <= start < end else None


def _vmstat(name: str) -> int:
    try:
        with open("/proc/vmstat") as f:
            for line in f:
                key, _, count = line.partition(" ")
                if key == name:
                    return int(count)
    except (OSError, ValueError):
        pass
    return 0


def free_huge_page_bytes() -> int | None:
    """Free memory in pieces of a huge page or more, over every zone
    (/proc/buddyinfo: free blocks of each order); None where unknown."""
    page = mmap.PAGESIZE
    order = (HUGE_PAGE_BYTES // page).bit_length() - 1
    total = 0
    try:
        with open("/proc/buddyinfo") as f:
            for line in f:
                counts = line.split(",", 1)[-1].split()[2:]  # after "zone NAME"
                total += sum(int(count) * (page << o) for o, count in enumerate(counts) if o >= order)
    except (OSError, ValueError):
        return None
    return total


VIRTIO_DEVICES = "/sys/bus/virtio/devices"
VIRTIO_BALLOON = 0x0005
BALLOON_FREE_PAGE_REPORTING = 5  # feature bit


def host_takes_free_huge_pages() -> bool:
    """Whether a memory balloon reports free memory to the host (which then
    takes it back): the balloon's negotiated features hold the bit of free
    page reporting, which hands over free pieces of a huge page or more."""
    try:
        devices = os.listdir(VIRTIO_DEVICES)
    except OSError:
        return False
    for device in devices:
        try:
            with open(os.path.join(VIRTIO_DEVICES, device, "device")) as f:
                if int(f.read().strip(), 16) != VIRTIO_BALLOON:
                    continue
            with open(os.path.join(VIRTIO_DEVICES, device, "features")) as f:
                features = f.read().strip()
        except (OSError, ValueError):
            continue
        if features[BALLOON_FREE_PAGE_REPORTING:BALLOON_FREE_PAGE_REPORTING + 1] == "1":
            return True
    return False


def _fault_seconds(nbytes: int, huge: bool) -> float | None:
    """Seconds to fault in a fresh mapping of nbytes on this thread, on huge
    pages or small ones (a byte written per page); None where the mapping
    cannot be had."""
    try:
        area = mmap.mmap(-1, nbytes + HUGE_PAGE_BYTES, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    except OSError:
        return None
    try:
        start = -np.frombuffer(area, dtype=np.uint8, count=1).ctypes.data % HUGE_PAGE_BYTES
        advice = getattr(mmap, "MADV_HUGEPAGE" if huge else "MADV_NOHUGEPAGE", None)
        if advice is not None:
            area.madvise(advice, start, nbytes)
        step = HUGE_PAGE_BYTES if huge else mmap.PAGESIZE
        t0 = time.perf_counter()
        for offset in range(start, start + nbytes, step):
            area[offset] = 1
        return time.perf_counter() - t0
    finally:
        area.close()


def probe(machine: Machine) -> Machine:
    """The machine with the probe's figures: 4 MiB on huge pages and 2 MiB on
    small ones faulted in, per 2 MiB."""
    stalls = _vmstat("compact_stall")
    huge = _fault_seconds(2 * HUGE_PAGE_BYTES, True)
    small = _fault_seconds(HUGE_PAGE_BYTES, False)
    return replace(machine, huge_fault=None if huge is None else huge / 2, small_fault=small,
                   compact_stalls=_vmstat("compact_stall") - stalls)


def observe() -> Machine:
    """This machine now, probed where huge pages are possible."""
    machine = Machine(thp_enabled=_selected("enabled"), thp_defrag=_selected("defrag"), cores=process_cores(),
                      free_huge_bytes=free_huge_page_bytes(), host_takes_free_huge_pages=host_takes_free_huge_pages())
    return probe(machine) if needs_probe(machine) else machine


_decided: list[tuple[Machine, Strategy]] = []
_deciding = threading.Lock()


def decision() -> tuple[Machine, Strategy]:
    """The machine seen and the strategy chosen, once per process (the
    override is read then too)."""
    if _decided:
        return _decided[0]
    with _deciding:
        if not _decided:
            override = os.environ.get(VARIABLE, "")
            machine = observe()
            _decided.append((machine, decide(machine, override)))
    return _decided[0]


def strategy() -> Strategy:
    return decision()[1]


def _after_fork() -> None:
    """A child decides anew: its memory is not its parent's, and the lock may
    have been held by a thread it does not have."""
    global _deciding
    _decided.clear()
    _deciding = threading.Lock()


os.register_at_fork(after_in_child=_after_fork)
