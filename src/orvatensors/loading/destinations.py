"""Where loaded tensor bytes land: fresh NumPy arrays, torch tensors, or
device memory. Each destination allocates the logical bytes of one tensor,
hands out their address, and turns the filled bytes into the caller's type."""
from __future__ import annotations

import mmap
import os
import threading
import time
import weakref
from collections import deque
from typing import Any

import numpy as np

from orvatensors.formats import dtypes
from orvatensors.loading import memory
from orvatensors.loading.device import DeviceArray, require_gpu

FRAMEWORKS = ("numpy", "torch")
ALIASES = {"pt": "torch"}  # the name other tensor libraries use for torch
PAGE_BYTES = mmap.PAGESIZE
HUGE_PAGE_BYTES = 2 << 20
# Tensors of this size or more get blocks of their own; smaller ones share
# blocks that grow to about this size.
OWN_BLOCK_BYTES = 1 << 20


# Linux's advice that marks pages as cold; on a range that covers part of a
# huge page it splits that page first (mmap has no name for it).
MADV_COLD = 20
# Pages of released blocks go back this long after the release, all those
# released meanwhile together, on a thread of their own: when every tensor of
# a load goes at once (the common case) the mapping goes whole and nothing
# needs doing, and huge pages split only where a kept tensor still holds part
# of one.
GIVE_BACK_DELAY = 0.1
# Huge pages on trial whose average cost decides (memory.huge_trial_limit).
TRIAL_WINDOW = 8


