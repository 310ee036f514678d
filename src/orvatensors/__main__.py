"""The main job: inspect an ORVA container or a DIDIRE key/value-cache file through the native module.

    python -m orvatensors FILE                      # header, metadata, tensors (or cache entries), payload checksums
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


def tensor_table(records):
    rows = [("id", "name", "dtype", "shape", "offset", "logical", "stored", "storage", "flags", "codec",
             "checksum")]
    for (name, tensor_id, dtype, shape, offset, logical, stored, flags, codec, shuffle, checksum_type,
         checksum, storage, chunks) in records:
        flag_text = "+".join(text for bit, text in FLAG_NAMES.items() if flags & bit) or "-"
        if flags & 2:
            flag_text += f"/{shuffle}"
        digest = CHECKSUM_NAMES.get(checksum_type, str(checksum_type))
        if checksum_type == 1:
            digest += f":{int.from_bytes(checksum[:4], 'little'):08x}"
        elif checksum_type == 2:
            digest += ":" + checksum[:8].hex()
        storage_text = storage + (f" ({len(chunks)} chunks)" if chunks else "")
        rows.append((str(tensor_id), name, dtype, "[" + ", ".join(map(str, shape)) + "]", str(offset), str(logical),
                     str(stored), storage_text, flag_text, CODEC_NAMES.get(codec, str(codec)), digest))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows]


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
              f"at {overlay['overlay_offset']}")
    if parsed["segments"] or parsed["moe_experts"]:
        print(f"segments: {len(parsed['segments'])}, MoE experts: {len(parsed['moe_experts'])}")
    print(f"metadata ({len(metadata)}):")
    for key, value in metadata.items():
        print(f"  {key} = {shown(value)}")
    print(f"tensors ({len(records)}):")
    for line in tensor_table(records):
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
    with a SHA-256, and metadata of every type the writer stores. Returns the
    logical bytes of each tensor, by name."""
    alignment = 64
    pieces = [
        ("token_embd.weight", "F16", [64, 32], "repeat"),
        ("blk.0.attn_norm.weight", "F32", [32], "noise"),
        ("blk.0.ffn_up.weight", "BF16", [32, 64], "repeat"),
        ("blk.0.ffn_up.mask", "BOOL", [0, 3], "noise"),
        ("output.scales", "F4", [5], "noise"),
    ]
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
                else:
                    data = hashlib.sha256(name.encode()).digest() * (nbytes // 32 + 1)
                    data = data[:nbytes]
                described.append(dict(name=name, logical_dtype=dtype, shape=shape, logical_nbytes=nbytes,
                                      stored_nbytes=0, src_filename=source_path, src_offset=source.tell()))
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
        metadata = {
            "general.architecture": "sample",
            "general.name": "orvatensors sample",
            "general.alignment": alignment,
            "sample.context_length": 4096,
            "sample.parameter_count": 2**33 + 5,
            "sample.tied_embeddings": True,
            "tokenizer.tokens": ["<s>", "</s>", "hello", "world"],
            "tokenizer.token_type": [3, 3, 1, 1],
        }
        cpp.write_file(path, tensors, metadata, alignment)
    compressed = sum(1 for t in tensors if t.get("tensor_flags", 0) & 1)
    print(f"wrote {path}: {len(tensors)} tensors ({compressed} ZSTD-compressed), {len(metadata)} metadata entries")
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
             _storage, _chunks) in parsed["tensor_records"]:
            address = allocate(max(logical, 1))
            if not address:
                raise RuntimeError(f"{label}: could not allocate {logical} bytes for tensor {name}")
            try:
                cpp.decode_payload_fd(fd, label, name, parsed["header_length"] + offset, stored, logical, flags,
                                      codec, shuffle, checksum_type, checksum, address, on_device)
                data = cpp.read_buffer(address, logical) if logical else b""
            finally:
                free(address)
            verdict = ""
            if expected is not None:
                same = expected.get(name) == data
                failures += not same
                verdict = "  bytes match the source" if same else "  BYTES DIFFER FROM THE SOURCE"
            print(f"  {name}: {stored} stored -> {logical} bytes, sha256 {hashlib.sha256(data).hexdigest()[:16]}"
                  f"{verdict}")
    finally:
        os.close(fd)
    return failures


