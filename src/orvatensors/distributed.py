"""load_file with a torch.distributed process group: each rank reads from
storage only its share of the tensors (the split of shard=, about 1/world of
the bytes), straight into its place in memory laid out for every tensor, and
the group's broadcasts carry each share to the other ranks. Read from
storage by the whole group: about one copy of the checkpoint.

Host memory is one block in tensor order, so each rank's share is one range
of it, broadcast in pieces (gloo); device memory is broadcast tensor by
tensor (nccl). Before the exchange the ranks compare what they loaded: a
rank that failed to read, or that sees other tensors than rank 0, fails the
load on every rank instead of leaving the others waiting."""
from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from orvatensors.checkpoint import Shards, admit, load as load_checkpoint, read_entries
from orvatensors.container import TensorRecord
from orvatensors.loading import select

ALIGNMENT = 64
PIECE_BYTES = 256 << 20  # per broadcast: bounds the transports' message sizes
Progress = Callable[[int], None]


def load(path: str | os.PathLike[str], destination: Any, framework: str, names: Iterable[str] | None,
         shard: tuple[int, int] | None, mmap: bool, threads: int, progress: Progress | None,
         group: Any) -> dict[str, Any]:
    import torch.distributed as dist

    if framework != "torch":
        raise ValueError("process_group= exchanges torch tensors: load with framework='torch'")
    if mmap:
        raise ValueError("mmap=True maps the file in every process; it cannot be combined with process_group=")
    if not dist.is_available() or not dist.is_initialized():
        raise RuntimeError("process_group= needs torch.distributed with an initialised process group")
    rank, world = dist.get_rank(group), dist.get_world_size(group)
    if rank < 0:
        raise ValueError("this process is not a member of the process group it passed")
    if shard is not None:
        if tuple(shard) != (rank, world):
            raise ValueError(f"shard={shard!r} does not match this process's place in the group "
                             f"(rank {rank} of {world})")
        return load_checkpoint(path, destination, framework, names, shard, False, threads, progress, None)
    backend = str(dist.get_backend(group))
    if destination.is_gpu and backend == "gloo":
        raise ValueError("a gloo group exchanges host memory: load with device='cpu', or use an nccl group")
    if not destination.is_gpu and backend == "nccl":
        raise ValueError("an nccl group exchanges device memory: load with device='cuda', or use a gloo group")
    if world == 1:
        return load_checkpoint(path, destination, framework, names, None, False, threads, progress, None)

    label = os.fspath(path)
    records: list[TensorRecord] = []
    owners: list[int] = []
    slots: list[tuple[Any, int]] = []
    block = None
    digest, error = bytes(32), None
    try:
        with Shards(path) as shards:
            label = shards.label
            entries = select(shards.entries, lambda e: e[1].name, names, None, lambda e: e[1].logical_nbytes, label)
            records = [record for _, record in entries]
            owners = owner_ranks(records, world, label)
            digest = plan_digest(records)
            admit(entries, destination)
            block, slots = _memory(destination, records)
            mine = [i for i, owner in enumerate(owners) if owner == rank]
            read_entries([entries[i] for i in mine], destination, threads, progress, [slots[i] for i in mine])
    except Exception as failure:  # every rank must still reach the exchange of outcomes
        error = failure
    outcomes = _outcomes(digest, error is not None, group, destination.is_gpu)
    if error is not None:
        raise error
    failed = [r for r, (_, bad) in enumerate(outcomes) if bad]
    if failed:
        which = f"ranks {', '.join(map(str, failed))}" if len(failed) > 1 else f"rank {failed[0]}"
        raise RuntimeError(f"{label}: {which} of the process group failed to read "
                           f"{'their shares' if len(failed) > 1 else 'its share'}; see the error there")
    if any(other != digest for other, _ in outcomes):
        raise ValueError(f"{label}: the ranks of the process group see different tensors (names, types or "
                         "shapes differ between their files)")
    if block is not None:
        _broadcast_block(block, records, owners, group)
    tensors = [destination.finish(owner, r.dtype, r.shape) for (owner, _), r in zip(slots, records)]
    if block is None:
        _broadcast_each(tensors, owners, group)
    return {record.name: tensor for record, tensor in zip(records, tensors)}


def owner_ranks(records: list[TensorRecord], world: int, label: str) -> list[int]:
    """The rank that reads each record: the split of shard=(rank, world)."""
    owners = [0] * len(records)
    positions = list(range(len(records)))
    for rank in range(world):
        for position in select(positions, lambda i: records[i].name, None, (rank, world),
                               lambda i: records[i].logical_nbytes, label):
            owners[position] = rank
    return owners


def plan_digest(records: list[TensorRecord]) -> bytes:
    plan = [(r.name, r.dtype, list(r.shape), r.logical_nbytes) for r in records]
    return hashlib.sha256(json.dumps(plan).encode()).digest()


def _offsets(records: list[TensorRecord]) -> tuple[list[int], int]:
    offsets, total = [], 0
    for record in records:
        offsets.append(total)
        total += -(-record.logical_nbytes // ALIGNMENT) * ALIGNMENT
    return offsets, total


def _memory(destination: Any, records: list[TensorRecord]) -> tuple[Any, list[tuple[Any, int]]]:
    """(one host block, or None for device memory; a slot per record)."""
    if destination.is_gpu:
        return None, [destination.allocate(r.dtype, r.shape) for r in records]
    import torch

    offsets, total = _offsets(records)
    block = torch.from_numpy(np.empty(total, dtype=np.uint8))
    slots = []
    for offset, record in zip(offsets, records):
        owner = block[offset:offset + record.logical_nbytes]
        slots.append((owner, owner.data_ptr()))
    return block, slots


def _outcomes(digest: bytes, failed: bool, group: Any, on_device: bool) -> list[tuple[bytes, bool]]:
    """Every rank's (plan digest, whether it failed), gathered on every rank."""
    import torch
    import torch.distributed as dist

    device = "cuda" if on_device else "cpu"
    mine = torch.tensor(list(digest) + [int(failed)], dtype=torch.uint8, device=device)
    gathered = [torch.empty_like(mine) for _ in range(dist.get_world_size(group))]
    dist.all_gather(gathered, mine, group=group)
    return [(bytes(t[:32].tolist()), bool(t[32].item())) for t in gathered]


def _broadcast_block(block: Any, records: list[TensorRecord], owners: list[int], group: Any) -> None:
    """Each rank's share is one range of the block: broadcast from its owner."""
    import torch.distributed as dist

    offsets, _ = _offsets(records)
    for rank in sorted(set(owners)):
        positions = [i for i, owner in enumerate(owners) if owner == rank]
        start = offsets[positions[0]]
        end = offsets[positions[-1]] + records[positions[-1]].logical_nbytes
        source = dist.get_global_rank(group, rank)
        for piece in range(start, end, PIECE_BYTES):
            dist.broadcast(block[piece:min(end, piece + PIECE_BYTES)], src=source, group=group)


def _broadcast_each(tensors: list[Any], owners: list[int], group: Any) -> None:
    import torch
    import torch.distributed as dist

    for tensor, rank in zip(tensors, owners):
        if tensor.numel():
            source = dist.get_global_rank(group, rank)
            dist.broadcast(tensor.reshape(-1).view(torch.uint8), src=source, group=group)

