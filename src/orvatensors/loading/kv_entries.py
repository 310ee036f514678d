"""The entries of a DIDIRE key/value-cache file, loaded as KVEntry records."""
from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

from orvatensors.formats import dtypes
from orvatensors.formats.container import Container
from orvatensors.loading import admission
from orvatensors.loading.execute import decode_entry, run_decodes
from orvatensors.loading.plan import select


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


def load_entries(container: Container, target: Any, names: Iterable[str] | None, shard: tuple[int, int] | None,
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
