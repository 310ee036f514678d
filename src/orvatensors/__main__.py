"""The main job: inspect an ORVA container through the native module.

    python -m orvatensors FILE                      # header, metadata, tensors, payload checksums
    python -m orvatensors --make-sample PATH        # write a small sample container
    python -m orvatensors --make-sample PATH PATH   # write it, inspect it, load it back and compare
    python -m orvatensors FILE --header-length N    # checksums of any file from offset N on
"""
import argparse
import hashlib
import os
import sys
import tempfile
import zlib

from orvatensors import cpp

FLAG_NAMES = {1: "compressed", 2: "shuffled"}
CHUNK_KEYS = ("tensor_id", "chunk_id", "logical_offset", "logical_size", "payload_offset", "stored_size", "codec",
              "flags", "checksum_type", "checksum")
SHOWN_CHUNKS = 8
CODEC_NAMES = {0: "-", 1: "zstd"}
CHECKSUM_NAMES = {0: "-", 1: "crc32", 2: "sha256"}


def registered_entries():
    return [name for name in vars(cpp) if not name.startswith("__")]


def print_runtime_report():
    """Loads the GPU runtime and storage driver (host fallbacks where absent)
    and says what the module found."""
    cpp.load_library_functions()
    if cpp.is_cuda_found():
        runtime = "CUDA"
    elif cpp.is_hip_found():
        runtime = "HIP"
    else:
        runtime = "none (host fallback)"
    print(f"gpu runtime: {runtime}")
    if not cpp.is_cufile_found():
        driver = "none (host fallback)"
    elif cpp.is_hip_found():
        driver = "hipFile"
    else:
        version = cpp.cufile_version()
        known = f"{version // 1000}.{version % 1000 // 10}.{version % 10}" if version else "version unknown"
        driver = f"cuFile {known}"
    print(f"storage driver: {driver}")


def shown(value, limit=72):
    """A metadata value on one line; long strings and lists are cut short."""
    if isinstance(value, list) and len(value) > 8:
        return "[" + ", ".join(shown(v, 24) for v in value[:8]) + f", ... ({len(value)} items)]"
    if isinstance(value, list):
        return "[" + ", ".join(shown(v, 24) for v in value) + "]"
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def flag_text(flags, shuffle):
    text = "+".join(name for bit, name in FLAG_NAMES.items() if flags & bit) or "-"
    return text + (f"/{shuffle}" if flags & 2 else "")


def checksum_text(checksum_type, checksum):
    text = CHECKSUM_NAMES.get(checksum_type, str(checksum_type))
    if checksum_type == 1:
        text += f":{int.from_bytes(checksum[:4], 'little'):08x}"
    elif checksum_type == 2:
        text += ":" + checksum[:8].hex()
    return text


def aligned(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows]


def chunk_table(name, shuffle, chunks):
    """The first chunks of a chunked tensor, one line each."""
    lines = [f"chunks of {name} ({len(chunks)}):"]
    rows = [("id", "logical", "stored at", "stored", "codec", "flags", "checksum")]
    for (_tensor, chunk_id, offset, size, payload_offset, stored, codec, flags, checksum_type,
         checksum) in chunks[:SHOWN_CHUNKS]:
        rows.append((str(chunk_id), f"[{offset}, {offset + size})", str(payload_offset), str(stored),
                     CODEC_NAMES.get(codec, str(codec)), flag_text(flags, shuffle),
                     checksum_text(checksum_type, checksum)))
    lines += aligned(rows)
    if len(chunks) > SHOWN_CHUNKS:
        lines.append(f"  ... ({len(chunks) - SHOWN_CHUNKS} more)")
    return lines


