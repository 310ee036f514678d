"""Builds DIDIRE file bytes field by field, independently of the module's
writer, and parses or decodes them through the module."""
import os

from orva_bytes import Builder

ENTRY_KEYS = ["entry_id", "name", "layer_id", "kv_role", "sequence_id", "token_start", "token_count", "shape",
              "dtype", "payload_offset", "logical_nbytes", "stored_nbytes", "flags", "codec", "shuffle_elem_size",
              "checksum_type", "checksum"]


def entry(name="k", dtype="F16", shape=(2,), offset=0, logical=None, stored=None, **fields):
    """An entry record description; other fields: layer_id, kv_role,
    sequence_id, token_start, token_count, flags, codec, shuffle_elem_size,
    reserved, checksum_type, checksum (32 bytes)."""
    size = 2
    for dim in shape:
        size *= dim
    logical = size if logical is None else logical
    record = dict(name=name, layer_id=0, kv_role=0, sequence_id=0, token_start=0, token_count=0,
                  shape=list(shape), dtype=dtype, payload_offset=offset, logical_nbytes=logical,
                  stored_nbytes=logical if stored is None else stored, flags=0, codec=0, shuffle_elem_size=0,
                  reserved=0, checksum_type=0, checksum=bytes(32))
    record.update(fields)
    return record


def _record(b, e):
    b.text(e["name"]).u32(e["layer_id"]).u32(e["kv_role"]).u64(e["sequence_id"]).u64(e["token_start"])
    b.u64(e["token_count"], counts=True).u32(len(e["shape"]), counts=True)
    for dim in e["shape"]:
        b.u64(dim)
    b.text(e["dtype"]).u64(e["payload_offset"], counts=True).u64(e["logical_nbytes"], counts=True)
    b.u64(e["stored_nbytes"], counts=True).u32(e["flags"]).u32(e["codec"]).u32(e["shuffle_elem_size"], counts=True)
    b.u32(e["reserved"]).u32(e["checksum_type"]).raw(e["checksum"])


def kv_file(entries=(), metadata=(), payload=b"", alignment=32, version=1, magic=b"OVKV", entry_count=None,
            metadata_count=None):
    """A Builder holding the whole file: header, metadata (key, tag, value),
    records, zero padding up to `alignment` (None: none), then the payload."""
    b = Builder().raw(magic).u32(version)
    b.u64(len(entries) if entry_count is None else entry_count, counts=True)
    b.u64(len(metadata) if metadata_count is None else metadata_count, counts=True)
    for key, tag, value in metadata:
        b.entry(key, tag, value)
    for e in entries:
        _record(b, e)
    if alignment:
        b.raw(bytes(-len(b.data) % alignment))
    b.raw(payload)
    return b


def parse_kv(cpp, data, label="c.kv", size=None):
    fd = os.memfd_create("kv-test")
    try:
        os.write(fd, bytes(data))
        return cpp.parse_kv_fd(fd, label, len(data) if size is None else size)
    finally:
        os.close(fd)


def decode_args(parsed, e):
    """The arguments 3 to 11 of decode_kv_entry_fd for an entry dict."""
    return (e["name"], parsed["payload_offset"] + e["payload_offset"], e["stored_nbytes"], e["logical_nbytes"],
            e["flags"], e["codec"], e["shuffle_elem_size"], e["checksum_type"], e["checksum"])
