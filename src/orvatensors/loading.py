"""load_file: the tensors of an ORVA container, or the entries of a DIDIRE
file, as NumPy arrays, torch tensors or device memory."""
from __future__ import annotations

import mmap as mmap_module
import os
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np

from orvatensors import admission, dtypes
from orvatensors.container import Container, TensorRecord
from orvatensors.device import parse_device
from orvatensors.escaping import escapes_messages
from orvatensors.frameworks import HostDestination, destination, framework_name
from orvatensors.reading import decode_entry, default_threads, load_records, run_decodes

T = TypeVar("T")


@dataclass
class KVEntry:
    """One entry of a DIDIRE key/value-cache file with its tags."""

    name: str
    layer_id: int
    kv_role: int
    sequence_id: int
    token_start: int
    token_count: int
    tensor: Any


@escapes_messages
def load_file(path: str | os.PathLike[str], device: str = "cpu", framework: str = "numpy",
              tensors: Iterable[str] | None = None, *, shard: tuple[int, int] | None = None, mmap: bool = False,
              threads: int | None = None, progress: Callable[[int], None] | None = None,
              process_group: Any = None) -> dict[str, Any] | list[KVEntry]:
    """Loads a container file, a safetensors file, or a checkpoint of several
    (a directory, or its *.index.json; checkpoint.py).

    ORVA files give a dict from tensor name to array (directory order): NumPy
    arrays (framework="numpy") or torch tensors ("torch", or "pt") in host memory, or,
    with device="cuda:N", DeviceArray objects (numpy) or CUDA torch tensors
    (torch) in device memory. DIDIRE files give a list of KVEntry.

    tensors names the tensors to load (all when None); shard=(rank,
    world_size) keeps this process's share of them, a contiguous run of about
    1/world_size of their bytes, the same split in every process. mmap=True
    returns raw host tensors as copy-on-write views of the mapped file (no
    bytes are read until touched; their checksums are not verified); the
    others are decoded as usual. threads sets the reader and decoder threads;
    progress is called with byte counts as tensors land. process_group (a
    torch.distributed group, framework="torch") has each rank read its share
    and the group exchange the rest, so that every rank returns every tensor
    (distributed.py); with shard= as well, each rank returns its share only."""
    refusal = None
    try:
        device_index = parse_device(device)
        framework = framework_name(framework)
        if mmap and device_index >= 0:
            raise ValueError("mmap=True maps the file into host memory; it cannot be combined with a device")
        target = destination(framework, device_index)
    except (ValueError, TypeError) as error:
        if process_group is None:
            raise
        # The group must hear of it, or its other ranks wait for it.
        refusal, framework, target = error, "torch", destination("torch", -1)
    threads = threads or default_threads()
    from orvatensors import checkpoint

    if process_group is not None or checkpoint.names_checkpoint(path):
        return checkpoint.load(path, target, framework, tensors, shard, mmap, threads, progress, process_group,
                               refusal)
    with Container(path) as container:
        if container.kind == "DIDIRE":
            if mmap:
                raise ValueError(f"{container.label}: mmap=True applies to ORVA containers, not DIDIRE files")
            return _load_entries(container, target, tensors, shard, threads, progress)
        records = select(container.records, lambda r: r.name, tensors, shard, lambda r: r.logical_nbytes,
                         container.label)
        if mmap:
            return _map_records(container, records, framework, threads, progress)
        return load_records(container, records, target, threads, progress)


