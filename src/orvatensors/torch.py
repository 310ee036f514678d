"""orvatensors.torch: torch modules saved and loaded whole.

    save_model(model, "model.orva")                     # or a directory, with max_shard_size=
    missing, unexpected = load_model(model, "model.orva")
    tensors = load_file("model.orva")                   # the state dict, aliases sharing storage
    with parameters_on_meta():                          # built without memory for its parameters
        model = Model(config)                           # nor the cost of initialising them

Tensors that share storage (tied embeddings) are stored once: the first name
in the state dict's order keeps the bytes, and the metadata names each other
one as an alias of it ({alias: stored name}), as safetensors' torch helpers
do. Loading copies into the model's own parameters, so parameters the model
ties stay tied; a parameter or buffer on the meta device takes the loaded
tensor itself, and every name tied to it the very same tensor."""
from __future__ import annotations

import inspect
import os
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from typing import Any

import orvatensors


def _aliases(state: Mapping[str, Any]) -> dict[str, str]:
    """{name: the first name of the same tensor}: names that view the very
    same bytes (storage, offset, shape, strides, dtype) as an earlier one.
    Meta tensors have no bytes: only the same tensor object is the same."""
    first: dict[tuple, str] = {}
    aliases = {}
    for name, tensor in state.items():
        if tensor.is_meta:
            key: tuple = ("meta", id(tensor))
        elif tensor.numel() == 0:
            continue
        else:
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
    empty = [name for name, tensor in state.items() if tensor.is_meta]
    if empty:
        raise ValueError(f"{os.fspath(path)}: {type(model).__name__} holds tensors on the meta device, which have no "
                         f"values to save: {', '.join(empty)}")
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


def _load_tensors(path: str | os.PathLike[str], device: str, dtype: Any, mmap: bool | str = False,
                  threads: int | None = None) -> dict[str, Any]:
    """load_file(framework="torch"), floating tensors as dtype when it is not None."""
    if dtype is None:
        return orvatensors.load_file(path, device=device, framework="torch", mmap=mmap, threads=threads)
    if "dtype" in inspect.signature(orvatensors.load_file).parameters:
        return orvatensors.load_file(path, device=device, framework="torch", mmap=mmap, threads=threads, dtype=dtype)
    # A load_file that lands tensors only as stored: each floating one is cast
    # after it, and the stored one dropped as soon as its cast exists.
    tensors = orvatensors.load_file(path, device=device, framework="torch", mmap=mmap, threads=threads)
    for name, tensor in tensors.items():
        if tensor.is_floating_point():
            tensors[name] = tensor.to(dtype)
    return tensors


def load_file(path: str | os.PathLike[str], device: str = "cpu", *, dtype: Any = None) -> dict[str, Any]:
    """load_file(framework="torch") of a file or checkpoint, with each alias
    its metadata names as the very tensor it stands for; floating tensors
    as dtype when it is given."""
    return _with_aliases(_load_tensors(path, device, dtype), _metadata(path))


@contextmanager
def parameters_on_meta() -> Iterator[None]:
    """Modules built inside register their parameters on the meta device:
    no memory is filled for them and their initialisation costs nothing,
    while buffers are built as the model builds them (rotary frequencies and
    the like, which no checkpoint holds). load_model then puts the loaded
    tensors in their place. It changes torch.nn.Module for the whole process
    while it lasts: build in one thread at a time."""
    import torch

    register = torch.nn.Module.register_parameter

    def register_on_meta(module: Any, name: str, param: Any) -> None:
        register(module, name, param)
        if param is not None and not param.is_meta:
            placed = type(param)(param.to("meta"), requires_grad=param.requires_grad)
            placed.__dict__.update(param.__dict__)
            # transformers' initialisers pass over tensors so marked (its own
            # loads mark what they loaded); on the meta device they would
            # only cost time, a few milliseconds a layer.
            placed._is_hf_initialized = True
            module._parameters[name] = placed

    torch.nn.Module.register_parameter = register_on_meta
    try:
        yield
    finally:
        torch.nn.Module.register_parameter = register


