"""open(): a lazy handle on a file (loading/file_handle.py), or on every
file of a checkpoint at once."""
from __future__ import annotations

import os
from typing import Any

from orvatensors.checkpoints.shards import names_checkpoint, open_checkpoint
from orvatensors.formats.escaping import escapes_messages
from orvatensors.loading.file_handle import ContainerHandle, TensorSlice
from orvatensors.signing.loads import SignedLoad, check_options


class CheckpointHandle:
    """An open checkpoint: every file parsed once and held open, one handle
    over all of them (keys, metadata, get_tensor, get_slice). Close it, or
    use it as a context manager."""

    def __init__(self, path: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu",
                 signed: SignedLoad | None = None):
        self._signed = signed
        self._checkpoint, self._opened = open_checkpoint(path, lambda p: ContainerHandle(p, framework, device,
                                                                                         signed),
                                                         lambda h: h.keys(), lambda h: h._container.kind)
        self._where = {name: handle for handle, names in self._opened for name in names}
        if signed is not None:
            try:
                signed.check_index(self._checkpoint.index, self._checkpoint.index_identity)
            except BaseException:
                self.close()
                raise

    @property
    def files(self) -> list[str]:
        """The paths of the checkpoint's files, in order."""
        return list(self._checkpoint.files)

    def keys(self) -> list[str]:
        """Tensor names, in shard order."""
        return list(self._where)

    def metadata(self) -> dict[str, Any]:
        """The metadata every file agrees on, then the index's own entries
        (total_size) that no file sets."""
        common: dict[str, Any] | None = None
        for handle, _ in self._opened:
            entries = handle.metadata()
            common = entries if common is None else {k: v for k, v in common.items()
                                                       if k in entries and entries[k] == v}
        common = common or {}
        return {**common, **{k: v for k, v in self._checkpoint.index_metadata.items() if k not in common}}

    def get_tensor(self, name: str, dtype: Any = None) -> Any:
        """The tensor; dtype= casts a floating one as load_file's does."""
        return self._handle_of(name).get_tensor(name, dtype)

    def get_slice(self, name: str) -> TensorSlice:
        return self._handle_of(name).get_slice(name)

    def close(self) -> None:
        for handle, _ in self._opened:
            handle.close()
        if self._signed is not None:
            self._signed.close()

    def __enter__(self) -> CheckpointHandle:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __contains__(self, name: object) -> bool:
        return name in self._where

    def _handle_of(self, name: str) -> ContainerHandle:
        try:
            return self._where[name]
        except KeyError:
            raise KeyError(f"{self._checkpoint.label}: no tensor named {name!r}") from None


@escapes_messages
def open(path: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu", *,
         signature: str | os.PathLike[str] | None = None,
         roots: str | os.PathLike[str] | None = None) -> ContainerHandle | CheckpointHandle:
    """Opens an ORVA container or a safetensors file lazily: keys(),
    metadata(), get_tensor(name), get_slice(name)[...]; a context manager that
    closes its descriptor. A directory or an *.index.json opens every file of
    the checkpoint as one handle.

    signature= and roots= (as load_file takes them) check the bundle now,
    and hash each file in full before the first metadata(), tensor or slice
    from it is returned (again only if it changed since); keys() are the
    names in the headers, read before."""
    signed = SignedLoad(path, signature, roots) if check_options(signature, roots) else None
    try:
        if names_checkpoint(path):
            return CheckpointHandle(path, framework, device, signed)
        return ContainerHandle(path, framework, device, signed, owns_signed=True)
    except BaseException:
        if signed is not None:
            signed.close()
        raise