def select(items: Sequence[T], name_of: Callable[[T], str], names: Iterable[str] | None,
           shard: tuple[int, int] | None, size_of: Callable[[T], int], label: str) -> list[T]:
    """The items named (all when names is None), in file order, then this
    rank's share: the items whose bytes are centred in the rank's 1/world_size
    of the selected bytes."""
    chosen = list(items)
    if names is not None:
        wanted = {names} if isinstance(names, str) else set(names)
        known = {name_of(item) for item in items}
        missing = sorted(wanted - known)
        if missing:
            raise KeyError(f"{label}: no tensor named {missing[0]!r}")
        chosen = [item for item in items if name_of(item) in wanted]
    if shard is None:
        return chosen
    if not (isinstance(shard, (tuple, list)) and len(shard) == 2):
        raise TypeError(f"shard must be a (rank, world_size) pair of ints, not {shard!r}")
    rank, world_size = shard
    if not (isinstance(rank, int) and isinstance(world_size, int) and 0 <= rank < world_size):
        raise ValueError(f"shard must be (rank, world_size) with 0 <= rank < world_size, not {shard!r}")
    total = sum(size_of(item) for item in chosen)
    mine, start = [], 0
    for index, item in enumerate(chosen):
        # Items without bytes are spread by position instead; those at the
        # very end belong to the last rank.
        middle = 2 * start + size_of(item)  # twice the middle of the item's bytes
        owner = (middle * world_size // (2 * total)) if total else (index * world_size // len(chosen))
        owner = min(owner, world_size - 1)
        if owner == rank:
            mine.append(item)
        start += size_of(item)
    return mine


def _map_records(container: Container, records: list[TensorRecord], framework: str, threads: int,
                 progress: Callable[[int], None] | None) -> dict[str, Any]:
    """Raw tensors as views of a private mapping; the rest loaded normally."""
    def mappable(record: TensorRecord) -> bool:
        size = dtypes.element_size(record.dtype) or 1
        return (record.is_raw and record.logical_nbytes > 0
                and (container.payload_start + record.payload_offset) % size == 0)

    mapped = [r for r in records if mappable(r)]
    loaded = load_records(container, [r for r in records if not mappable(r)], HostDestination(framework), threads,
                          progress)
    if mapped:
        mapping = mmap_module.mmap(container.fd, 0, access=mmap_module.ACCESS_COPY)
        if framework == "torch":
            import torch

            whole = torch.frombuffer(mapping, dtype=torch.uint8)
        for record in mapped:
            start = container.payload_start + record.payload_offset
            shape = dtypes.array_shape(record.dtype, record.shape)
            if framework == "torch":
                view = whole[start:start + record.logical_nbytes].view(dtypes.torch_dtype(record.dtype))
                loaded[record.name] = view.reshape(shape)
            else:
                np_dtype = dtypes.numpy_dtype(record.dtype)
                count = record.logical_nbytes // np_dtype.itemsize
                loaded[record.name] = np.frombuffer(mapping, np_dtype, count, start).reshape(shape)
    return {r.name: loaded[r.name] for r in records}


def _load_entries(container: Container, target: Any, names: Iterable[str] | None, shard: tuple[int, int] | None,
                  threads: int, progress: Callable[[int], None] | None) -> list[KVEntry]:
    entries = select(container.entries, lambda e: e["name"], names, shard, lambda e: e["logical_nbytes"],
                     container.label)
    admission.check_entries(container, entries)
    layouts = []
    for entry in entries:
        dtype, shape = entry["dtype"], entry["shape"]
        if not dtypes.is_known(dtype) or dtypes.logical_nbytes(dtype, shape) != entry["logical_nbytes"]:
            dtype, shape = "U8", [entry["logical_nbytes"]]  # loaded as its bytes
        layouts.append((dtype, shape))
    if not target.is_gpu:
        admission.check_empty_shapes(container.label, [(e["name"], d, s, e["logical_nbytes"])
                                                       for e, (d, s) in zip(entries, layouts)], target.framework)
    owners, addresses = [], []
    for dtype, shape in layouts:
        owner, address = target.allocate(dtype, shape)
        owners.append(owner)
        addresses.append(address)

    def job(index: int) -> Callable[[], int]:
        def decode() -> int:
            decode_entry(container, entries[index], addresses[index], target.is_gpu)
            return entries[index]["logical_nbytes"]
        return decode

    run_decodes([job(i) for i in range(len(entries))], threads, progress, keep=owners)
    return [KVEntry(e["name"], e["layer_id"], e["kv_role"], e["sequence_id"], e["token_start"], e["token_count"],
                    target.finish(owner, *layout))
            for e, owner, layout in zip(entries, owners, layouts)]
