"""Device names, the GPU runtime, and tensors held in device memory."""
from __future__ import annotations

import re
import threading
import weakref
from typing import Any

from orvatensors import cpp
from orvatensors.formats import dtypes

_runtime_lock = threading.Lock()
_runtime: list[str] = []  # filled once: the runtime's name, or "" for none


def parse_device(device: Any) -> int:
    """-1 for "cpu", N for "cuda", "cuda:N" (also a torch.device)."""
    text = str(device)
    if text == "cpu":
        return -1
    match = re.fullmatch(r"cuda(?::(\d+))?", text)
    if not match:
        raise ValueError(f"unknown device {text!r}: use 'cpu', 'cuda' or 'cuda:N'")
    return int(match.group(1) or 0)


def gpu_runtime() -> str:
    """Loads the GPU runtime and storage driver once per process and names
    the runtime found: "CUDA", "HIP", or "" for none."""
    if _runtime:  # the lock only once: an interrupt that lands as `with` takes it leaves it held
        return _runtime[0]
    with _runtime_lock:
        if not _runtime:
            cpp.load_library_functions()
            _runtime.append("CUDA" if cpp.is_cuda_found() else "HIP" if cpp.is_hip_found() else "")
        return _runtime[0]


def require_gpu(device_index: int) -> str:
    runtime = gpu_runtime()
    if not runtime:
        raise RuntimeError(f"cannot load onto cuda:{device_index}: no GPU runtime was found "
                           "(neither libcudart.so nor libamdhip64.so loads on this machine)")
    if device_index != 0:
        # gpu_malloc allocates on the runtime's current device, which is 0 here.
        raise ValueError(f"cannot load onto cuda:{device_index}: device memory comes from the current device; "
                         f"make that GPU device 0 (CUDA_VISIBLE_DEVICES={device_index}) and load onto cuda:0")
    return runtime


class DeviceArray:
    """Tensor bytes in device memory from gpu_malloc, freed with gpu_free when
    the object goes. Exposes __cuda_array_interface__ (version 3), so CUDA
    builds of torch, CuPy and Numba take it without a copy."""

    def __init__(self, dtype: str, shape: list[int], device: int):
        self.dtype = dtype
        self.shape = dtypes.array_shape(dtype, shape)
        self.device = device
        self.nbytes = dtypes.logical_nbytes(dtype, shape)
        self.address = cpp.gpu_malloc(self.nbytes) if self.nbytes else 0
        if self.nbytes and not self.address:
            raise MemoryError(f"cannot allocate {self.nbytes} bytes of device memory on cuda:{device}")
        if self.address:
            weakref.finalize(self, cpp.gpu_free, self.address)

    @property
    def __cuda_array_interface__(self) -> dict[str, Any]:
        np_dtype = dtypes.numpy_dtype(self.dtype)
        typestr = np_dtype.str if np_dtype.kind in "biuf" else f"|V{np_dtype.itemsize}"
        return {"shape": self.shape, "typestr": typestr, "data": (self.address, False), "version": 3,
                "strides": None}

    def __repr__(self) -> str:
        return f"DeviceArray(dtype={self.dtype}, shape={list(self.shape)}, device='cuda:{self.device}')"

    def to_torch(self) -> Any:
        """A torch tensor over the same device memory (needs a CUDA build of torch;
        the tensor keeps this object, and so the memory, alive)."""
        import torch

        flat = torch.as_tensor(_ByteView(self), device=f"cuda:{self.device}")
        return flat.view(dtypes.torch_dtype(self.dtype)).reshape(self.shape)


class _ByteView:
    """The bytes of a DeviceArray as a flat uint8 array; keeps it alive."""

    def __init__(self, owner: DeviceArray):
        self.owner = owner
        self.__cuda_array_interface__ = {"shape": (owner.nbytes,), "typestr": "|u1",
                                         "data": (owner.address, False), "version": 3, "strides": None}