KV_MAGIC = b"OVKV"


def is_kv_file(path):
    """Whether the file begins with the DIDIRE magic."""
    with open(path, "rb") as f:
        return f.read(len(KV_MAGIC)) == KV_MAGIC


def flags_text(flags, shuffle):
    text = "+".join(name for bit, name in FLAG_NAMES.items() if flags & bit) or "-"
    return text + (f"/{shuffle}" if flags & 2 else "")


def checksum_text(checksum_type, checksum):
    text = CHECKSUM_NAMES.get(checksum_type, str(checksum_type))
    if checksum_type == 1:
        text += f":{int.from_bytes(checksum[:4], 'little'):08x}"
    elif checksum_type == 2:
        text += ":" + checksum[:8].hex()
    return text


def kv_entry_table(entries):
    rows = [("id", "name", "layer", "role", "sequence", "tokens", "dtype", "shape", "offset", "logical", "stored",
             "flags", "codec", "checksum")]
    for e in entries:
        start, count = e["token_start"], e["token_count"]
        rows.append((str(e["entry_id"]), e["name"], str(e["layer_id"]), str(e["kv_role"]), str(e["sequence_id"]),
                     f"[{start}, {start + count})", e["dtype"], "[" + ", ".join(map(str, e["shape"])) + "]",
                     str(e["payload_offset"]), str(e["logical_nbytes"]), str(e["stored_nbytes"]),
                     flags_text(e["flags"], e["shuffle_elem_size"]), CODEC_NAMES.get(e["codec"], str(e["codec"])),
                     checksum_text(e["checksum_type"], e["checksum"])))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows]


def inspect_kv_file(path):
    """Prints the header, metadata and entry table of a DIDIRE file and the
    checksums of its payload region; returns the parse result."""
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        label = os.path.basename(path)
        parsed = cpp.parse_kv_fd(fd, label, size)
        start = parsed["payload_offset"]
        crc = cpp.payload_crc32_fd(fd, label, start, size)
        sha = cpp.payload_sha256_fd(fd, label, start, size)
    finally:
        os.close(fd)
    entries, metadata = parsed["entries"], parsed["metadata"]
    print(f"file: {path} ({size} bytes)")
    print(f"header: DIDIRE version {parsed['version']}, payload_offset {start}, {len(entries)} entries, "
          f"{len(metadata)} metadata entries")
    print(f"metadata ({len(metadata)}):")
    for key, value in metadata.items():
        print(f"  {key} = {shown(value)}")
    print(f"entries ({len(entries)}):")
    for line in kv_entry_table(entries):
        print(line)
    print(f"payload region: [{start}, {size}), {size - start} bytes")
    print(f"payload crc32: {crc:08x}")
    print(f"payload sha256: {sha.hex()}")
    return parsed


def load_kv_entries(path, expected=None):
    """Decodes every entry into device memory (host memory without a GPU
    runtime), reads it back and, given the bytes each entry was made from (by
    name), compares them. Returns the number of entries that differ."""
    on_device = cpp.is_cuda_found() or cpp.is_hip_found()
    allocate, free = (cpp.gpu_malloc, cpp.gpu_free) if on_device else (cpp.cpu_malloc, cpp.cpu_free)
    fd = os.open(path, os.O_RDONLY)
    failures = 0
    try:
        label = os.path.basename(path)
        parsed = cpp.parse_kv_fd(fd, label, os.fstat(fd).st_size)
        start = parsed["payload_offset"]
        print(f"loading {len(parsed['entries'])} entries into {'device' if on_device else 'host'} memory:")
        for e in parsed["entries"]:
            name, logical, stored = e["name"], e["logical_nbytes"], e["stored_nbytes"]
            address = allocate(max(logical, 1))
            if not address:
                raise RuntimeError(f"{label}: could not allocate {logical} bytes for entry {name}")
            try:
                # An empty entry may name any offset; it reads nothing.
                offset = start + e["payload_offset"] if stored else start
                cpp.decode_kv_entry_fd(fd, label, name, offset, stored, logical, e["flags"], e["codec"],
                                       e["shuffle_elem_size"], e["checksum_type"], e["checksum"], address, on_device)
                data = cpp.read_buffer(address, logical) if logical else b""
            finally:
                free(address)
            verdict = ""
            if expected is not None:
                same = expected.get(name) == data
                failures += not same
                verdict = "  bytes match the source" if same else "  BYTES DIFFER FROM THE SOURCE"
            print(f"  {name}: {stored} stored -> {logical} bytes, sha256 {hashlib.sha256(data).hexdigest()[:16]}"
                  f"{verdict}")
    finally:
        os.close(fd)
    return failures


