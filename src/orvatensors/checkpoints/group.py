"""load_file with a torch.distributed process group: each rank reads from
storage only its share of the tensors (the split of shard=, about 1/world of
the bytes), straight into its place in memory laid out for every tensor, and
the group's broadcasts carry each share to the other ranks. Read from
storage by the whole group: about one copy of the checkpoint.

Host memory is one block in tensor order, so each rank's share is one range
of it, broadcast in pieces (gloo); device memory is broadcast tensor by
tensor (nccl).

The ranks fail together rather than leave one another waiting. Before
anything is read they gather every rank's plan: whether it refused its own
arguments or could not open its files, whether it loads with shard=, and two
digests. The layout digest covers the tensors' names, types, shapes and
sizes; the bytes digest covers what identifies the bytes they come from: for
each file its kind, its size and every selected record's stored checksums
(which the owner verifies as it reads), and, for a file where some record
carries none, the file's header bytes (up to header_length: the tensor
directory or JSON header with every payload offset), the bytes after
payload_end (an ORVA footer overlay) and the first and last SAMPLE_BYTES of
each such record's stored bytes. Modification times are not used: copies on
other machines differ in them. Without checksums the samples stand in for
the bytes, so files that differ only in the middle of a tensor go unnoticed:
save with checksums for a load that cannot mix versions. After the reads
the ranks gather whether each one read its share. With shard= (on every
rank or on none) each rank returns its own share after the same two
gathers, without the broadcasts."""
from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from orvatensors.checkpoints.shards import Shards
from orvatensors.formats.container import Container, TensorRecord
from orvatensors.formats import dtypes
from orvatensors.loading.execute import execute, landing_nbytes, read_entries
from orvatensors.loading.plan import plan_load, select

ALIGNMENT = 64
PIECE_BYTES = 256 << 20  # per broadcast: bounds the transports' message sizes
SAMPLE_BYTES = 256  # read from each end of a record without a checksum
HASH_PIECE_BYTES = 1 << 20
OK, REFUSED, FAILED = 0, 1, 2  # a rank's outcome, as the group gathers it
Progress = Callable[[int], None]
Entry = tuple[Container, TensorRecord]


def load(path: str | os.PathLike[str], destination: Any, framework: str, names: Iterable[str] | None,
         shard: tuple[int, int] | None, mmap: bool, threads: int, progress: Progress | None,
         group: Any, refusal: Exception | None = None, cast: str | None = None) -> dict[str, Any]:
    """refusal: why load_file refused its own arguments, told to the group as
    this rank's refusal; cast: load_file's dtype=, the same on every rank."""
    import torch.distributed as dist

    if not dist.is_available() or not dist.is_initialized():
        if refusal is not None:
            raise refusal
        check_options(framework, mmap)  # there is no group to tell: refused at once
        raise RuntimeError("process_group= needs torch.distributed with an initialised process group")
    rank, world = dist.get_rank(group), dist.get_world_size(group)
    if rank < 0:  # not a member: it cannot take part in the group's exchanges
        raise ValueError("this process is not a member of the process group it passed")
    backend = str(dist.get_backend(group))
    try:
        if refusal is None:
            check_options(framework, mmap)
            check_place(shard, rank, world, backend, destination)
    except Exception as error:
        refusal = error
    if world == 1:
        if refusal is not None:
            raise refusal
        with Shards(path) as alone:
            return execute(plan_load(alone.entries, destination, names, None, alone.label, cast=cast), threads,
                           progress)

    on_device = backend == "nccl" or (backend != "gloo" and destination.is_gpu)
    label = os.fspath(path)
    shards = None
    entries: list[Entry] = []
    owners: list[int] = []
    layout, identity, error, status = bytes(32), bytes(32), refusal, REFUSED
    if refusal is None:
        try:
            shards = Shards(path)
            label = shards.label
            entries = plan_load(shards.entries, destination, names, None, label).entries
            owners = owner_ranks([record for _, record in entries], world, label)
            layout, identity = plan_digest([record for _, record in entries], cast), bytes_digest(entries)
        except Exception as failure:  # every rank must still reach the exchange of plans
            error, status = failure, FAILED
    try:
        plans = _gather(bytes([status if error is not None else OK, shard is not None]) + layout + identity,
                        group, on_device)
        if error is not None:
            raise error
        _check_outcomes(label, [plan[0] for plan in plans])
        _check_plans(label, plans)
        return _read_and_exchange(entries, owners, rank, shard is not None, destination, threads, progress,
                                  group, on_device, label, cast)
    finally:
        if shards is not None:
            shards.close()


