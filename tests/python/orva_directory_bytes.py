"""Chunk, segment and expert records and footer overlays as bytes, built field
by field independently of the module's writers, on top of orva_bytes."""
import hashlib

from orva_bytes import STRING, U64, Builder, container

CHUNK_KEYS = ["tensor_id", "chunk_id", "logical_offset", "logical_size", "payload_offset", "stored_size", "codec",
              "flags", "checksum_type", "checksum"]
SEGMENT_KEYS = ["segment_id", "kind", "priority", "flags", "layer_start", "layer_end", "expert_start", "expert_end",
                "payload_offset", "payload_size", "first_tensor_id", "tensor_count", "prefetch_group", "device_hint",
                "cache_policy"]
EXPERT_KEYS = ["tensor_id", "layer_id", "expert_id", "expert_role", "segment_id", "prefetch_group", "cache_policy"]
NO_SEGMENT = 0xFFFFFFFF


def chunk(tensor_id, chunk_id, logical_offset, logical_size, payload_offset, stored_size, codec=0, flags=0,
          checksum_type=0, checksum=bytes(32), reserved=0):
    return dict(tensor_id=tensor_id, chunk_id=chunk_id, logical_offset=logical_offset, logical_size=logical_size,
                payload_offset=payload_offset, stored_size=stored_size, codec=codec, flags=flags,
                checksum_type=checksum_type, checksum=checksum, reserved=reserved)


def segment(segment_id, **fields):
    values = dict.fromkeys(SEGMENT_KEYS, 0)
    values.update(segment_id=segment_id, reserved=0)
    values.update(fields)
    return values


def expert(tensor_id, expert_id, **fields):
    values = dict(tensor_id=tensor_id, layer_id=0, expert_id=expert_id, expert_role=0, segment_id=NO_SEGMENT,
                  prefetch_group=0, cache_policy=0, reserved=0)
    values.update(fields)
    return values


def announcements(chunks=None, segments=None, experts=None):
    """Count and format entries for each directory given (None: not announced)."""
    entries = []
    for name, records in (("orva.chunk_directory", chunks), ("orva.segment_directory", segments),
                          ("orva.moe.expert_table", experts)):
        if records is not None:
            entries += [(f"{name}.count", U64, len(records)), (f"{name}.format", STRING, "v1")]
    return entries


def with_directories(tensors=(), metadata=(), chunks=None, segments=None, experts=None, payload=b"", alignment=32,
                     announce=True):
    """A Builder of a container whose chunk, segment and expert records follow
    its tensor records. The directories given (even empty) are announced in
    the metadata unless announce is False. Offsets, sizes and ids of the
    records count as length fields for the mutation tests."""
    entries = list(metadata) + (announcements(chunks, segments, experts) if announce else [])
    b = container(tensors=tensors, metadata=entries, alignment=None)
    for c in chunks or ():
        b.u32(c["tensor_id"], counts=True).u32(c["chunk_id"])
        for key in ("logical_offset", "logical_size", "payload_offset", "stored_size"):
            b.u64(c[key], counts=True)
        b.u32(c["codec"]).u32(c["flags"]).u32(c["checksum_type"]).u32(c["reserved"]).raw(c["checksum"])
    for s in segments or ():
        for key in SEGMENT_KEYS[:8]:
            b.u32(s[key])
        b.u64(s["payload_offset"], counts=True).u64(s["payload_size"], counts=True)
        b.u32(s["first_tensor_id"], counts=True).u32(s["tensor_count"], counts=True)
        for key in SEGMENT_KEYS[12:]:
            b.u32(s[key])
        b.u32(s["reserved"])
    for e in experts or ():
        b.u32(e["tensor_id"], counts=True)
        for key in EXPERT_KEYS[1:]:
            b.u32(e[key])
        b.u32(e["reserved"])
    if alignment:
        b.raw(bytes(-len(b.data) % alignment))
    b.raw(payload)
    return b


def overlay_body(entries, magic=b"OVTF", count=None, extra=b""):
    body = Builder().raw(magic).u64(len(entries) if count is None else count, counts=True)
    for key, tag, value in entries:
        body.entry(key, tag, value)
    return body.raw(extra)


def with_overlay(base, entries=(), generation=1, body=None, **trailer):
    """`base` (bytes or Builder) followed by an overlay body and its trailer.
    trailer may override generation, overlay_offset, overlay_size, base_size,
    checksum and magic; the body's fields keep their places as length fields."""
    b = Builder()
    if isinstance(base, Builder):
        b.raw(base.data)
        b.fields = list(base.fields)
    else:
        b.raw(base)
    base_size = len(b.data)
    body = overlay_body(entries) if body is None else body
    offset = len(b.data)
    b.raw(body.data)
    b.fields += [(offset + at, width) for at, width in body.fields]
    b.raw(trailer.get("magic", b"OVTF"))
    b.u64(trailer.get("generation", generation))
    b.u64(trailer.get("overlay_offset", offset), counts=True)
    b.u64(trailer.get("overlay_size", len(body.data)), counts=True)
    b.u64(trailer.get("base_size", base_size), counts=True)
    b.raw(trailer.get("checksum", hashlib.sha256(bytes(body.data)).digest()))
    return b


def chunk_dicts(record):
    """The chunk descriptions of a parsed tensor record, as decode_chunks_fd takes them."""
    return [dict(zip(CHUNK_KEYS, values)) for values in record[13]]