def directory_lines(parsed):
    """Segments and expert tags, when the container has them."""
    lines = []
    if parsed["segments"]:
        lines.append(f"segments ({len(parsed['segments'])}):")
        for s in parsed["segments"]:
            last = s["first_tensor_id"] + s["tensor_count"] - 1
            lines.append(f"  {s['segment_id']}: tensors {s['first_tensor_id']}..{last}, layers "
                         f"{s['layer_start']}-{s['layer_end']}, experts {s['expert_start']}-{s['expert_end']}, "
                         f"payload [{s['payload_offset']}, {s['payload_offset'] + s['payload_size']}), kind "
                         f"{s['kind']}, priority {s['priority']}, prefetch group {s['prefetch_group']}, device "
                         f"{s['device_hint']}, cache {s['cache_policy']}")
    if parsed["moe_experts"]:
        lines.append(f"MoE experts ({len(parsed['moe_experts'])}):")
        for e in parsed["moe_experts"]:
            segment = "-" if e["segment_id"] == 0xFFFFFFFF else e["segment_id"]
            lines.append(f"  {e['tensor_name']}: layer {e['layer_id']}, expert {e['expert_id']}, role "
                         f"{e['expert_role']}, segment {segment}, prefetch group {e['prefetch_group']}, cache "
                         f"{e['cache_policy']}")
    return lines


def tensor_table(records):
    rows = [("id", "name", "dtype", "shape", "offset", "logical", "stored", "storage", "flags", "codec",
             "checksum")]
    for (name, tensor_id, dtype, shape, offset, logical, stored, flags, codec, shuffle, checksum_type,
         checksum, storage, chunks) in records:
        storage_text = storage + (f" ({len(chunks)} chunks)" if chunks else "")
        rows.append((str(tensor_id), name, dtype, "[" + ", ".join(map(str, shape)) + "]", str(offset), str(logical),
                     str(stored), storage_text, flag_text(flags, shuffle), CODEC_NAMES.get(codec, str(codec)),
                     checksum_text(checksum_type, checksum)))
    lines = aligned(rows)
    for record in records:
        if record[13]:
            lines += chunk_table(record[0], record[9], record[13])
    return lines