def check_options(framework: str, mmap: bool) -> None:
    if framework != "torch":
        raise ValueError("process_group= exchanges torch tensors: load with framework='torch'")
    if mmap:
        raise ValueError("mmap=True maps the file in every process; it cannot be combined with process_group=")


def check_place(shard: tuple[int, int] | None, rank: int, world: int, backend: str, destination: Any) -> None:
    """Refuses a shard= other than this rank's place, and memory the group's backend cannot exchange."""
    if shard is not None and tuple(shard) != (rank, world):
        raise ValueError(f"shard={shard!r} does not match this process's place in the group "
                         f"(rank {rank} of {world})")
    if destination.is_gpu and backend == "gloo":
        raise ValueError("a gloo group exchanges host memory: load with device='cpu', or use an nccl group")
    if not destination.is_gpu and backend == "nccl":
        raise ValueError("an nccl group exchanges device memory: load with device='cuda', or use a gloo group")


def _read_and_exchange(entries: list[Entry], owners: list[int], rank: int, own_share_only: bool, destination: Any,
                       threads: int, progress: Progress | None, group: Any, on_device: bool,
                       label: str, cast: str | None = None) -> dict[str, Any]:
    """Reads this rank's share; with own_share_only returns it, else the
    group's broadcasts complete every tensor on every rank."""
    records = [record for _, record in entries]
    mine = [i for i, owner in enumerate(owners) if owner == rank]
    block, slots, share, error = None, [], {}, None
    try:
        if own_share_only:
            share = read_entries([entries[i] for i in mine], destination, threads, progress, cast=cast)
        else:
            block, slots = _memory(destination, records, cast)
            read_entries([entries[i] for i in mine], destination, threads, progress, [slots[i] for i in mine],
                         cast)
    except Exception as failure:  # every rank must still reach the exchange of outcomes
        error = failure
    outcomes = _gather(bytes([FAILED if error is not None else OK]), group, on_device)
    if error is not None:
        raise error
    _check_outcomes(label, [outcome[0] for outcome in outcomes])
    if own_share_only:
        return share
    if block is not None:
        _broadcast_block(block, records, owners, group, cast)
    tensors = [destination.finish(owner, dtypes.landing_dtype(r.dtype, cast), r.shape)
               for (owner, _), r in zip(slots, records)]
    if block is None:
        _broadcast_each(tensors, owners, group)
    return {record.name: tensor for record, tensor in zip(records, tensors)}


def _check_outcomes(label: str, statuses: list[int]) -> None:
    """On a rank that did not fail itself: names the ranks that did."""
    parts = []
    for status, one, several in ((REFUSED, "refused its arguments", "refused their arguments"),
                                 (FAILED, "failed to read its share", "failed to read their shares")):
        ranks = [r for r, s in enumerate(statuses) if s == status]
        if ranks:
            which = f"ranks {', '.join(map(str, ranks))}" if len(ranks) > 1 else f"rank {ranks[0]}"
            parts.append(f"{which} of the process group {several if len(ranks) > 1 else one}")
    if parts:
        raise RuntimeError(f"{label}: {' and '.join(parts)}; see the error{'s' if len(parts) > 1 else ''} there")


def _check_plans(label: str, plans: list[bytes]) -> None:
    with_shard = [r for r, plan in enumerate(plans) if plan[1]]
    if with_shard and len(with_shard) < len(plans):
        which = f"ranks {', '.join(map(str, with_shard))}" if len(with_shard) > 1 else f"rank {with_shard[0]}"
        raise ValueError(f"{label}: {which} of the process group passed shard= and the others did not; "
                         "pass it on every rank or on none")
    if any(plan[2:34] != plans[0][2:34] for plan in plans):
        raise ValueError(f"{label}: the ranks of the process group see different tensors (names, types or "
                         "shapes differ between their files, or their dtype= does)")
    differing = [r for r, plan in enumerate(plans) if plan[34:] != plans[0][34:]]
    if differing:
        which = f"ranks {', '.join(map(str, differing))}" if len(differing) > 1 else f"rank {differing[0]}"
        raise ValueError(f"{label}: the ranks of the process group see different files or versions of them "
                         f"(the bytes of {which} differ from those of rank 0)")


def owner_ranks(records: list[TensorRecord], world: int, label: str) -> list[int]:
    """The rank that reads each record: the split of shard=(rank, world)."""
    owners = [0] * len(records)
    positions = list(range(len(records)))
    for rank in range(world):
        for position in select(positions, lambda i: records[i].name, None, (rank, world),
                               lambda i: records[i].logical_nbytes, label):
            owners[position] = rank
    return owners


