"""Builds ORVA container bytes field by field, independently of the module's
writer, and parses bytes through both parse entries."""
import ctypes
import os
import struct

U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, BOOL, STRING, ARRAY = range(13)

_SCALARS = {U8: "<B", I8: "<b", U16: "<H", I16: "<h", U32: "<I", I32: "<i", U64: "<Q", I64: "<q",
            F32: "<f", F64: "<d"}


class Builder:
    """A growing byte string that remembers where its length and count fields lie."""

    def __init__(self):
        self.data = bytearray()
        self.fields = []  # (offset, width) of every length or count field

    def raw(self, data):
        self.data += data
        return self

    def u32(self, value, counts=False):
        if counts:
            self.fields.append((len(self.data), 4))
        self.data += struct.pack("<I", value)
        return self

    def u64(self, value, counts=False):
        if counts:
            self.fields.append((len(self.data), 8))
        self.data += struct.pack("<Q", value)
        return self

    def text(self, value):
        value = value.encode() if isinstance(value, str) else value
        return self.u64(len(value), counts=True).raw(value)

    def compact(self, value):
        value = value.encode() if isinstance(value, str) else value
        return self.u32(len(value), counts=True).raw(value)

    def value(self, tag, value):
        """value of ARRAY is (element tag, [elements])."""
        if tag in _SCALARS:
            return self.raw(struct.pack(_SCALARS[tag], value))
        if tag == BOOL:
            return self.raw(bytes([value]))
        if tag == STRING:
            return self.text(value)
        if tag == ARRAY:
            element_tag, items = value
            self.u32(element_tag).u64(len(items), counts=True)
            for item in items:
                self.value(element_tag, item)
            return self
        return self.u32(0)

    def entry(self, key, tag, value):
        return self.text(key).u32(tag).value(tag, value)


def tensor(name, dtype="U8", shape=(1,), offset=0, **optional):
    """A tensor record description; optional keys: storage_format, stored_nbytes,
    tensor_flags, compression_codec, shuffle_elem_size, checksum (type, 32 bytes),
    directory_flags (else derived from the optional keys given)."""
    return dict(name=name, dtype=dtype, shape=list(shape), offset=offset, **optional)


def _record(b, t):
    keys = ["storage_format", "stored_nbytes", "tensor_flags", "compression_codec", "shuffle_elem_size", "checksum"]
    flags = t.get("directory_flags", sum(1 << i for i, k in enumerate(keys) if k in t))
    b.compact(t["name"]).u32(flags).u32(len(t["shape"]), counts=True)
    for dim in reversed(t["shape"]):
        b.u64(dim)
    b.compact(t["dtype"]).u64(t["offset"])
    if flags & 1:
        b.compact(t["storage_format"])
    if flags & 2:
        b.u64(t["stored_nbytes"])
    for bit, key in ((4, "tensor_flags"), (8, "compression_codec"), (16, "shuffle_elem_size")):
        if flags & bit:
            b.u32(t[key])
    if flags & 32:
        kind, field = t["checksum"]
        b.u32(kind).raw(field)


def container(tensors=(), metadata=(), payload=b"", alignment=32, version=1, magic=b"ORVA",
              tensor_count=None, metadata_count=None):
    """Returns a Builder holding the whole file: header, records, zero padding
    up to `alignment` (None: no padding), then the payload."""
    b = Builder().raw(magic).u32(version)
    b.u64(len(tensors) if tensor_count is None else tensor_count, counts=True)
    b.u64(len(metadata) if metadata_count is None else metadata_count, counts=True)
    for key, tag, value in metadata:
        b.entry(key, tag, value)
    for t in tensors:
        _record(b, t)
    if alignment:
        b.raw(bytes(-len(b.data) % alignment))
    b.raw(payload)
    return b


class _Buffer:
    def __init__(self, data):
        self.keep = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
        self.address = ctypes.addressof(self.keep)


def parse_buffer(cpp, data, label="t.orva", size=None):
    buffer = _Buffer(data)
    return cpp.parse_metadata_buffer(buffer.address, len(data) if size is None else size, label)


def parse_fd(cpp, data, label="t.orva", size=None):
    fd = os.memfd_create("orva-test")
    try:
        os.write(fd, bytes(data))
        return cpp.parse_metadata_fd(fd, label, len(data) if size is None else size)
    finally:
        os.close(fd)


def outcome(call):
    """The result of call(), or (exception type, message) when it raises."""
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - the caller judges the type
        return type(error), str(error)
