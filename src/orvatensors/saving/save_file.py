"""save_file: NumPy arrays or torch tensors into an ORVA container."""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

import numpy as np

from orvatensors.formats import dtypes
from orvatensors.saving.container_writer import DEFAULT_CHECKSUM, SaveOptions, TensorSource, write_container
from orvatensors.signing.signer import sign_model, signer_of


def save_file(tensors: Mapping[str, Any], path: str | os.PathLike[str], metadata: dict[str, Any] | None = None,
              compression: str | None = None, level: int = 3, checksum: str | None = DEFAULT_CHECKSUM,
              shuffle: bool | str = False, chunk_size: int | None = None, *, durable: bool = True,
              threads: int | None = None, sign: Any = None) -> None:
    """Writes the tensors, in the mapping's order, to an ORVA container.

    compression "zstd" compresses each tensor (at `level`, 1 to 22) where that
    saves at least 5%; checksum "crc32" (the default) or "sha256" stores a
    checksum of every payload (of every chunk), verified on load, None none;
    shuffle=True byte-shuffles every tensor of multi-byte elements (better
    compression of floats; chunked tensors chunk by chunk), "auto" only those
    that end up compressed; chunk_size splits tensors into independently
    stored chunks of that many logical bytes. metadata maps str keys to str,
    bool, int in [0, 2**64), or lists of str or of int in [0, 2**32); other
    values are refused (quote them, as str, to store them as text); the keys
    of the file's own layout are refused, except general.alignment (an int,
    the alignment written). torch tensors on a device are copied to host
    memory first; tensors that share memory are each stored in full.

    The file appears under `path` only when complete, flushed to disk
    (durable=False skips the flushes), with the permission bits of the file it
    replaces; a symbolic link at `path` keeps pointing at the new file.

    Tensors (and chunks) are compressed and checksummed on `threads` worker
    threads, by default one per core this process may use, and written in
    order: the file is byte for byte the same whatever the count.

    sign=(key, cert) or (key, cert, chain), PEM files, signs the file once it
    is in place: its bundle PATH.sig (orvatensors.signing) is written last,
    replacing the one an earlier save left. The key is read (its passphrase
    asked for) before anything is written."""
    signer = signer_of(sign)
    sources = [as_source(name, value) for name, value in tensors.items()]
    options = SaveOptions(compression=compression, level=level, checksum=checksum, shuffle=shuffle,
                          chunk_size=chunk_size, threads=threads)
    write_container(os.fspath(path), sources, metadata, options, durable=durable)
    if signer is not None:
        sign_model(signer, path, durable=durable)


def as_source(name: str, value: Any) -> TensorSource:
    """The logical bytes of an array or tensor, little-endian and C-ordered."""
    if not isinstance(name, str):
        raise TypeError(f"tensor names must be str, not {type(name).__name__}")
    if type(value).__module__.startswith("torch"):
        tensor = value.detach()
        if tensor.device.type != "cpu":
            tensor = tensor.cpu()
        dtype = dtypes.name_of_torch(tensor.dtype)
        import torch

        if tensor.dtype == torch.bool:
            tensor = tensor.view(torch.uint8)  # a copy of booleans keeps only true or false, not the byte
        tensor = tensor.contiguous()

        data = tensor.reshape(-1).view(torch.uint8).numpy()
        return TensorSource(name, dtype, list(tensor.shape), data=data)
    array = np.asarray(value)
    if array.dtype.byteorder == ">":
        array = array.astype(array.dtype.newbyteorder("<"))
    dtype = dtypes.name_of_numpy(array.dtype)
    array = array if array.flags.c_contiguous else array.copy(order="C")  # keeps 0-d arrays 0-d
    return TensorSource(name, dtype, list(array.shape), data=array.reshape(-1).view(np.uint8))
