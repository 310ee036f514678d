"""What `orvatensors inspect` shows: a container's header, metadata,
directories and the checksums stored in them, as text or as one JSON
document, from the header alone; on request the digests of the whole payload
(which read all of it), every chunk, and the runtime and module entries
found. Text that comes from the file (names, keys, values, dtypes) is
escaped: a crafted file cannot drive the terminal."""
from __future__ import annotations

import os
from typing import Any

from orvatensors import cpp
from orvatensors.formats.container import CHECKSUM_NAMES, Container, TensorRecord, chunk_dicts
from orvatensors.loading.device import gpu_runtime
from orvatensors.formats.escaping import printable

FLAG_NAMES = {1: "compressed", 2: "shuffled"}
CODEC_NAMES = {0: "-", 1: "zstd"}


def registered_entries() -> list[str]:
    return [name for name in vars(cpp) if not name.startswith("__")]


def runtime_lines() -> list[str]:
    """Loads the GPU runtime and storage driver (host fallbacks where absent)
    and says what the module found."""
    runtime = gpu_runtime() or "none (host fallback)"
    if not cpp.is_cufile_found():
        driver = "none (host fallback)"
    elif cpp.is_hip_found():
        driver = "hipFile"
    else:
        version = cpp.cufile_version()
        known = f"{version // 1000}.{version % 1000 // 10}.{version % 10}" if version else "version unknown"
        driver = f"cuFile {known}"
    entries = registered_entries()
    return [f"gpu runtime: {runtime}", f"storage driver: {driver}",
            f"module entries ({len(entries)}): {', '.join(entries)}"]


def shown(value: Any, limit: int = 72) -> str:
    """A metadata value on one line, escaped; long strings and lists are cut
    short."""
    if isinstance(value, list) and len(value) > 8:
        return "[" + ", ".join(shown(v, 24) for v in value[:8]) + f", ... ({len(value)} items)]"
    if isinstance(value, list):
        return "[" + ", ".join(shown(v, 24) for v in value) + "]"
    text = printable(repr(value))
    return text if len(text) <= limit else text[:limit - 3] + "..."


def checksum_text(kind: int, field: bytes) -> str:
    text = CHECKSUM_NAMES.get(kind, str(kind))
    if kind == 1:
        text += f":{int.from_bytes(field[:4], 'little'):08x}"
    elif kind == 2:
        text += ":" + field[:8].hex()
    return text


def flags_text(flags: int, shuffle: int) -> str:
    text = "+".join(name for bit, name in FLAG_NAMES.items() if flags & bit) or "-"
    return text + (f"/{shuffle}" if flags & 2 else "")


def table(rows: list[tuple[str, ...]]) -> list[str]:
    """Aligned lines of the rows, each cell escaped first."""
    rows = [tuple(printable(cell) for cell in row) for row in rows]
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows]


def tensor_rows(records: list[TensorRecord]) -> list[tuple[str, ...]]:
    rows = [("id", "name", "dtype", "shape", "offset", "logical", "stored", "storage", "flags", "codec",
             "checksum")]
    for r in records:
        storage = r.storage_format + (f" ({len(r.chunks)} chunks)" if r.chunks else "")
        rows.append((str(r.tensor_id), r.name, r.dtype, "[" + ", ".join(map(str, r.shape)) + "]",
                     str(r.payload_offset), str(r.logical_nbytes), str(r.stored_nbytes), storage,
                     flags_text(r.tensor_flags, r.shuffle_elem_size),
                     CODEC_NAMES.get(r.compression_codec, str(r.compression_codec)),
                     checksum_text(r.checksum_type, r.checksum)))
    return rows


def chunk_rows(record: TensorRecord) -> list[tuple[str, ...]]:
    rows = [("chunk", "logical", "payload offset", "stored", "flags", "codec", "checksum")]
    for (_tid, chunk_id, logical_offset, logical_size, payload_offset, stored, codec, flags, ctype,
         field) in record.chunks:
        rows.append((str(chunk_id), f"[{logical_offset}, {logical_offset + logical_size})", str(payload_offset),
                     str(stored), flags_text(flags, record.shuffle_elem_size), CODEC_NAMES.get(codec, str(codec)),
                     checksum_text(ctype, field)))
    return rows


def dict_rows(items: list[dict[str, Any]]) -> list[tuple[str, ...]]:
    keys = list(items[0])
    return [tuple(keys)] + [tuple(str(item[k]) for k in keys) for item in items]


def payload_digests(container: Container) -> tuple[int, int, int, bytes]:
    """(start, end, CRC-32, SHA-256) of the payload region."""
    start = container.payload_start
    end = container.parsed.get("payload_end", container.size)
    crc = cpp.payload_crc32_fd(container.fd, container.label, start, end)
    sha = cpp.payload_sha256_fd(container.fd, container.label, start, end)
    return start, end, crc, sha


