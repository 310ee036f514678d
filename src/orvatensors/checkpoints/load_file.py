"""load_file: any path as the plan of a checkpoint (a single file is a
checkpoint of one shard, a DIDIRE file a list of entries), run by the
executor (loading/plan.py, loading/execute.py); with a process group, the
same plan with an exchange between the ranks (group.py)."""
from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from contextlib import AbstractContextManager as ContextManager, nullcontext
from typing import Any

from orvatensors.checkpoints.shards import Shards, names_checkpoint
from orvatensors.formats import dtypes
from orvatensors.formats.container import Container
from orvatensors.formats.escaping import escapes_messages
from orvatensors.loading.destinations import destination, framework_name
from orvatensors.loading.device import parse_device
from orvatensors.loading.execute import default_threads, execute
from orvatensors.loading.kv_entries import KVEntry, load_entries
from orvatensors.loading.plan import check_cast, plan_load
from orvatensors.signing.landings import Landings
from orvatensors.signing.loads import SignedLoad, check_options, container_files


@escapes_messages
def load_file(path: str | os.PathLike[str], device: str = "cpu", framework: str = "numpy",
              tensors: Iterable[str] | None = None, *, shard: tuple[int, int] | None = None, mmap: bool | str = False,
              threads: int | None = None, progress: Callable[[int], None] | None = None,
              process_group: Any = None, dtype: Any = None, signature: str | os.PathLike[str] | None = None,
              roots: str | os.PathLike[str] | None = None) -> dict[str, Any] | list[KVEntry]:
    """Loads a container file, a safetensors file, or a checkpoint of several
    (a directory, or its *.index.json: shards.py).

    ORVA files give a dict from tensor name to array (directory order): NumPy
    arrays (framework="numpy") or torch tensors ("torch", or "pt") in host memory, or,
    with device="cuda:N", DeviceArray objects (numpy) or CUDA torch tensors
    (torch) in device memory. DIDIRE files give a list of KVEntry.

    tensors names the tensors to load (all when None); shard=(rank,
    world_size) keeps this process's share of them, a contiguous run of about
    1/world_size of their bytes, the same split in every process. mmap=True
    returns raw host tensors as copy-on-write views of the mapped file (no
    bytes are read until touched; their checksums are not verified);
    mmap="verified" maps them too and checks their checksums before
    returning, reading the file's pages on the threads (the mapping faults
    in as the tensors are used); the others are decoded as usual. threads
    sets the reader and decoder threads; progress is called with byte counts
    as tensors land. process_group (a torch.distributed group,
    framework="torch") has each rank read its share and the group exchange
    the rest, so that every rank returns every tensor
    (group.py); with shard= as well, each rank returns its share only.

    dtype (a torch or NumPy dtype, or a name: float16, bfloat16, float32,
    float64, or F16, BF16, F32, F64) casts the F16, BF16, F32 and F64
    tensors to it as they land, the way torch's .to() casts: exact where the
    type holds the value, else rounded to nearest even. Integer, bool, 8-bit
    float and F4 tensors load as stored. Host memory only (not with a device
    or DIDIRE files); with mmap=True, tensors it changes are loaded instead
    of mapped; with process_group=, pass the same dtype on every rank.

    signature (a model signature bundle, model.sig) with roots (a PEM file of
    the trusted root certificates) checks the bundle's chain and signature
    first, then hashes every file the load reads (the index too) in full as
    it reads it, and raises orvatensors.signing.SignatureError naming the
    file, returning nothing, when one is not covered, does not match or
    changed meanwhile (signing/loads.py says exactly what holds). Not with
    mmap=True, which reads nothing, nor with process_group=."""
    if not isinstance(mmap, bool) and mmap != "verified":
        raise ValueError(f"mmap={mmap!r}: use False, True or \"verified\"")
    signed = None
    if check_options(signature, roots, mmap):
        if process_group is not None:
            raise ValueError("signature= is not taken with process_group=; verify the model once "
                             "(orvatensors.signing.verify) and load it with the group")
        signed = SignedLoad(path, signature, roots)
        try:
            return _load(path, device, framework, tensors, shard, mmap, threads, progress, None, dtype, signed)
        finally:
            signed.close()
    return _load(path, device, framework, tensors, shard, mmap, threads, progress, process_group, dtype, None)


def _load(path: str | os.PathLike[str], device: str, framework: str, tensors: Iterable[str] | None,
          shard: tuple[int, int] | None, mmap: bool | str, threads: int | None, progress: Callable[[int], None] | None,
          process_group: Any, dtype: Any, signed: SignedLoad | None) -> dict[str, Any] | list[KVEntry]:
    refusal = None
    try:
        device_index = parse_device(device)
        framework = framework_name(framework)
        if mmap and device_index >= 0:
            raise ValueError("mmap=True maps the file into host memory; it cannot be combined with a device")
        cast = dtypes.cast_target(dtype)
        check_cast(cast, device_index)
        target = destination(framework, device_index)
    except (ValueError, TypeError) as error:
        if process_group is None:
            raise
        # The group must hear of it, or its other ranks wait for it.
        refusal, framework, target, cast = error, "torch", destination("torch", -1), None
    threads = threads or default_threads(mapped=bool(mmap))
    if process_group is not None:
        from orvatensors.checkpoints import group  # imported on first use, as torch.distributed is

        return group.load(path, target, framework, tensors, shard, mmap, threads, progress, process_group, refusal,
                          cast)
    if names_checkpoint(path):
        shards = Shards(path)
    else:
        container = Container(path)
        if container.kind == "DIDIRE":
            with container:
                if mmap:
                    raise ValueError(f"{container.label}: mmap=True applies to ORVA containers, not DIDIRE files")
                if cast is not None:
                    raise ValueError(f"{container.label}: dtype= applies to ORVA containers, safetensors files "
                                     "and checkpoints, not DIDIRE files")
                with _reading(signed, [container], threads):
                    return load_entries(container, target, tensors, shard, threads, progress)
        shards = Shards.of_file(container)
    with shards:
        plan = plan_load(shards.entries, target, tensors, shard, shards.label, mapped=bool(mmap), cast=cast,
                         verify_mapped=mmap == "verified")
        if signed is not None:
            signed.check_index(shards.checkpoint.index, shards.checkpoint.index_identity)
        with _reading(signed, [container for container, _ in plan.entries], threads, landing=True) as landings:
            return execute(plan, threads, progress, landings)


def _reading(signed: SignedLoad | None, containers: list[Container], threads: int,
             landing: bool = False) -> ContextManager[Landings | None]:
    return nullcontext() if signed is None else signed.reading(container_files(containers), threads, landing)