def inspect_container(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        label = os.path.basename(path)
        parsed = cpp.parse_metadata_fd(fd, label, size)
        header_length, payload_end = parsed["header_length"], parsed["payload_end"]
        crc = cpp.payload_crc32_fd(fd, label, header_length, payload_end)
        sha = cpp.payload_sha256_fd(fd, label, header_length, payload_end)
    finally:
        os.close(fd)
    records = parsed["tensor_records"]
    metadata = parsed["metadata"]
    print(f"file: {path} ({size} bytes)")
    print(f"header: ORVA version {parsed['version']}, header_length {header_length}, payload_end {payload_end}, "
          f"{len(records)} tensors, {len(metadata)} metadata entries")
    overlay = parsed["footer_overlay"]
    if overlay["present"]:
        print(f"footer overlay: generation {overlay['generation']}, {overlay['overlay_size']} bytes "
              f"at {overlay['overlay_offset']}, base size {overlay['base_size']}, sha256 "
              f"{overlay['checksum'][:8].hex()}")
    print(f"metadata ({len(metadata)}):")
    for key, value in metadata.items():
        print(f"  {key} = {shown(value)}")
    print(f"tensors ({len(records)}):")
    for line in tensor_table(records) + directory_lines(parsed):
        print(line)
    print(f"payload region: [{header_length}, {payload_end}), {payload_end - header_length} bytes")
    print(f"payload crc32: {crc:08x}")
    print(f"payload sha256: {sha.hex()}")


def checksum_region(path, header_length):
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        label = os.path.basename(path)
        crc = cpp.payload_crc32_fd(fd, label, header_length, size)
        sha = cpp.payload_sha256_fd(fd, label, header_length, size)
    finally:
        os.close(fd)
    print(f"file: {path} ({size} bytes)")
    print(f"payload region: [{header_length}, {size})")
    print(f"payload crc32: {crc:08x}")
    print(f"payload sha256: {sha.hex()}")


def make_sample(path):
    """A small container: tensors of several dtypes, ZSTD-compressed where that
    pays off, one stored raw, one empty, one byte-shuffled with a CRC-32, one
    with a SHA-256, one in independently compressed chunks with a CRC-32
    each, two segments, two tensors tagged as experts, metadata of every type
    the writer stores, and a footer overlay that revises the metadata.
    Returns the logical bytes of each tensor, by name."""
    alignment = 64
    pieces = [
        ("token_embd.weight", "F16", [64, 32], "repeat"),
        ("blk.0.attn_norm.weight", "F32", [32], "noise"),
        ("blk.0.ffn_up.weight", "BF16", [32, 64], "repeat"),
        ("blk.0.ffn_up.mask", "BOOL", [0, 3], "noise"),
        ("output.scales", "F4", [5], "noise"),
        ("blk.0.ffn_down.weight", "F16", [256, 64], "layered"),
    ]
    chunked = {"blk.0.ffn_down.weight": 8192}
    sizes = {"F16": 2, "F32": 4, "BF16": 2, "BOOL": 1}
    directory = os.path.dirname(os.path.abspath(path))
    expected = {}
    with tempfile.TemporaryDirectory(dir=directory, prefix=".sample-") as scratch:
        source_path = os.path.join(scratch, "sources.bin")
        described = []
        with open(source_path, "wb") as source:
            for index, (name, dtype, shape, kind) in enumerate(pieces):
                count = 1
                for dim in shape:
                    count *= dim
                nbytes = (count + 1) // 2 if dtype == "F4" else count * sizes[dtype]
                if kind == "repeat":
                    data = bytes((i // 16 * 7 + index) & 0x0F for i in range(nbytes))
                elif kind == "layered":  # compressible, and different in every chunk
                    data = bytes((i // 16 * 7 + i // 8192 * 5 + index) & 0x1F for i in range(nbytes))
                else:
                    data = hashlib.sha256(name.encode()).digest() * (nbytes // 32 + 1)
                    data = data[:nbytes]
                described.append(dict(name=name, logical_dtype=dtype, shape=shape, logical_nbytes=nbytes,
                                      stored_nbytes=0, src_filename=source_path, src_offset=source.tell()))
                if name in chunked:
                    described[-1].update(chunk_size=chunked[name], chunk_checksum_type=1)
                source.write(data)
                expected[name] = data
        tensors = cpp.encode_file_tensors(os.path.join(scratch, "payload.bin"), described, 1, 3, 0.9)
        payload_end = sum(t["stored_nbytes"] for t in tensors)
        with open(tensors[1]["src_filename"], "rb") as payload:
            payload.seek(tensors[1]["payload_offset"])
            norm = payload.read(tensors[1]["stored_nbytes"])
        tensors[1]["checksum_type"] = 2
        tensors[1]["checksum"] = hashlib.sha256(norm).digest()

        # A byte-shuffled tensor: its stored bytes are the 4 byte planes.
        logical = bytes((i * 13 + 5) & 0xFF for i in range(4 * 48))
        planes = bytes(logical[j * 4 + i] for i in range(4) for j in range(48))
        planes_path = os.path.join(scratch, "planes.bin")
        with open(planes_path, "wb") as f:
            f.write(planes)
        tensors.append(dict(name="blk.0.attn_q.weight", logical_dtype="I32", shape=[48], payload_offset=payload_end,
                            tensor_flags=2, shuffle_elem_size=4, checksum_type=1,
                            checksum=zlib.crc32(planes).to_bytes(4, "little") + bytes(28),
                            src_filename=planes_path, src_offset=0))
        expected["blk.0.attn_q.weight"] = logical

        # Segment 0 holds the embedding, segment 1 the first layer's norm and
        # up projection; the two projections are tagged as experts 0 and 1.
        def payload_span(first, count):
            start = tensors[first]["payload_offset"]
            last = tensors[first + count - 1]
            return dict(payload_offset=start, payload_size=last["payload_offset"] + last["stored_nbytes"] - start)
        tensors[0]["segments"] = [dict(segment_id=0, **payload_span(0, 1)),
                                  dict(segment_id=1, first_tensor_id=1, tensor_count=2, kind=1, priority=1,
                                       **payload_span(1, 2))]
        tensors[2]["moe_expert"] = dict(layer_id=0, expert_id=0, segment_id=1)
        tensors[5]["moe_expert"] = dict(layer_id=0, expert_id=1, prefetch_group=1)
        metadata = {
            "general.architecture": "sample",
            "general.name": "orvatensors sample",
            "general.alignment": alignment,
            "sample.context_length": 4096,
            "sample.parameter_count": 2**33 + 5,
            "sample.tied_embeddings": True,
            "tokenizer.tokens": ["<s>", "</s>", "hello", "world"],
            "tokenizer.token_type": [3, 3, 1, 1],
            "orva.moe.n_experts": 2,
        }
        cpp.write_file(path, tensors, metadata, alignment)
    overlay = {"general.name": "orvatensors sample, revised", "sample.revision": 2}
    cpp.append_footer_overlay_file(path, overlay, 1)
    compressed = sum(1 for t in tensors if t.get("tensor_flags", 0) & 1)
    chunks = sum(len(t.get("chunks", [])) for t in tensors)
    print(f"wrote {path}: {len(tensors)} tensors ({compressed} ZSTD-compressed, {chunks} chunks), "
          f"{len(metadata)} metadata entries, footer overlay of {len(overlay)}")
    return expected


def load_tensors(path, expected=None):
    """Decodes every tensor into device memory (host memory without a GPU
    runtime), reads it back and, for a sample made in this run, compares it
    with the bytes it was made from."""
    on_device = cpp.is_cuda_found() or cpp.is_hip_found()
    allocate, free = (cpp.gpu_malloc, cpp.gpu_free) if on_device else (cpp.cpu_malloc, cpp.cpu_free)
    fd = os.open(path, os.O_RDONLY)
    failures = 0
    try:
        label = os.path.basename(path)
        parsed = cpp.parse_metadata_fd(fd, label, os.fstat(fd).st_size)
        print(f"loading {len(parsed['tensor_records'])} tensors into {'device' if on_device else 'host'} memory:")
        for (name, _id, _dtype, _shape, offset, logical, stored, flags, codec, shuffle, checksum_type, checksum,
             storage, chunks) in parsed["tensor_records"]:
            address = allocate(max(logical, 1))
            if not address:
                raise RuntimeError(f"{label}: could not allocate {logical} bytes for tensor {name}")
            try:
                if storage == "chunked_raw_dense":
                    cpp.decode_chunks_fd(fd, label, name, parsed["header_length"],
                                         [dict(zip(CHUNK_KEYS, chunk)) for chunk in chunks], logical, shuffle,
                                         address, on_device)
                else:
                    cpp.decode_payload_fd(fd, label, name, parsed["header_length"] + offset, stored, logical,
                                          flags, codec, shuffle, checksum_type, checksum, address, on_device)
                data = cpp.read_buffer(address, logical) if logical else b""
            finally:
                free(address)
            verdict = ""
            if expected is not None:
                same = expected.get(name) == data
                failures += not same
                verdict = "  bytes match the source" if same else "  BYTES DIFFER FROM THE SOURCE"
            pieces = f" in {len(chunks)} chunks" if chunks else ""
            print(f"  {name}: {stored} stored{pieces} -> {logical} bytes, sha256 "
                  f"{hashlib.sha256(data).hexdigest()[:16]}{verdict}")
    finally:
        os.close(fd)
    return failures


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m orvatensors", description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", help="the container to inspect")
    parser.add_argument("--make-sample", metavar="PATH", help="write a sample container to PATH")
    parser.add_argument("--header-length", type=int,
                        help="do not parse: checksum the file from this offset on")
    args = parser.parse_args(argv)
    if args.make_sample is None and args.file is None:
        parser.error("give a FILE to inspect or --make-sample PATH")
    try:
        expected = None
        if args.make_sample is not None:
            made = make_sample(args.make_sample)
            if args.file is not None and os.path.abspath(args.file) == os.path.abspath(args.make_sample):
                expected = made
        if args.file is None:
            return 0
        print_runtime_report()
        entries = registered_entries()
        print(f"module entries ({len(entries)}): {', '.join(entries)}")
        if args.header_length is not None:
            checksum_region(args.file, args.header_length)
        else:
            inspect_container(args.file)
            if load_tensors(args.file, expected):
                print("error: loaded bytes differ from the sample's sources", file=sys.stderr)
                return 1
    except (OSError, RuntimeError, UnicodeDecodeError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
