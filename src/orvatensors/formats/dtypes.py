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


# The types dtype= casts between. The 8-bit floats and F4 are quantized
# weights whose values mean something only with their scales: left as stored,
# as integer and bool tensors are.
CAST_TYPES = ("F16", "BF16", "F32", "F64")
_CAST_NAMES = {"float16": "F16", "bfloat16": "BF16", "float32": "F32", "float64": "F64"}


def cast_target(dtype: Any) -> str | None:
    """The container name of a dtype= argument (None when None): a torch
    dtype, a NumPy dtype or scalar type (ml_dtypes.bfloat16 too), or a name
    such as "float32" or "F32", of float16, bfloat16, float32 or float64."""
    if dtype is None:
        return None
    name: str | None = None
    shown = repr(dtype)
    if isinstance(dtype, str):
        name = dtype if dtype in CAST_TYPES else _CAST_NAMES.get(dtype)
    elif type(dtype).__module__ == "torch" and type(dtype).__name__ == "dtype":
        shown = str(dtype)
        name = _CAST_NAMES.get(shown.removeprefix("torch."))
    elif isinstance(dtype, np.dtype) or (isinstance(dtype, type) and issubclass(dtype, np.generic)):
        known = np.dtype(dtype)
        shown = f"numpy dtype {known.str if known.byteorder == '>' else known.name}"
        name = next((n for n in CAST_TYPES if _NUMPY[n][0] == known), None)
    if name is None:
        raise ValueError(f"dtype= casts floating tensors to float16, bfloat16, float32 or float64 (a torch or "
                         f"NumPy dtype, or its name such as 'bfloat16' or 'BF16'), not {shown}")
    return name


def landing_dtype(name: str, cast: str | None) -> str:
    """The dtype a tensor of this type loads as under dtype=cast."""
    return cast if cast is not None and name in CAST_TYPES else name


# Elements cast at a time: the cast's temporaries stay small and in cache.
CAST_BLOCK_ELEMENTS = 1 << 18


def cast_into(source: np.ndarray, from_name: str, target: np.ndarray, to_name: str) -> None:
    """Writes the values of `source` (the bytes of from_name elements) into
    `target` (those of as many to_name elements), as torch's .to() does: exact
    where the target holds the value, else rounded to nearest even, overflow
    to infinity; F64 narrows through F32, as torch's does."""
    from_size, to_size = element_size(from_name), element_size(to_name)
    count = len(source) // from_size
    with np.errstate(over="ignore", invalid="ignore"):
        for first in range(0, count, CAST_BLOCK_ELEMENTS):
            last = min(count, first + CAST_BLOCK_ELEMENTS)
            _cast(source[first * from_size:last * from_size].view(_NUMPY[from_name][0]), from_name,
                  target[first * to_size:last * to_size], to_name)


def _cast(values: np.ndarray, from_name: str, target: np.ndarray, to_name: str) -> None:
    if from_name == "BF16" and to_name == "F32":  # BF16 is the upper half of an F32
        np.left_shift(values.view(np.uint16), 16, out=target.view(np.uint32), dtype=np.uint32)
        return
    if from_name == "BF16":
        values = np.left_shift(values.view(np.uint16), 16, dtype=np.uint32).view(np.float32)
    elif from_name == "F64" and to_name in ("F16", "BF16"):
        values = values.astype(np.float32)
    if to_name != "BF16":
        np.copyto(target.view(_NUMPY[to_name][0]), values, casting="unsafe")
        return
    bits = values.astype(np.float32, copy=False).view(np.uint32)
    rounded = np.right_shift(bits, 16) & 1
    rounded += 0x7FFF
    rounded += bits
    rounded >>= 16
    # A NaN keeps its sign and becomes quiet (rounding could carry it to infinity).
    nan = np.isnan(values)
    if nan.any():
        rounded[nan] = np.right_shift(bits[nan], 16) | 0x40
    np.copyto(target.view(np.uint16), rounded, casting="unsafe")