def names_on_meta(model: Any) -> list[str]:
    """The model's parameters and buffers still on the meta device (every
    name of a tied one)."""
    found = [name for name, tensor in model.named_parameters(remove_duplicate=False) if tensor.is_meta]
    return found + [name for name, tensor in model.named_buffers(remove_duplicate=False)
                    if tensor is not None and tensor.is_meta]


def _set_tensor(model: Any, name: str, tensor: Any) -> None:
    owner, _, leaf = name.rpartition(".")
    setattr(model.get_submodule(owner), leaf, tensor)


def _stored_tensors(path: str | os.PathLike[str], device: str = "cpu", dtype: Any = None, mmap: bool | str = False,
                    threads: int | None = None) -> tuple[dict[str, Any], dict[str, Any]]:
    """(the tensors the files hold, the same with every alias its metadata names)."""
    tensors = _load_tensors(path, device, dtype, mmap, threads)
    return tensors, _with_aliases(tensors, _metadata(path))


def _load_state(model: Any, stored: tuple[dict[str, Any], dict[str, Any]]) -> tuple[list[str], list[str]]:
    """Puts the stored tensors (_stored_tensors) into the model, as load_model
    does, and returns (missing, unexpected) names without judging them; a
    name still on the meta device is not among the missing (names_on_meta
    finds them once the caller has tied what it ties)."""
    tensors, restored = stored
    own = model.state_dict(keep_vars=True)
    loaded = {name: tensor for name, tensor in restored.items() if name in tensors or name in own}
    on_meta = {name for name, tensor in own.items() if tensor.is_meta}
    copied = model.load_state_dict({n: t for n, t in loaded.items() if n not in on_meta}, strict=False)
    assigned = model.load_state_dict({n: t for n, t in loaded.items() if n in on_meta}, strict=False, assign=True)

    tied: dict[str, list[str]] = {}
    for alias, name in _aliases(own).items():
        group = tied.setdefault(name, [name])
        group.append(alias)
        tied[alias] = group
    now = model.state_dict(keep_vars=True)
    for group in {id(group): group for group in tied.values()}.values():
        source = next((name for name in group if name in loaded), None)
        if group[0] in on_meta and source is not None:
            for name in group:
                if name != source:
                    _set_tensor(model, name, now[source])
                    now[name] = now[source]

    present = set(loaded)
    absent_both = set(assigned.missing_keys)
    missing = [name for name in copied.missing_keys if name in absent_both and not set(tied.get(name, ())) & present
               and not (name in now and now[name].is_meta)]
    unexpected = list(dict.fromkeys([*copied.unexpected_keys, *assigned.unexpected_keys]))
    return missing, unexpected


def _mismatch_error(path: str | os.PathLike[str], model: Any, missing: list[str], unexpected: list[str]) -> RuntimeError:
    """The error of a load whose tensors do not match the model's."""
    own = model.state_dict(keep_vars=True)
    absent = [name for name in missing if name in own]
    left = [name for name in missing if name not in own]
    problems = []
    if absent:
        problems.append("missing: " + ", ".join(absent))
    if left:
        problems.append(f"left on the meta device, and no checkpoint holds them: {', '.join(left)} "
                        "(build such buffers off the meta device)")
    if unexpected:
        problems.append("unexpected: " + ", ".join(unexpected))
    return RuntimeError(f"{os.fspath(path)}: the tensors do not match the state dict of "
                        f"{type(model).__name__} ({'; '.join(problems)})")


def load_model(model: Any, path: str | os.PathLike[str], strict: bool = True, device: str = "cpu", *,
               dtype: Any = None) -> tuple[list[str], list[str]]:
    """Loads a file or checkpoint into the model's own parameters and buffers;
    returns (missing, unexpected) names. Parameters and buffers on the meta
    device are replaced by the loaded tensors (load_state_dict(assign=True)),
    the others filled in place; a name the model ties to one that was loaded
    is not missing, and anything still on the meta device afterwards is.
    strict=True raises RuntimeError when either list is not empty. dtype
    loads floating tensors as that dtype."""
    missing, unexpected = _load_state(model, _stored_tensors(path, device, dtype))
    missing += [name for name in names_on_meta(model) if name not in missing]
    if strict and (missing or unexpected):
        raise _mismatch_error(path, model, missing, unexpected)
    return missing, unexpected
