"""orvatensors: tensor file I/O for GPU loading; the native work lives in orvatensors.cpp.

    load_file(path, device="cpu", framework="numpy", tensors=None, shard=None, mmap=False)
    open(path)                      # lazy: keys(), metadata(), get_tensor(), get_slice()[...]
    save_file(tensors, path, metadata=None, compression=None, level=3, checksum=None,
              shuffle=False, chunk_size=None)
    convert_file(src, dst, ...)     # safetensors <-> ORVA
    edit_metadata(path, changes)    # footer overlay
"""
from orvatensors.convert import convert_file
from orvatensors.device import DeviceArray
from orvatensors.editing import edit_metadata
from orvatensors.handle import ContainerHandle, TensorSlice, open
from orvatensors.loading import KVEntry, load_file
from orvatensors.native import MissingEntryError
from orvatensors.saving import save_file

__all__ = ["ContainerHandle", "DeviceArray", "KVEntry", "MissingEntryError", "TensorSlice", "convert_file",
           "edit_metadata", "load_file", "open", "save_file"]