class _Arena:
    """Fresh anonymous memory for the tensors of one load, starting on a huge
    page boundary, on huge pages or small ones as the memory strategy says
    (memory.py). Handed out in blocks (byte ranges, in order): once the last
    array over a block is gone its pages go back to the system, pages at its
    edges once the blocks sharing them are gone too, and the mapping with the
    last block."""

    trial_limit: float | None = None  # seconds a huge page may take to fault in while on trial
    trial_from = 0  # where the pages on trial start (an address)
    trial_costs: deque[float]  # seconds of the last huge pages on trial

    def __init__(self, nbytes: int, spans: list[tuple[int, int]]):
        _start_giver()
        machine, chosen = memory.decision()
        self.span = -(-nbytes // HUGE_PAGE_BYTES) * HUGE_PAGE_BYTES
        self.keep = chosen.keep_released and self.span <= memory.KEPT_BYTES
        # Raised by the thread that gives pages back while it does, so that
        # memory kept for the next load is never given back under it.
        self.giving = [False]
        kept = _take_kept(self.span) if self.keep else None
        if kept is not None:
            self.map, self.view, self.start, self.address, self.span = kept
        else:
            self.map = mmap.mmap(-1, self.span + HUGE_PAGE_BYTES, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
            self.view = memoryview(self.map)
            address = np.frombuffer(self.view[:1], dtype=np.uint8).ctypes.data
            self.start = -address % HUGE_PAGE_BYTES
            self.address = address + self.start
            huge = memory.huge_page_extent(machine, chosen, self.span, memory.free_huge_page_bytes()) or \
                memory.recycled_huge_extent(machine, chosen, self.span)
            self.trial_limit = memory.huge_trial_limit(machine, chosen, self.span - huge)
            if self.trial_limit is not None:  # the rest: huge pages advised one by one as they fault in
                self.trial_from = self.address + huge
                self.trial_costs = deque(maxlen=TRIAL_WINDOW)
                _put_on_trial(self)
            for advice, begin, end in (("MADV_HUGEPAGE", 0, huge), ("MADV_NOHUGEPAGE", huge, self.span)):
                if end > begin and hasattr(mmap, advice):
                    self.map.madvise(getattr(mmap, advice), self.start + begin, end - begin)
            if not self.keep:  # once the mapping goes, a load right after it may have it on huge pages
                weakref.finalize(self, memory.recycled.add, self.span)
        # Counters are lists that each release pops from: one call, so
        # releases on several threads, or inside one another, count right.
        self.live = [None] * len(spans)
        touching: dict[int, int] = {}  # page -> blocks it holds bytes of; only edge pages are shared
        for begin, end in spans:
            if end > begin:
                for page in {begin // PAGE_BYTES, (end - 1) // PAGE_BYTES}:
                    touching[page] = touching.get(page, 0) + 1
        self.shared = {page: [None] * count for page, count in touching.items() if count > 1}

    def release(self, begin: int, end: int) -> None:
        self.live.pop()
        for page in {begin // PAGE_BYTES, (end - 1) // PAGE_BYTES} if end > begin else ():
            counter = self.shared.get(page)
            if counter is not None:
                counter.pop()
        if self.live and end > begin:  # the last block: the mapping goes with the arena
            _released.append((weakref.ref(self), begin, end))
            _schedule_give_back()
        elif not self.live and self.keep and not _kept:
            _kept.append((self.map, self.view, self.start, self.address, self.span, self.giving))

    def fault_in_on_trial(self, begin: int, end: int) -> None:
        """Faults in the pages [begin, end) (addresses), a huge page at a time
        while the trial lasts: each whole huge page past trial_from is
        advised for huge pages just before it faults in, and timed. The trial
        ends once the last TRIAL_WINDOW of them (two at the least) took
        longer than the limit on average; the rest of the mapping keeps small
        pages, and so does whatever the trial never faults in (memory that
        decoders write). One slow page among cheap ones (one the host had
        taken) does not end it; a run does."""
        step = begin
        while step < end:
            limit = self.trial_limit  # once: another thread may end the trial meanwhile
            if limit is None:
                break
            stop = min(end, (step // HUGE_PAGE_BYTES + 1) * HUGE_PAGE_BYTES)
            if stop - step == HUGE_PAGE_BYTES and step >= self.trial_from:
                self.advise(mmap.MADV_HUGEPAGE, step - self.address, stop - self.address)
                started = time.perf_counter()
                _libc_madvise()(step, stop - step, memory.MADV_POPULATE_WRITE)
                costs = self.trial_costs
                costs.append(time.perf_counter() - started)
                if len(costs) >= 2 and sum(costs) > limit * len(costs):
                    self.end_trial()
            else:
                _libc_madvise()(step, stop - step, memory.MADV_POPULATE_WRITE)
            step = stop
        if end > step:
            _libc_madvise()(step, end - step, memory.MADV_POPULATE_WRITE)

    def end_trial(self) -> None:
        """The pages not faulted in yet keep small pages."""
        self.trial_limit = None

    def free_pages(self, begin: int, end: int) -> tuple[int, int]:
        """Gives back the pages of the released block [begin, end) that no
        live block holds bytes of; returns them as a byte range (empty when
        there are none)."""
        first, last = begin // PAGE_BYTES, (end - 1) // PAGE_BYTES
        low = first + 1 if self.shared.get(first) else first
        high = last if self.shared.get(last) else last + 1
        if high <= low:
            return 0, 0
        self.advise(mmap.MADV_DONTNEED, low * PAGE_BYTES, high * PAGE_BYTES)
        return low * PAGE_BYTES, high * PAGE_BYTES

    def advise(self, advice: int, begin: int, end: int) -> None:
        """Advice on [begin, end), given without the interpreter lock (splitting
        huge pages takes a while); advice this kernel does not know is
        ignored."""
        _libc_madvise()(self.address + begin, end - begin, advice)


def _take_kept(span: int) -> tuple[mmap.mmap, memoryview, int, int, int] | None:
    """The mapping of a released load kept for this one, when it is large
    enough, once no page of it is being given back (none is after that: all
    its blocks are released)."""
    try:
        kept = _kept.pop()
    except IndexError:
        return None
    # Its blocks are all released: a giver that raises the flag from now on
    # finds none live and leaves it; one that raised it before ends first.
    while kept[5][0]:
        time.sleep(0.0005)
    if kept[4] >= span:
        return kept[:5]
    return None  # too small: it goes, and this load maps its own


def fault_in(address: int, nbytes: int) -> None:
    """Faults in the whole pages of [address, address + nbytes) with one call
    (a kernel without MADV_POPULATE_WRITE leaves them to the writes), or a
    huge page at a time where they lie in a mapping whose huge pages are on
    trial (memory.huge_trial_limit)."""
    begin = -(-address // PAGE_BYTES) * PAGE_BYTES
    end = (address + nbytes) // PAGE_BYTES * PAGE_BYTES
    if end <= begin:
        return
    for held in list(_trials):  # a few at most; ended ones go as the next trial starts
        arena = held()
        if arena is not None and arena.trial_limit is not None and arena.address <= begin < arena.address + arena.span:
            arena.fault_in_on_trial(begin, end)
            return
    _libc_madvise()(begin, end - begin, memory.MADV_POPULATE_WRITE)


def _libc_madvise() -> Any:
    if not _madvise:
        import ctypes

        function = ctypes.CDLL(None, use_errno=True).madvise
        function.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
        function.restype = ctypes.c_int
        _madvise.append(function)
    return _madvise[0]


_madvise: list[Any] = []
_trials: list[weakref.ref[_Arena]] = []  # mappings whose huge pages are on trial
# Trials at once: loads in a row leave each its mapping, long faulted in;
# the oldest trial past these ends (small pages for what it has not faulted).
MOST_TRIALS = 4


def _put_on_trial(arena: _Arena) -> None:
    live = [held for held in list(_trials) if (other := held()) is not None and other.trial_limit is not None]
    for held in live[:max(0, len(live) - MOST_TRIALS + 1)]:
        ended = held()
        if ended is not None:
            ended.end_trial()
    _trials[:] = [*live[-(MOST_TRIALS - 1):], weakref.ref(arena)]


# At most one released load's mapping, faulted in: (map, view, start, address, span, its giving flag).
_kept: list[tuple[mmap.mmap, memoryview, int, int, int, list[bool]]] = []
_released: deque[tuple[weakref.ref[_Arena], int, int]] = deque()  # blocks whose pages are yet to go back
# Released by a release to wake the thread that gives pages back; a lock,
# since releasing one allocates nothing and so cannot run a release inside
# itself, whatever thread a release runs on.
_wakeup = threading.Lock()
_wakeup.acquire()
_giver: list[threading.Thread] = []  # the thread, once started in this process


def _start_giver() -> None:
    """Starts the thread that gives pages back, once per process; from where
    a load makes its mapping, never from a release (which may run inside
    the interpreter's own machinery, thread starts included)."""
    if not _giver:
        thread = threading.Thread(target=_give_back_forever, name="orvatensors-give-back", daemon=True)
        try:
            thread.start()
        except RuntimeError:  # no thread to be had: pages go back with their mapping
            return
        _giver.append(thread)


def _schedule_give_back() -> None:
    try:
        _wakeup.release()
    except RuntimeError:
        pass  # woken already, and not yet awake


def _give_back_forever() -> None:
    while True:
        _wakeup.acquire()
        time.sleep(GIVE_BACK_DELAY)
        try:
            _give_back()
        except Exception:  # pages that stay are given back with their mapping
            pass


def _after_fork() -> None:
    """A child process has none of its parent's threads: its next load starts
    one, which gives back what was released until then too."""
    _giver.clear()


os.register_at_fork(after_in_child=_after_fork)


def _give_back() -> None:
    """Gives back the pages of the blocks released until now, then splits the
    huge pages that a live block still holds part of: a huge page stays whole,
    every byte of it held, until it is split, and cold advice on it splits it
    (after all the releases, so that a page wholly given back is not split
    for nothing)."""
    cut: dict[tuple[int, int], _Arena] = {}
    while True:
        try:
            reference, begin, end = _released.popleft()
        except IndexError:
            break
        arena = reference()
        if arena is None:
            continue
        arena.giving[0] = True  # raised before `live` is looked at (see _take_kept)
        try:
            if not arena.live:  # all released: the mapping goes whole, or is kept for the next load
                continue
            for edge in set(arena.free_pages(begin, end)):
                if edge % HUGE_PAGE_BYTES:
                    cut[id(arena), edge - edge % HUGE_PAGE_BYTES] = arena
        finally:
            arena.giving[0] = False
    for (_, head), arena in cut.items():
        arena.giving[0] = True
        try:
            if arena.live:
                arena.advise(MADV_COLD, head, min(head + HUGE_PAGE_BYTES, arena.span))
        finally:
            arena.giving[0] = False


class _Block:
    """Bytes [begin, end) of an arena as a buffer; arrays over it keep it,
    and its pages, alive."""

    __slots__ = ("arena", "begin", "end", "__weakref__")

    def __init__(self, arena: _Arena, begin: int, end: int):
        self.arena, self.begin, self.end = arena, begin, end

    def __buffer__(self, flags: int) -> memoryview:
        return self.arena.view[self.arena.start + self.begin:self.arena.start + self.end]

    def __del__(self) -> None:
        try:
            self.arena.release(self.begin, self.end)
        except Exception:  # an interpreter that is shutting down
            pass


def framework_name(framework: str) -> str:
    """"numpy" or "torch" for a framework a caller names ("pt" is torch)."""
    name = ALIASES.get(framework, framework) if isinstance(framework, str) else framework
    if name not in FRAMEWORKS:
        raise ValueError(f"unknown framework {framework!r}: use 'numpy' or 'torch' (or 'pt')")
    return name


class HostDestination:
    """Fresh host memory for the tensors of one load. After reserve(), the
    tensors of a load of 2 MiB or more lie back to back in one mapping on
    huge pages, each of OWN_BLOCK_BYTES or more in a block of its own and
    runs of smaller ones sharing blocks of about that size: dropping a tensor
    gives its pages back, while a kept one holds only its block. Smaller
    loads share one allocation; without reserve() every tensor gets one of
    its own."""

    is_gpu = False
    device = -1
    ALIGNMENT = 64

    def __init__(self, framework: str):
        framework = framework_name(framework)
        self.framework = framework
        if framework == "torch":
            import torch

            self._torch = torch
        self._slots: deque[tuple[int, Any, int]] = deque()  # (bytes, block array, offset in it) per tensor

    def reserve(self, sizes: list[int], phases: list[int | None] | None = None) -> None:
        """Lays out memory for tensors of these sizes, handed out in this
        order by allocate(), each on ALIGNMENT bytes. A tensor given a phase
        (its file offset modulo PAGE_BYTES, which its caller keeps a
        multiple of its element size) starts that far past a page boundary
        instead, so that reads from storage land straight in it (O_DIRECT
        wants memory and file alike on blocks); it costs under a page."""
        offsets, total = [], 0
        for index, size in enumerate(sizes):
            phase = phases[index] if phases is not None else None
            if phase is None:
                total = -(-total // self.ALIGNMENT) * self.ALIGNMENT
            else:
                total += (phase - total) % PAGE_BYTES
            offsets.append(total)
            total += size
        total = -(-total // self.ALIGNMENT) * self.ALIGNMENT
        if not total:
            return
        if total < HUGE_PAGE_BYTES:
            whole = self._framework_array(np.empty(total, dtype=np.uint8))
            self._slots.extend((size, whole, offset) for size, offset in zip(sizes, offsets))
            return
        # Block boundaries: a tensor of OWN_BLOCK_BYTES or more has its own;
        # smaller ones join the run before them until it reaches that size.
        runs: list[list[int]] = []  # indices of the tensors of each block
        run_open = False
        for index, size in enumerate(sizes):
            small = size < OWN_BLOCK_BYTES
            if small and run_open and offsets[index] - offsets[runs[-1][0]] < OWN_BLOCK_BYTES:
                runs[-1].append(index)
            else:
                runs.append([index])
            run_open = small
        spans = [(offsets[run[0]], offsets[run[-1]] + sizes[run[-1]]) for run in runs]
        arena = _Arena(total, spans)
        for run, (begin, end) in zip(runs, spans):
            block = self._framework_array(np.frombuffer(_Block(arena, begin, end), dtype=np.uint8))
            self._slots.extend((sizes[index], block, offsets[index] - begin) for index in run)

    def _framework_array(self, array: np.ndarray) -> Any:
        return self._torch.from_numpy(array) if self.framework == "torch" else array

    def allocate(self, dtype: str, shape: list[int]) -> tuple[Any, int]:
        nbytes = dtypes.logical_nbytes(dtype, shape)
        if self._slots and self._slots[0][0] == nbytes:
            _, block, offset = self._slots.popleft()
            owner = block[offset:offset + nbytes]
            return owner, (owner.data_ptr() if self.framework == "torch" else owner.ctypes.data)
        self._slots.clear()  # asked for other sizes than reserved: each its own from here on
        if self.framework == "torch":
            owner = self._torch.empty(nbytes, dtype=self._torch.uint8)
            return owner, owner.data_ptr()
        owner = np.empty(nbytes, dtype=np.uint8)
        return owner, owner.ctypes.data

    def byte_view(self, owner: Any) -> np.ndarray:
        """The allocated bytes as a NumPy array over the same memory."""
        return owner.numpy() if self.framework == "torch" else owner

    def finish(self, owner: Any, dtype: str, shape: list[int]) -> Any:
        if self.framework == "torch":
            return owner.view(dtypes.torch_dtype(dtype)).reshape(dtypes.array_shape(dtype, shape))
        return owner.view(dtypes.numpy_dtype(dtype)).reshape(dtypes.array_shape(dtype, shape))


class DeviceDestination:
    """Device memory from gpu_malloc; DeviceArray objects for NumPy users,
    torch tensors over the same memory for torch users."""

    is_gpu = True

    def __init__(self, framework: str, device: int):
        framework = framework_name(framework)
        require_gpu(device)
        if framework == "torch":
            import torch

            if not torch.cuda.is_available():
                raise RuntimeError("device tensors as torch tensors need a CUDA build of torch "
                                   "(torch.cuda.is_available() is False); use framework='numpy' to get "
                                   "DeviceArray objects")
        self.framework = framework
        self.device = device

    def allocate(self, dtype: str, shape: list[int]) -> tuple[Any, int]:
        owner = DeviceArray(dtype, shape, self.device)
        return owner, owner.address

    def finish(self, owner: DeviceArray, dtype: str, shape: list[int]) -> Any:
        return owner.to_torch() if self.framework == "torch" else owner


def destination(framework: str, device: int) -> HostDestination | DeviceDestination:
    return HostDestination(framework) if device < 0 else DeviceDestination(framework, device)


def numpy_to_framework(array: np.ndarray, dtype: str, framework: str) -> Any:
    """A NumPy array of a container dtype as the framework's type."""
    if framework_name(framework) == "numpy":
        return array
    import torch

    array = array if array.flags.c_contiguous else array.copy(order="C")  # keeps 0-d arrays 0-d
    flat = torch.from_numpy(array.reshape(-1).view(np.uint8))
    return flat.view(dtypes.torch_dtype(dtype)).reshape(array.shape)
