"""orvatensors.transformers: transformers models from and to checkpoint folders.

    model = from_pretrained("llama-orva")               # config.json beside ORVA or safetensors shards
    model = from_pretrained("llama", dtype=torch.float16, device="cuda:0")
    save_pretrained(model, "llama-orva", max_shard_size="2GB", compression="zstd")

from_pretrained builds the model that config.json names with its parameters
on the meta device (orvatensors.torch.parameters_on_meta: no memory, no
random initialisation) and its buffers as the model builds them, then puts
the checkpoint's tensors in their place, loaded by the package's own
readers; nothing is read twice and nothing is initialised only to be
overwritten. transformers is imported on first use."""
from __future__ import annotations

import copy
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from orvatensors import torch as torch_bridge
from orvatensors.checkpoints import shards
from orvatensors.checkpoints.commit import folder_lock
from orvatensors.signing.signer import sign_model, signer_of
from orvatensors.storage import atomic, residency
from orvatensors.storage.cores import process_cores

CONFIG_NAME = "config.json"
GENERATION_CONFIG_NAME = "generation_config.json"

# Names transformers itself lets a checkpoint hold although its models no
# longer do (buffers that are computed now).
_STALE_BUFFERS = (r"rotary_emb\.inv_freq", r"(^|\.)position_ids$")
# Files read into the page cache at once beside the build: a few keep a
# virtual disk's queue full.
_FILL_THREADS = 4
# A host checkpoint of at most this many bytes, and at most half the memory
# available, is mapped by default; copied, it waits for the model's build
# with only the shards read into the page cache beside it. Faulting fresh
# memory in on several threads slows the build's imports, which map and
# fault memory of their own, by about as long as the load takes, while
# filling the page cache hardly does; after the build the copy runs from the
# cache on every core.
_AFTER_BUILD_BYTES = 4 << 30


def _model_class(config: Any, folder: str) -> Any:
    """The class config.json names in its architectures, as transformers exports it."""
    import transformers

    names = list(getattr(config, "architectures", None) or [])
    for name in names:
        found = getattr(transformers, name, None) if isinstance(name, str) else None
        if isinstance(found, type):
            return found
    named = f"names {', '.join(map(str, names))}, which transformers does not export" if names else \
        "names no architectures"
    raise ValueError(f"{os.path.join(folder, CONFIG_NAME)}: {named}; pass model_class=")


def _torch_dtype(dtype: Any) -> Any:
    """A torch floating dtype from a torch or NumPy dtype or its name ("auto" and None: None)."""
    import torch

    if dtype is None or dtype == "auto":
        return None
    if isinstance(dtype, str):
        found = getattr(torch, dtype, None)
    elif isinstance(dtype, torch.dtype):
        found = dtype
    else:
        import numpy as np

        found = torch.from_numpy(np.empty(0, dtype=dtype)).dtype
    if not isinstance(found, torch.dtype) or not found.is_floating_point:
        raise ValueError(f"dtype={dtype!r}: a model loads as a floating dtype (torch.bfloat16, torch.float16, "
                         "torch.float32, ...)")
    return found


def _stored_float_dtype(tensors: dict[str, Any]) -> Any:
    """The dtype of the first floating tensor loaded (None when there is none)."""
    return next((tensor.dtype for tensor in tensors.values() if tensor.is_floating_point()), None)


def _build(model_class: Any, config: Any, dtype: Any, model_kwargs: dict[str, Any]) -> Any:
    """The model, parameters on the meta device, built under dtype as torch's default."""
    import torch

    with torch_bridge.parameters_on_meta():
        if hasattr(model_class, "_from_config"):
            return model_class._from_config(config, dtype=dtype, **model_kwargs)
        if hasattr(model_class, "from_config"):  # an auto class
            return model_class.from_config(config, dtype=dtype, **model_kwargs)
        default = torch.get_default_dtype()
        torch.set_default_dtype(dtype)
        try:
            return model_class(config, **model_kwargs)
        finally:
            torch.set_default_dtype(default)


def _ignored(patterns: Any) -> re.Pattern[str] | None:
    patterns = list(patterns or ())
    return re.compile("|".join(f"({pattern})" for pattern in patterns)) if patterns else None