def plan_digest(records: list[TensorRecord], cast: str | None = None) -> bytes:
    plan = [(r.name, r.dtype, list(r.shape), r.logical_nbytes) for r in records]
    if cast is not None:  # a load without dtype= digests as it always did
        plan.append(cast)
    return hashlib.sha256(json.dumps(plan).encode()).digest()


def bytes_digest(entries: list[Entry]) -> bytes:
    """What identifies the bytes the entries are read from (the module's docstring says what)."""
    digest = hashlib.sha256()
    by_file: dict[int, tuple[Container, list[TensorRecord]]] = {}
    for container, record in entries:
        by_file.setdefault(id(container), (container, []))[1].append(record)
    for container, records in by_file.values():
        digest.update(json.dumps([container.kind, container.size, [_checksums(r) for r in records]]).encode())
        unchecked = [record for record in records if not _checked(record)]
        if unchecked:
            _hash_range(digest, container, 0, container.parsed["header_length"])
            _hash_range(digest, container, container.parsed.get("payload_end", container.size), container.size)
            for record in unchecked:
                for start, end in _samples(container, record):
                    _hash_range(digest, container, start, end)
    return digest.digest()


def _checksums(record: TensorRecord) -> list[Any]:
    return [record.name, record.checksum_type, record.checksum.hex(),
            [[chunk[8], chunk[9].hex()] for chunk in record.chunks]]


def _checked(record: TensorRecord) -> bool:
    """Whether stored checksums cover every byte of the record."""
    if record.logical_nbytes == 0 or record.checksum_type != 0:
        return True
    return record.is_chunked and bool(record.chunks) and all(chunk[8] != 0 for chunk in record.chunks)


def _samples(container: Container, record: TensorRecord) -> list[tuple[int, int]]:
    """The first and last SAMPLE_BYTES of the record's stored bytes, as absolute ranges."""
    if record.is_chunked:
        ranges = [(chunk[4], chunk[5]) for chunk in record.chunks if chunk[5]]
    else:
        ranges = [(record.payload_offset, record.stored_nbytes)] if record.stored_nbytes else []
    if not ranges:
        return []
    first = container.payload_start + ranges[0][0]
    last_end = container.payload_start + ranges[-1][0] + ranges[-1][1]
    head_end = min(first + ranges[0][1], first + SAMPLE_BYTES)
    tail_start = max(last_end - ranges[-1][1], last_end - SAMPLE_BYTES, head_end)
    return [(first, head_end)] + ([(tail_start, last_end)] if tail_start < last_end else [])


def _hash_range(digest: Any, container: Container, start: int, end: int) -> None:
    """Adds the file's bytes [start, end) to the digest (fewer if the file is shorter)."""
    while start < end:
        piece = os.pread(container.fd, min(HASH_PIECE_BYTES, end - start), start)
        if not piece:
            break
        digest.update(piece)
        start += len(piece)


def _offsets(records: list[TensorRecord], cast: str | None = None) -> tuple[list[int], int]:
    offsets, total = [], 0
    for record in records:
        offsets.append(total)
        total += -(-landing_nbytes(record, cast) // ALIGNMENT) * ALIGNMENT
    return offsets, total


def _memory(destination: Any, records: list[TensorRecord],
            cast: str | None = None) -> tuple[Any, list[tuple[Any, int]]]:
    """(one host block, or None for device memory; a slot per record as it lands)."""
    if destination.is_gpu:
        return None, [destination.allocate(r.dtype, r.shape) for r in records]
    import torch

    offsets, total = _offsets(records, cast)
    block = torch.from_numpy(np.empty(total, dtype=np.uint8))
    slots = []
    for offset, record in zip(offsets, records):
        owner = block[offset:offset + landing_nbytes(record, cast)]
        slots.append((owner, owner.data_ptr()))
    return block, slots


def _gather(row: bytes, group: Any, on_device: bool) -> list[bytes]:
    """Every rank's row of bytes (the same length on every rank), gathered on every rank."""
    import torch
    import torch.distributed as dist

    mine = torch.tensor(list(row), dtype=torch.uint8, device="cuda" if on_device else "cpu")
    gathered = [torch.empty_like(mine) for _ in range(dist.get_world_size(group))]
    dist.all_gather(gathered, mine, group=group)
    return [bytes(t.tolist()) for t in gathered]


def _broadcast_block(block: Any, records: list[TensorRecord], owners: list[int], group: Any,
                     cast: str | None = None) -> None:
    """Each rank's share is one range of the block: broadcast from its owner."""
    import torch.distributed as dist

    offsets, _ = _offsets(records, cast)
    for rank in sorted(set(owners)):
        positions = [i for i, owner in enumerate(owners) if owner == rank]
        start = offsets[positions[0]]
        end = offsets[positions[-1]] + landing_nbytes(records[positions[-1]], cast)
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

