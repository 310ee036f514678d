"""orvatensors.torch: torch modules saved and loaded whole.

    save_model(model, "model.orva")                     # or a directory, with max_shard_size=
    missing, unexpected = load_model(model, "model.orva")
    tensors = load_file("model.orva")                   # the state dict, aliases sharing storage

Tensors that share storage (tied embeddings) are stored once: the first name
in the state dict's order keeps the bytes, and the metadata names each other
one as an alias of it ({alias: stored name}), as safetensors' torch helpers
do. Loading copies into the model's own parameters, so parameters the model
ties stay tied."""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

import orvatensors


def _aliases(state: Mapping[str, Any]) -> dict[str, str]:
    """{name: the first name of the same tensor}: names that view the very
    same bytes (storage, offset, shape, strides, dtype) as an earlier one."""
    first: dict[tuple, str] = {}
    aliases = {}
    for name, tensor in state.items():
        if tensor.numel() == 0:
            continue
        key = (tensor.device, tensor.untyped_storage().data_ptr(), tensor.storage_offset(), tuple(tensor.shape),
               tensor.stride(), tensor.dtype)
        if key in first:
            aliases[name] = first[key]
        else:
            first[key] = name
    return aliases


def save_model(model: Any, path: str | os.PathLike[str], metadata: dict[str, Any] | None = None, *,
               max_shard_size: int | str | None = None, **options: Any) -> None:
    """Saves model.state_dict(), each shared tensor once, into an ORVA file,
    or with max_shard_size into a sharded checkpoint directory
    (save_checkpoint). options are those of save_file (compression, level,
    checksum, shuffle, chunk_size); metadata entries of the caller win over
    the alias entries."""
    state = model.state_dict()
    aliases = _aliases(state)
    kept = {name: tensor for name, tensor in state.items() if name not in aliases}
    metadata = {**aliases, **(metadata or {})}
    if max_shard_size is None:
        orvatensors.save_file(kept, path, metadata=metadata, **options)
    else:
        orvatensors.save_checkpoint(kept, path, max_shard_size=max_shard_size, metadata=metadata, **options)


def _with_aliases(tensors: dict[str, Any], metadata: Mapping[str, Any]) -> dict[str, Any]:
    """The loaded tensors, and each alias the metadata names as the tensor it stands for."""
    restored = dict(tensors)
    for alias, name in metadata.items():
        if alias not in tensors and isinstance(name, str) and name in tensors:
            restored[alias] = tensors[name]
    return restored


def _metadata(path: str | os.PathLike[str]) -> dict[str, Any]:
    with orvatensors.open(path) as handle:
        return handle.metadata()


def load_file(path: str | os.PathLike[str], device: str = "cpu") -> dict[str, Any]:
    """load_file(framework="torch") of a file or checkpoint, with each alias
    its metadata names as the very tensor it stands for."""
    return _with_aliases(orvatensors.load_file(path, device=device, framework="torch"), _metadata(path))


def load_model(model: Any, path: str | os.PathLike[str], strict: bool = True,
               device: str = "cpu") -> tuple[list[str], list[str]]:
    """Loads a file or checkpoint into the model's own parameters and buffers;
    returns (missing, unexpected) names. A name the model ties to one that
    was loaded is not missing. strict=True raises RuntimeError when either
    list is not empty."""
    tensors = orvatensors.load_file(path, device=device, framework="torch")
    expected = model.state_dict()
    loaded = {name: tensor for name, tensor in _with_aliases(tensors, _metadata(path)).items()
              if name in tensors or name in expected}
    result = model.load_state_dict(loaded, strict=False)
    unexpected = list(result.unexpected_keys)
    tied: dict[str, set[str]] = {}
    for alias, name in _aliases(expected).items():
        group = tied.setdefault(name, {name})
        group.add(alias)
        tied[alias] = group
    present = set(loaded)
    missing = [name for name in result.missing_keys if not (tied.get(name, set()) & present)]
    if strict and (missing or unexpected):
        problems = []
        if missing:
            problems.append("missing: " + ", ".join(missing))
        if unexpected:
            problems.append("unexpected: " + ", ".join(unexpected))
        raise RuntimeError(f"{os.fspath(path)}: the tensors do not match the state dict of "
                           f"{type(model).__name__} ({'; '.join(problems)})")
    return missing, unexpected