def _fill_page_cache(paths: list[str]) -> None:
    """Reads the files through the page cache, a few at once, and drops the
    bytes: sendfile into /dev/null copies nothing to user memory and holds
    no interpreter lock. Best effort: a file that cannot be read this way is
    read when its mapping faults, and fails there if it fails at all."""
    def fill(path: str) -> None:
        try:
            with open(path, "rb", buffering=0) as source, open(os.devnull, "wb", buffering=0) as sink:
                size, done = os.fstat(source.fileno()).st_size, 0
                while done < size:
                    sent = os.sendfile(sink.fileno(), source.fileno(), done, size - done)
                    if sent <= 0:
                        break
                    done += sent
        except OSError:
            pass

    with ThreadPoolExecutor(max(1, min(_FILL_THREADS, len(paths))), thread_name_prefix="orvatensors-fill") as pool:
        list(pool.map(fill, paths))


def _checkpoint_files(folder: str) -> list[str]:
    """The weights files the folder's checkpoint names; none when it names
    none, which the load itself then reports."""
    try:
        return shards.resolve(folder).files
    except (OSError, ValueError):
        return []


def _available_memory() -> int | None:
    """MemAvailable of /proc/meminfo in bytes; None where unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _load_after_build(paths: list[str], device: str, cached: bool | None) -> bool:
    """Whether a copying load waits for the build (the page cache filled
    beside it). Not for shards the page cache lacks: filling the cache, then
    copying from it, costs a second pass over the bytes that a load straight
    from the device (around the cache) does not, and the build may take far
    less than a read from storage (its modules imported already)."""
    if device != "cpu" or not paths:
        return False
    if cached is False:
        return False
    nbytes = sum(os.path.getsize(path) for path in paths if os.path.isfile(path))
    available = _available_memory()
    return nbytes <= _AFTER_BUILD_BYTES and (available is None or nbytes <= available // 2)


def _threads_beside_build() -> int:
    """Threads for checks that run beside the build: all cores but the one
    its imports take while transformers has yet to import its models (with
    torchvision and torch._dynamo, about a second), else all."""
    cores = process_cores()
    return cores if "transformers.modeling_utils" in sys.modules else max(1, cores - 1)


def from_pretrained(path: str | os.PathLike[str], model_class: Any = None, *, dtype: Any = None,
                    device: str = "cpu", mmap: bool | str | None = None, **kwargs: Any) -> Any:
    """The model a folder holds: config.json beside an ORVA or safetensors
    checkpoint (one weights file, or shards and their index). model_class is
    a transformers model class or auto class (by default the class that
    config.json's architectures names); kwargs go to the configuration, and
    those it does not take to the model's constructor, as transformers'
    from_pretrained does. Tensors load as stored, or floating ones as dtype,
    on device; the shards are read into the page cache while the model is
    built. mmap="verified" makes raw tensors copy-on-write views of the
    shards' pages with their checksums checked over them, mmap=True the
    same unchecked, mmap=False copies every tensor into memory of the
    process; by default (None) a host model whose shards are in the page
    cache and fit in half the memory available is mapped and verified, any
    other copied. Returns
    the model in eval mode, its tied weights tied and its generation config
    read when the folder has one. A tensor the model needs
    and the checkpoint lacks, or one it holds and the model has no place for,
    raises RuntimeError naming them."""
    import torch

    folder = os.fspath(path)
    dtype = _torch_dtype(dtype)
    if not os.path.isfile(os.path.join(folder, CONFIG_NAME)):
        raise FileNotFoundError(f"{folder}: holds no {CONFIG_NAME}, which names the model to build")
    # Building (transformers' imports, above all) may take as long as a load
    # and needs nothing of it. Beside it shards are mapped and their
    # checksums checked (after reading into the page cache what it lacks of
    # them; neither faults fresh memory in, so neither slows the build much),
    # leaving a core to the build's imports (_threads_beside_build); a copying load waits
    # for the build where its fresh memory would slow the build as much as
    # it gains (_load_after_build), else runs beside it, as does every load
    # of shards the page cache lacks.
    loader = ThreadPoolExecutor(1, thread_name_prefix="orvatensors-load")
    try:
        files = _checkpoint_files(folder)
        cached = residency.in_page_cache(files) if device == "cpu" and files else None
        fits = _load_after_build(files, device, cached)
        if mmap is None:
            mmap = "verified" if fits else False
        filled = loader.submit(_fill_page_cache, files) if (mmap or fits) and cached is not True else None
        stored = None if fits and not mmap else loader.submit(torch_bridge._stored_tensors, folder, device, dtype,
                                                              mmap, _threads_beside_build() if mmap else None)
        import transformers  # after the reads have started: a first import of it takes a while

        config, model_kwargs = transformers.AutoConfig.from_pretrained(folder, return_unused_kwargs=True, **kwargs)
        if model_class is None:
            model_class = _model_class(config, folder)
        build_dtype = dtype or _torch_dtype(config.dtype)
        if stored is None and build_dtype is None:  # the dtype of the tensors stored decides
            stored = loader.submit(torch_bridge._stored_tensors, folder, device, dtype)
        if build_dtype is None:
            build_dtype = _stored_float_dtype(stored.result()[0]) or torch.get_default_dtype()
        model = _build(model_class, config, build_dtype, model_kwargs)
        if filled is not None:
            filled.result()
        loaded = torch_bridge._stored_tensors(folder, device, dtype) if stored is None else stored.result()
        missing, unexpected = torch_bridge._load_state(model, loaded)
    finally:
        loader.shutdown(wait=False)  # a failed build does not wait for the load, whose tensors nobody takes
    model.tie_weights()
    ignore_missing = _ignored(getattr(model, "_keys_to_ignore_on_load_missing", None))
    ignore_unexpected = _ignored([*(getattr(model, "_keys_to_ignore_on_load_unexpected", None) or ()),
                                  *_STALE_BUFFERS])
    missing = [name for name in missing if ignore_missing is None or not ignore_missing.search(name)]
    missing += [name for name in torch_bridge.names_on_meta(model) if name not in missing]
    unexpected = [name for name in unexpected if not ignore_unexpected.search(name)]
    if missing or unexpected:
        raise torch_bridge._mismatch_error(folder, model, missing, unexpected)

    if device != "cpu":
        model.to(device)  # the buffers the model built; the loaded tensors are there already
    model.config.dtype = build_dtype
    if getattr(model, "generation_config", None) is not None and \
            os.path.isfile(os.path.join(folder, GENERATION_CONFIG_NAME)):
        model.generation_config = transformers.GenerationConfig.from_pretrained(folder)
    return model.eval()


def _first_float_dtype(model: Any) -> Any:
    for tensor in model.state_dict().values():
        if tensor.is_floating_point():
            return tensor.dtype
    return None


def save_pretrained(model: Any, folder: str | os.PathLike[str], *, max_shard_size: int | str = "5GB",
                    **options: Any) -> None:
    """Saves a transformers model into a folder from_pretrained reads back:
    config.json (and generation_config.json when the model has a generation
    config) beside an ORVA checkpoint of shards and their index
    (orvatensors.torch.save_model: tied weights stored once). options are
    those of save_file (metadata, compression, level, checksum, shuffle,
    chunk_size). convert_file(folder, out, to="safetensors") makes of it a
    folder that transformers' own from_pretrained loads. sign=(key, cert)
    or (key, cert, chain) signs the folder last, the configuration included
    (model.sig: orvatensors.signing)."""
    signer = signer_of(options.pop("sign", None))
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    config = copy.deepcopy(model.config)
    config.architectures = [type(model).__name__]
    config.dtype = _first_float_dtype(model) or config.dtype
    metadata = {"format": "pt", **(options.pop("metadata", None) or {})}
    torch_bridge.save_model(model, folder, metadata, max_shard_size=max_shard_size, **options)
    durable = options.get("durable", True)
    _write_text(os.path.join(folder, CONFIG_NAME), config.to_json_string(use_diff=True), durable)
    generation_config = getattr(model, "generation_config", None)
    if generation_config is not None and getattr(model, "can_generate", lambda: False)():
        _write_text(os.path.join(folder, GENERATION_CONFIG_NAME), generation_config.to_json_string(use_diff=True),
                    durable)
    if signer is not None:
        with folder_lock(folder):
            sign_model(signer, folder, durable=durable)


def _write_text(path: str, text: str, durable: bool) -> None:
    """A side file replaced whole, as the shards are."""
    data = memoryview(text.encode())

    def write(staged: atomic.Staged) -> None:
        done = 0
        while done < len(data):
            done += os.write(staged.fd, data[done:])

    atomic.replace_file(path, write, durable=durable)
