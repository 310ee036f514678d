"""Reading a slice of a raw tensor without reading the rest of it.

An index of integers, slices and one Ellipsis becomes a list of contiguous
byte ranges ("blocks") of the tensor: every selected combination of the
leading dimensions, each block covering the selected span of the next
dimension and everything after it. Blocks land back to back in one buffer,
and the original index, shifted to the buffer, finishes the job. When the
selection would need too many small blocks, fewer leading dimensions are
enumerated and whole rows are read instead."""
from __future__ import annotations

import math
import operator
import os
from typing import Any

import numpy as np

from orvatensors.formats.escaping import printable
from orvatensors.loading.destinations import framework_name

MAX_BLOCKS = 1024
# The most dimensions a NumPy array holds. Slices are assembled as NumPy
# arrays for torch too (torch itself holds more: get_tensor loads those).
MAX_RANK = 64


def check_rank(label: str, name: str, rank: int, framework: str) -> None:
    """Refuses a slice of a tensor of more dimensions than a slice holds,
    before anything is planned or read."""
    if rank > MAX_RANK:
        whole = "; get_tensor loads it whole" if framework_name(framework) == "torch" else ""
        raise ValueError(f"{label}: cannot slice tensor {printable(name)}: it has {rank} dimensions, and a slice "
                         f"holds at most {MAX_RANK}{whole}")


def array_index(index: Any) -> tuple:
    """The index with an Ellipsis after it when it has none: the same
    selection, but an integer for every dimension then gives a 0-d array over
    the element instead of a NumPy scalar, which for BOOL keeps only True or
    False, not the stored byte."""
    items = index if isinstance(index, tuple) else (index,)
    return items if any(item is Ellipsis for item in items) else (*items, Ellipsis)


def normalize(index: Any, shape: tuple[int, ...]) -> list[int | range]:
    """One int or range per dimension, bounds checked."""
    items = list(index) if isinstance(index, tuple) else [index]
    ellipses = sum(1 for item in items if item is Ellipsis)
    if ellipses > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if ellipses:
        at = next(i for i, item in enumerate(items) if item is Ellipsis)
        items[at:at + 1] = [slice(None)] * (len(shape) - len(items) + 1)
    if len(items) > len(shape):
        raise IndexError(f"too many indices: tensor is {len(shape)}-dimensional, but {len(items)} were indexed")
    items += [slice(None)] * (len(shape) - len(items))
    selection: list[int | range] = []
    for dim, (item, size) in enumerate(zip(items, shape)):
        if isinstance(item, slice):
            selection.append(range(*item.indices(size)))
            continue
        try:
            position = operator.index(item)
        except TypeError:
            raise TypeError(f"slices of a tensor take integers, slices and '...', not {type(item).__name__}") \
                from None
        if not -size <= position < size:
            raise IndexError(f"index {position} is out of bounds for dimension {dim} with size {size}")
        selection.append(position % size)
    return selection


def _as_slice(selected: range, shift: int) -> slice:
    start, stop = selected.start - shift, selected.stop - shift
    return slice(start, stop if stop >= 0 else None, selected.step)


def plan(shape: tuple[int, ...], selection: list[int | range]) -> tuple[list[tuple[int, int]], list[int], tuple]:
    """(blocks as (first element, element count), buffer shape, index into the buffer)."""
    # Dimensions after the last one not selected whole are read whole.
    depth = next((dim + 1 for dim in reversed(range(len(shape))) if selection[dim] != range(shape[dim])), 0)
    if depth == 0:
        return [(0, math.prod(shape))], list(shape), tuple(_as_slice(s, 0) for s in selection)

    # The leading dimensions enumerated: as many as keep the blocks within
    # MAX_BLOCKS (their counts only grow, so the first that exceeds it ends them).
    span_dim, count = 0, 1
    for selected in selection[:depth - 1]:
        count *= 1 if isinstance(selected, int) else len(selected)
        if count > MAX_BLOCKS:
            break
        span_dim += 1
    strides = [1] * len(shape)
    for dim in range(len(shape) - 2, -1, -1):
        strides[dim] = strides[dim + 1] * shape[dim + 1]

    span = selection[span_dim]
    low = span if isinstance(span, int) else min(span[0], span[-1])
    high = span if isinstance(span, int) else max(span[0], span[-1])
    block_elements = (high - low + 1) * strides[span_dim]
    # Block starts in the order of the leading combinations, the first
    # dimension slowest; dimensions of one position only shift them all.
    shift, firsts = low * strides[span_dim], [0]
    for dim, selected in enumerate(selection[:span_dim]):
        if isinstance(selected, int) or len(selected) == 1:
            shift += (selected if isinstance(selected, int) else selected[0]) * strides[dim]
        else:
            firsts = [first + k * strides[dim] for first in firsts for k in selected]
    blocks = [(first + shift, block_elements) for first in firsts]

    leading, rest = selection[:span_dim], span_dim + 1
    buffer_shape = [1 if isinstance(s, int) else len(s) for s in leading] + [high - low + 1] + list(shape[rest:])
    final: list[Any] = [0 if isinstance(s, int) else slice(None) for s in leading]
    final.append(0 if isinstance(span, int) else _as_slice(span, low))
    final += [s if isinstance(s, int) else _as_slice(s, 0) for s in selection[rest:]]
    return blocks, buffer_shape, tuple(final)


def read_slice(fd: int, label: str, name: str, file_offset: int, shape: tuple[int, ...], dtype: np.dtype,
               index: Any) -> np.ndarray:
    """The selected part of a raw tensor whose bytes start at file_offset."""
    selection = normalize(index, shape)
    result_shape = [len(s) for s in selection if isinstance(s, range)]
    if 0 in result_shape:
        return np.empty(result_shape, dtype=dtype)
    blocks, buffer_shape, final = plan(shape, selection)
    buffer = np.empty(buffer_shape, dtype=dtype)
    flat = buffer.reshape(-1).view(np.uint8)
    position = 0
    for first, count in blocks:
        nbytes = count * dtype.itemsize
        done = 0
        while done < nbytes:
            got = os.preadv(fd, [flat[position + done:position + nbytes]], file_offset + first * dtype.itemsize + done)
            if got <= 0:
                raise RuntimeError(f"{label}: failed to read a slice of tensor {printable(name)} "
                                   "(the file ended early)")
            done += got
        position += nbytes
    return buffer[array_index(final)]
