"""Where loaded tensor bytes land: fresh NumPy arrays, torch tensors, or
device memory. Each destination allocates the logical bytes of one tensor,
hands out their address, and turns the filled bytes into the caller's type."""
from __future__ import annotations

from typing import Any

import numpy as np

from orvatensors import dtypes
from orvatensors.device import DeviceArray, require_gpu

FRAMEWORKS = ("numpy", "torch")


class HostDestination:
    """Fresh host memory for the tensors of one load: after reserve(), one
    block that the returned arrays share (a view each, released when the last
    of them is), else one allocation per tensor. One large block starts on
    huge pages and is faulted in far faster than hundreds of small ones."""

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
        self._block: Any = None
        self._used = 0

    def reserve(self, sizes: list[int]) -> None:
        """One block for tensors of these sizes, handed out by allocate()."""
        total = sum(-(-size // self.ALIGNMENT) * self.ALIGNMENT for size in sizes)
        if total:
            block = np.empty(total, dtype=np.uint8)
            self._block = self._torch.from_numpy(block) if self.framework == "torch" else block
            self._used = 0

    def allocate(self, dtype: str, shape: list[int]) -> tuple[Any, int]:
        nbytes = dtypes.logical_nbytes(dtype, shape)
        if self._block is not None and self._used + nbytes <= len(self._block):
            owner = self._block[self._used:self._used + nbytes]
            self._used += -(-nbytes // self.ALIGNMENT) * self.ALIGNMENT
            if self._used >= len(self._block):
                self._block = None  # all handed out: the arrays alone decide when it goes
            return owner, (owner.data_ptr() if self.framework == "torch" else owner.ctypes.data)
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
