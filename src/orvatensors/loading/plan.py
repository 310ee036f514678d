"""A load as a plan: the records selected (by name, then this rank's
share with shard=), admitted (refused before any memory exists for them when
they cannot produce their bytes or their shape), and where each one lands.
Every load starts here: load_file of a file or a checkpoint, open() and its
get_tensor, process-group loads and mmap=True; the executor (execute.py)
then runs the plan."""
from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar

from orvatensors.formats.container import Container, TensorRecord
from orvatensors.loading import admission

T = TypeVar("T")
Entry = tuple[Container, TensorRecord]


@dataclass
class LoadPlan:
    """The entries of a load, in the order they are returned, the
    destination they land in, whether raw tensors are mapped instead (and
    their checksums checked over the mapping), and the dtype floating
    tensors are cast to as they land (None: as stored)."""

    entries: list[Entry]
    destination: Any
    mapped: bool = False
    cast: str | None = None
    verify_mapped: bool = False


def plan_load(entries: list[Entry], destination: Any, names: Iterable[str] | None, shard: tuple[int, int] | None,
              label: str, mapped: bool = False, cast: str | None = None, verify_mapped: bool = False) -> LoadPlan:
    """The plan of a load of these entries (a checkpoint's, or one file's):
    selected, then admitted unless mapped (mapped tensors are admitted as
    their file is mapped)."""
    check_cast(cast, destination.device)
    chosen = select(entries, lambda e: e[1].name, names, shard, lambda e: e[1].logical_nbytes, label)
    if not mapped:
        admit(chosen, destination)
    return LoadPlan(chosen, destination, mapped, cast, mapped and verify_mapped)


def check_cast(cast: str | None, device: int) -> None:
    """Refuses dtype= for a device load: the cast happens as tensors land in
    host memory, and the device readers write straight into device memory."""
    if cast is not None and device >= 0:
        raise ValueError("dtype= casts tensors as they land in host memory; load with device='cpu' and move "
                         "the tensors, or load onto the device as stored and cast there")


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


def admit(entries: list[tuple[Container, TensorRecord]], destination: Any) -> None:
    """Refuses, before any memory exists for them, records that cannot
    produce their logical bytes or shapes the framework cannot hold."""
    for container, record in entries:
        admission.check_records(container, [record])
        if not destination.is_gpu:
            admission.check_empty_shapes(container.label, [(record.name, record.dtype, record.shape,
                                                            record.logical_nbytes)], destination.framework)
