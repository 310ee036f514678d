"""orvatensors: tensor file I/O for GPU loading; the native work lives in orvatensors.cpp.

    load_file(path, device="cpu", framework="numpy", tensors=None, shard=None, mmap=False,
              process_group=None, dtype=None)   # an ORVA or safetensors file, a checkpoint directory or index
    open(path)                      # lazy: keys(), metadata(), get_tensor(name, dtype=None), get_slice()[...]
    save_file(tensors, path, metadata=None, compression=None, level=3, checksum="crc32",
              shuffle=False, chunk_size=None, *, durable=True)
    save_kv_file(entries, path, *, compression=None, level=3, checksum="sha256",
                 shuffle=False, durable=True)   # a list of KVEntry into a DIDIRE file
    save_checkpoint(tensors, directory, max_shard_size="5GB", ...)  # ORVA shards and their index
    convert_file(src, dst, ...)     # safetensors <-> ORVA, files or checkpoint directories
    orvatensors.torch               # save_model, load_model: torch modules, tied weights stored once
    orvatensors.transformers        # from_pretrained, save_pretrained: transformers models from ORVA folders
    edit_metadata(path, changes)    # footer overlay
"""
import typing as _typing

# The one place the version is written: pyproject.toml reads it from here.
__version__ = "0.1.0"

# Imported on first use: `from orvatensors import cpp` must not pull in NumPy
# and the rest of the package (tools that need only the native module, and
# the sanitized test runs, import it alone).
_EXPORTS = {
    "CheckpointHandle": "orvatensors.checkpoints.checkpoint_handle",
    "ContainerHandle": "orvatensors.loading.file_handle",
    "DeviceArray": "orvatensors.loading.device",
    "KVEntry": "orvatensors.loading.kv_entries",
    "MissingEntryError": "orvatensors.formats.native",
    "TensorSlice": "orvatensors.loading.file_handle",
    "WriteError": "orvatensors.storage.atomic",
    "convert_file": "orvatensors.checkpoints.convert_file",
    "edit_metadata": "orvatensors.saving.edit_metadata",
    "load_file": "orvatensors.checkpoints.load_file",
    "open": "orvatensors.checkpoints.checkpoint_handle",
    "save_checkpoint": "orvatensors.checkpoints.save_checkpoint",
    "save_file": "orvatensors.saving.save_file",
    "save_kv_file": "orvatensors.saving.kv_file",
}
__all__ = sorted(_EXPORTS)

if _typing.TYPE_CHECKING:
    from orvatensors.checkpoints.convert_file import convert_file
    from orvatensors.checkpoints.checkpoint_handle import CheckpointHandle, open
    from orvatensors.checkpoints.load_file import load_file
    from orvatensors.checkpoints.save_checkpoint import save_checkpoint
    from orvatensors.formats.native import MissingEntryError
    from orvatensors.loading.device import DeviceArray
    from orvatensors.loading.file_handle import ContainerHandle, TensorSlice
    from orvatensors.loading.kv_entries import KVEntry
    from orvatensors.saving.edit_metadata import edit_metadata
    from orvatensors.saving.kv_file import save_kv_file
    from orvatensors.saving.save_file import save_file
    from orvatensors.storage.atomic import WriteError


def __getattr__(name: str) -> object:
    import importlib

    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'orvatensors' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    # The exports, the submodules loaded so far and the module's own dunders.
    own = {name for name in globals() if not name.startswith("_") or name.startswith("__")}
    return sorted(own | set(_EXPORTS))