def text_lines(container: Container, *, digest: bool = False, chunks: bool = False) -> list[str]:
    """The header's lines; digest adds the payload's CRC-32 and SHA-256 (a
    read of every payload byte), chunks a table of each chunked tensor's
    chunks in place of their count."""
    parsed, metadata = container.parsed, container.metadata
    start = container.payload_start
    end = parsed.get("payload_end", container.size)
    lines = [f"file: {printable(container.path)} ({container.size} bytes)"]
    if container.kind == "DIDIRE":
        entries = container.entries
        lines.append(f"header: DIDIRE version {parsed['version']}, payload_offset {start}, {len(entries)} entries, "
                     f"{len(metadata)} metadata entries")
    elif container.kind == "safetensors":
        lines.append(f"header: safetensors, header_length {start}, {len(container.records)} tensors, "
                     f"{len(metadata)} metadata entries")
    else:
        records = container.records
        lines.append(f"header: ORVA version {parsed['version']}, header_length {start}, payload_end {end}, "
                     f"{len(records)} tensors, {len(metadata)} metadata entries")
        overlay = parsed["footer_overlay"]
        if overlay["present"]:
            lines.append(f"footer overlay: generation {overlay['generation']}, {overlay['overlay_size']} bytes "
                         f"at {overlay['overlay_offset']}, base size {overlay['base_size']}")
        if parsed["segments"] or parsed["moe_experts"]:
            lines.append(f"segments: {len(parsed['segments'])}, MoE experts: {len(parsed['moe_experts'])}")
    lines.append(f"metadata ({len(metadata)}):")
    lines += [f"  {printable(key)} = {shown(value)}" for key, value in metadata.items()]
    if container.kind == "DIDIRE":
        lines.append(f"entries ({len(container.entries)}):")
        if container.entries:
            lines += table(entry_rows(container.entries))
    else:
        lines.append(f"tensors ({len(container.records)}):")
        lines += table(tensor_rows(container.records))
        chunked = [record for record in container.records if record.chunks]
        if chunked and chunks:
            for record in chunked:
                lines.append(f"chunks of {printable(record.name)} ({len(record.chunks)}):")
                lines += table(chunk_rows(record))
        elif chunked:
            lines.append(f"chunks: {sum(len(r.chunks) for r in chunked)} in {len(chunked)} chunked "
                         f"tensor{'s' if len(chunked) > 1 else ''} (--chunks lists them)")
        for title, items in (("segments", parsed["segments"]), ("MoE experts", parsed["moe_experts"])):
            if items:
                lines.append(f"{title} ({len(items)}):")
                lines += table(dict_rows(items))
    lines.append(f"payload region: [{start}, {end}), {end - start} bytes")
    if digest:
        _start, _end, crc, sha = payload_digests(container)
        lines += [f"payload crc32: {crc:08x}", f"payload sha256: {sha.hex()}"]
    return lines


def entry_rows(entries: list[dict[str, Any]]) -> list[tuple[str, ...]]:
    rows = [("id", "name", "layer", "role", "sequence", "tokens", "dtype", "shape", "offset", "logical", "stored",
             "flags", "codec", "checksum")]
    for e in entries:
        rows.append((str(e["entry_id"]), e["name"], str(e["layer_id"]), str(e["kv_role"]), str(e["sequence_id"]),
                     f"[{e['token_start']}, {e['token_start'] + e['token_count']})", e["dtype"],
                     "[" + ", ".join(map(str, e["shape"])) + "]", str(e["payload_offset"]),
                     str(e["logical_nbytes"]), str(e["stored_nbytes"]), flags_text(e["flags"], e["shuffle_elem_size"]),
                     CODEC_NAMES.get(e["codec"], str(e["codec"])), checksum_text(e["checksum_type"], e["checksum"])))
    return rows


def _plain(value: Any) -> Any:
    """JSON-ready: bytes as hex text, tuples as lists."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {key: _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    return value


def json_document(container: Container, *, digest: bool = False) -> dict[str, Any]:
    """Everything the header holds; digest adds the payload's CRC-32 and SHA-256."""
    start = container.payload_start
    end = container.parsed.get("payload_end", container.size)
    document: dict[str, Any] = {"file": os.fspath(container.path), "size": container.size,
                                "format": container.kind, "version": container.parsed["version"],
                                "metadata": _plain(container.metadata)}
    if container.kind == "DIDIRE":
        document["entries"] = _plain(container.entries)
    else:
        document["tensors"] = [_plain({**r._asdict(), "chunks": chunk_dicts(r)}) for r in container.records]
        for key in ("segments", "moe_experts", "footer_overlay"):
            document[key] = _plain(container.parsed[key])
    document["payload"] = {"start": start, "end": end}
    if digest:
        _start, _end, crc, sha = payload_digests(container)
        document["payload"].update(crc32=f"{crc:08x}", sha256=sha.hex())
    return document
