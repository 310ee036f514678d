"""The main job: inspect an ORVA container through the native module.

    python -m orvatensors FILE                      # header, metadata, tensors, payload checksums
    python -m orvatensors --make-sample PATH        # write a small sample container
    python -m orvatensors --make-sample PATH PATH   # write it, inspect it, load it back and compare
    python -m orvatensors FILE --header-length N    # checksums of any file from offset N on
    python -m orvatensors FILE --verify-signature SIG --cert PEM [--chain PEM] --roots PEM
                                                    # verdict on a detached signature; non-zero unless trusted
"""
import argparse
import hashlib
import os
import sys
import tempfile
import zlib

from orvatensors import cpp, signature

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


def verify_signature(args):
    try:
        verdict = signature.verify_detached_signature(args.file, args.verify_signature, args.cert, args.chain,
                                                      args.roots, args.signature_algorithm)
    except (OSError, RuntimeError, UnicodeDecodeError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    print(f"file: {args.file}")
    for line in signature.verdict_summary(verdict):
        print(line)
    return 0 if signature.verdict_ok(verdict) else 1


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m orvatensors", description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", help="the container to inspect")
    parser.add_argument("--make-sample", metavar="PATH", help="write a sample container to PATH")
    parser.add_argument("--header-length", type=int,
                        help="do not parse: checksum the file from this offset on")
    parser.add_argument("--verify-signature", metavar="SIG",
                        help="verify the detached signature SIG over FILE instead of inspecting it")
    parser.add_argument("--cert", metavar="PEM", help="the signer certificate")
    parser.add_argument("--chain", metavar="PEM", help="its intermediate certificates")
    parser.add_argument("--roots", metavar="PEM", help="the trusted root certificates")
    parser.add_argument("--signature-algorithm", default=signature.BY_KEY,
                        choices=(signature.BY_KEY, *signature.ALGORITHMS),
                        help="default: SHA-256 with ECDSA or RSA PKCS#1 v1.5, by the signer's key")
    args = parser.parse_args(argv)
    if args.make_sample is None and args.file is None:
        parser.error("give a FILE to inspect or --make-sample PATH")
    if args.verify_signature is not None:
        if args.file is None or args.cert is None or args.make_sample is not None:
            parser.error("--verify-signature SIG needs a FILE and --cert PEM, and no --make-sample")
        return verify_signature(args)
    if args.cert or args.chain or args.roots:
        parser.error("--cert, --chain and --roots go with --verify-signature")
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
