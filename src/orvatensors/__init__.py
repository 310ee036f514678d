"""orvatensors: tensor file I/O for GPU loading; the native work lives in orvatensors.cpp.

    load_file(path, device="cpu", framework="numpy", tensors=None, shard=None, mmap=False,
              process_group=None)   # an ORVA or safetensors file, a checkpoint directory or index
    open(path)                      # lazy: keys(), metadata(), get_tensor(), get_slice()[...]
    save_file(tensors, path, metadata=None, compression=None, level=3, checksum="crc32",
              shuffle=False, chunk_size=None, *, durable=True)
    save_kv_file(entries, path, *, compression=None, level=3, checksum="sha256",
                 shuffle=False, durable=True)   # a list of KVEntry into a DIDIRE file
    save_checkpoint(tensors, directory, max_shard_size="5GB", ...)  # ORVA shards and their index
    convert_file(src, dst, ...)     # safetensors <-> ORVA, files or checkpoint directories
    orvatensors.torch               # save_model, load_model: torch modules, tied weights stored once
    edit_metadata(path, changes)    # footer overlay
"""
import typing as _typing

# The one place the version is written: pyproject.toml reads it from here.
__version__ = "0.1.0"

# Imported on first use: `from orvatensors import cpp` must not pull in NumPy
# and the rest of the package (tools that need only the native module, and
# the sanitized test runs, import it alone).
_EXPORTS = {
    "CheckpointHandle": "orvatensors.checkpoint",
    "ContainerHandle": "orvatensors.handle",
    "DeviceArray": "orvatensors.device",
    "KVEntry": "orvatensors.loading",
    "MissingEntryError": "orvatensors.native",
    "TensorSlice": "orvatensors.handle",
    "WriteError": "orvatensors.atomic",
    "convert_file": "orvatensors.convert",
    "edit_metadata": "orvatensors.editing",
    "load_file": "orvatensors.loading",
    "open": "orvatensors.handle",
    "save_checkpoint": "orvatensors.checkpoint",
    "save_file": "orvatensors.saving",
    "save_kv_file": "orvatensors.kv_saving",
}
__all__ = sorted(_EXPORTS)

if _typing.TYPE_CHECKING:
    from orvatensors.atomic import WriteError
    from orvatensors.checkpoint import CheckpointHandle, save_checkpoint
    from orvatensors.convert import convert_file
    from orvatensors.device import DeviceArray
    from orvatensors.editing import edit_metadata
    from orvatensors.handle import ContainerHandle, TensorSlice, open
    from orvatensors.kv_saving import save_kv_file
    from orvatensors.loading import KVEntry, load_file
    from orvatensors.native import MissingEntryError
    from orvatensors.saving import save_file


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