def make_kv_sample(path):
    """A small key/value cache: 2 layers x keys and values x 2 token blocks of
    F16, ZSTD-compressed, byte-shuffled, raw and empty entries with every
    checksum type. Returns the logical bytes of each entry, by name."""
    heads, head_dim, block = 2, 8, 16
    logical = {}
    for layer in range(2):
        for role, role_name in enumerate("kv"):
            for first in range(0, 2 * block, block):
                name = f"layers.{layer}.{role_name}.{first}"
                logical[name] = bytes(((layer * 31 + role * 7 + first + i // 4) % 11) for i in range(
                    2 * block * heads * head_dim))
    directory = os.path.dirname(os.path.abspath(path))
    with tempfile.TemporaryDirectory(dir=directory, prefix=".kv-sample-") as scratch:
        source_path = os.path.join(scratch, "sources.bin")
        with open(source_path, "wb") as source:
            source.write(b"".join(logical.values()))
        described, offset = [], 0
        for name, data in logical.items():
            described.append(dict(name=name, logical_dtype="U8", shape=[len(data)], logical_nbytes=len(data),
                                  stored_nbytes=0, src_filename=source_path, src_offset=offset))
            offset += len(data)
        frames = cpp.encode_file_tensors(os.path.join(scratch, "frames.bin"), described, 1, 3, 1.0)
        with open(frames[0]["src_filename"], "rb") as f:
            encoded = f.read()
    entries = []
    for index, (name, data) in enumerate(logical.items()):
        _, layer, role_name, first = name.split(".")
        entry = dict(name=name, logical_dtype="F16", shape=[block, heads, head_dim], layer_id=int(layer),
                     kv_role="kv".index(role_name), sequence_id=1, token_start=int(first), token_count=block,
                     logical_nbytes=len(data), checksum_type=index % 3)
        kind = index % 4
        frame = frames[index]
        if kind == 0 and frame["tensor_flags"] & 1:
            entry.update(data=encoded[frame["payload_offset"]:][:frame["stored_nbytes"]], flags=1, codec=1)
        elif kind == 1:
            elements = len(data) // 2
            entry.update(data=bytes(data[j * 2 + i] for i in range(2) for j in range(elements)), flags=2,
                         shuffle_elem_size=2)
        else:
            entry.update(data=data)
        entries.append(entry)
    entries.append(dict(name="layers.1.v.empty", logical_dtype="F16", shape=[0, heads, head_dim], layer_id=1,
                        kv_role=1, sequence_id=1, token_start=2 * block, data=b"", checksum_type=1))
    logical["layers.1.v.empty"] = b""
    metadata = {"general.architecture": "sample", "general.alignment": 64, "kv.block_tokens": block,
                "kv.heads": heads, "kv.roles": ["k", "v"]}
    cpp.write_kv_file(path, entries, metadata, 64)
    print(f"wrote {path}: {len(entries)} cache entries, {len(metadata)} metadata entries")
    return logical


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
        elif is_kv_file(args.file):
            inspect_kv_file(args.file)
            load_kv_entries(args.file)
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
