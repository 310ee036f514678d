"""Where loaded tensor bytes land: fresh NumPy arrays, torch tensors, or
device memory. Each destination allocates the logical bytes of one tensor,
hands out their address, and turns the filled bytes into the caller's type."""
from __future__ import annotations

import mmap
from collections import deque
from typing import Any

import numpy as np

from orvatensors import dtypes
from orvatensors.device import DeviceArray, require_gpu

FRAMEWORKS = ("numpy", "torch")
PAGE_BYTES = mmap.PAGESIZE
HUGE_PAGE_BYTES = 2 << 20
# Tensors of this size or more get blocks of their own; smaller ones share
# blocks that grow to about this size.
OWN_BLOCK_BYTES = 1 << 20


class _Arena:
    """Fresh anonymous memory for the tensors of one load, starting on a huge
    page boundary and asking for huge pages: on a virtual machine each page
    costs the host a fault the first time it is touched, and one 2 MiB page
    costs about what one 4 KiB page does. Handed out in blocks; the pages of
    a block go back to the system once the last array over it is gone, and
    the mapping with the last block."""

    def __init__(self, nbytes: int, blocks: int):
        span = -(-nbytes // HUGE_PAGE_BYTES) * HUGE_PAGE_BYTES
        self.map = mmap.mmap(-1, span + HUGE_PAGE_BYTES, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        self.view = memoryview(self.map)
        address = np.frombuffer(self.view[:1], dtype=np.uint8).ctypes.data
        self.start = -address % HUGE_PAGE_BYTES
        if hasattr(mmap, "MADV_HUGEPAGE"):
            self.map.madvise(mmap.MADV_HUGEPAGE, self.start, span)
        self.live = [None] * blocks  # popped as blocks go (one call each: safe from any thread)

    def release(self, begin: int, end: int) -> None:
        self.live.pop()
        if not self.live:
            return  # the mapping goes with the arena
        # Only pages wholly inside the block: its neighbours may live on.
        low = -(-(self.start + begin) // PAGE_BYTES) * PAGE_BYTES
        high = (self.start + end) // PAGE_BYTES * PAGE_BYTES
        if high > low:
            self.map.madvise(mmap.MADV_DONTNEED, low, high - low)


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
        if framework not in FRAMEWORKS:
            raise ValueError(f"unknown framework {framework!r}: use 'numpy' or 'torch'")
        self.framework = framework
        if framework == "torch":
            import torch

            self._torch = torch
        self._slots: deque[tuple[int, Any, int]] = deque()  # (bytes, block array, offset in it) per tensor

    def reserve(self, sizes: list[int]) -> None:
        """Lays out memory for tensors of these sizes, handed out in this
        order by allocate()."""
        offsets, total = [], 0
        for size in sizes:
            offsets.append(total)
            total += -(-size // self.ALIGNMENT) * self.ALIGNMENT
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
        arena = _Arena(total, len(runs))
        for run in runs:
            begin, end = offsets[run[0]], offsets[run[-1]] + sizes[run[-1]]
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
        owner = self._framework_array(np.empty(nbytes, dtype=np.uint8))
        return owner, (owner.data_ptr() if self.framework == "torch" else owner.ctypes.data)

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
        if framework not in FRAMEWORKS:
            raise ValueError(f"unknown framework {framework!r}: use 'numpy' or 'torch'")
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
    if framework == "numpy":
        return array
    import torch

    array = array if array.flags.c_contiguous else array.copy(order="C")  # keeps 0-d arrays 0-d
    flat = torch.from_numpy(array.reshape(-1).view(np.uint8))
    return flat.view(dtypes.torch_dtype(dtype)).reshape(array.shape)
