"""Data type names of the containers and their NumPy and torch counterparts.

NumPy has no 16-bit brain float and no 8-bit floats of its own; they come from
ml_dtypes. "F4" (4-bit floats, two per byte) has no array type that keeps the
packing, so F4 tensors load as their packed bytes: a flat uint8 array of
ceil(n / 2) bytes, in file order, whatever the tensor's shape.
"""
from __future__ import annotations

from typing import Any

import ml_dtypes
import numpy as np

# ORVA name -> (NumPy dtype, bytes per element); F4 is packed, 0 marks it.
_NUMPY: dict[str, tuple[np.dtype, int]] = {
    "BOOL": (np.dtype(np.bool_), 1),
    "I8": (np.dtype(np.int8), 1),
    "U8": (np.dtype(np.uint8), 1),
    "F8_E5M2": (np.dtype(ml_dtypes.float8_e5m2), 1),
    "F8_E4M3": (np.dtype(ml_dtypes.float8_e4m3fn), 1),
    "F8_E8M0": (np.dtype(ml_dtypes.float8_e8m0fnu), 1),
    "I16": (np.dtype("<i2"), 2),
    "U16": (np.dtype("<u2"), 2),
    "F16": (np.dtype("<f2"), 2),
    "BF16": (np.dtype(ml_dtypes.bfloat16), 2),
    "I32": (np.dtype("<i4"), 4),
    "U32": (np.dtype("<u4"), 4),
    "F32": (np.dtype("<f4"), 4),
    "I64": (np.dtype("<i8"), 8),
    "U64": (np.dtype("<u8"), 8),
    "F64": (np.dtype("<f8"), 8),
    "F4": (np.dtype(np.uint8), 0),
}

_TORCH_NAMES = {
    "BOOL": "bool", "I8": "int8", "U8": "uint8", "F8_E5M2": "float8_e5m2", "F8_E4M3": "float8_e4m3fn",
    "F8_E8M0": "float8_e8m0fnu", "I16": "int16", "U16": "uint16", "F16": "float16", "BF16": "bfloat16",
    "I32": "int32", "U32": "uint32", "F32": "float32", "I64": "int64", "U64": "uint64", "F64": "float64",
    "F4": "uint8",
}

DTYPE_NAMES = tuple(_NUMPY)


def is_known(name: str) -> bool:
    return name in _NUMPY


def element_size(name: str) -> int:
    """Bytes per element; 0 for the packed F4."""
    return _NUMPY[name][1]


def logical_nbytes(name: str, shape: list[int]) -> int:
    count = 1
    for dim in shape:
        count *= dim
    size = element_size(name)
    return (count + 1) // 2 if size == 0 else count * size


def numpy_dtype(name: str) -> np.dtype:
    if name not in _NUMPY:
        raise ValueError(f"unknown tensor dtype {name!r}")
    return _NUMPY[name][0]


def array_shape(name: str, shape: list[int]) -> tuple[int, ...]:
    """The shape of the loaded array: the tensor's own, or the packed byte
    count for F4."""
    if element_size(name) == 0:
        return (logical_nbytes(name, shape),)
    return tuple(shape)


def torch_dtype(name: str) -> Any:
    import torch

    found = getattr(torch, _TORCH_NAMES[name], None) if name in _TORCH_NAMES else None
    if found is None:
        raise ValueError(f"tensor dtype {name} has no torch counterpart in torch {torch.__version__}")
    return found


def name_of_numpy(dtype: np.dtype) -> str:
    """The container name of an array's dtype."""
    dtype = np.dtype(dtype)
    for name, (known, size) in _NUMPY.items():
        if size and known == dtype.newbyteorder("<"):
            return name
    raise ValueError(f"arrays of dtype {dtype} cannot be stored (supported: {', '.join(DTYPE_NAMES[:-1])})")


def name_of_torch(dtype: Any) -> str:
    import torch

    for name, attribute in _TORCH_NAMES.items():
        if name != "F4" and getattr(torch, attribute, None) == dtype:
            return name
    raise ValueError(f"torch tensors of dtype {dtype} cannot be stored")
