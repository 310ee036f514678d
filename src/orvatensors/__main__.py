"""The main job: inspect an ORVA container through the native module.

    python -m orvatensors FILE                      # header, metadata, tensors, payload checksums
    python -m orvatensors --make-sample PATH        # write a small sample container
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
    """A small container: five tensors of several dtypes and storage forms,
    metadata of every type the writer stores."""
    alignment = 64
    pieces = [
        ("token_embd.weight", "F16", [4, 8], {}),
        ("blk.0.attn_norm.weight", "F32", [8], {"checksum_type": 1}),
        ("blk.0.ffn_up.weight", "BF16", [8, 4], {"checksum_type": 2}),
        ("blk.0.ffn_up.mask", "BOOL", [3, 3], {}),
        ("output.scales", "F4", [5], {}),
    ]
    payload = bytearray()
    tensors = []
    with tempfile.NamedTemporaryFile(dir=os.path.dirname(os.path.abspath(path)), prefix=".sample-",
                                     suffix=".bin") as source:
        sizes = {"F16": 2, "F32": 4, "BF16": 2, "BOOL": 1}
        for index, (name, dtype, shape, extra) in enumerate(pieces):
            count = 1
            for dim in shape:
                count *= dim
            nbytes = (count + 1) // 2 if dtype == "F4" else count * sizes[dtype]
            data = bytes((index * 37 + i * 11) & 0xFF for i in range(nbytes))
            description = dict(name=name, logical_dtype=dtype, shape=shape, payload_offset=len(payload),
                               src_filename=source.name, src_offset=len(payload), **extra)
            if extra.get("checksum_type") == 1:
                description["checksum"] = zlib.crc32(data).to_bytes(4, "little") + bytes(28)
            elif extra.get("checksum_type") == 2:
                description["checksum"] = hashlib.sha256(data).digest()
            tensors.append(description)
            payload += data
        source.write(payload)
        source.flush()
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
    print(f"wrote {path}: {len(tensors)} tensors, {len(metadata)} metadata entries, {len(payload)} payload bytes")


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
        if args.make_sample is not None:
            make_sample(args.make_sample)
        if args.file is None:
            return 0
        print_runtime_report()
        entries = registered_entries()
        print(f"module entries ({len(entries)}): {', '.join(entries)}")
        if args.header_length is not None:
            checksum_region(args.file, args.header_length)
        else:
            inspect_container(args.file)
    except (OSError, RuntimeError, UnicodeDecodeError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
