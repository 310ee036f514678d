"""DIDIRE key/value caches: the cache of a long context (32 layers x keys and
values x token blocks of F16, 10,000 entries by default) written with
write_kv_file against numpy.savez of the same arrays, and parsed with
parse_kv_fd plus every entry decoded into host memory against numpy.load of
all arrays, in the same run.

    python bench/run.py kv
    python bench/bench_kv.py --entries 1000 --block-tokens 4   # smaller sizes
"""
import argparse
import os
import sys

import numpy as np

from common import MIB, alternate, figure, report, warm
from orvatensors import cpp

LAYERS, ROLES = 32, 2


def cache_arrays(entries, block_tokens, heads, head_dim):
    """(name, layer, role, first token, array) of every entry, layer-major."""
    rng = np.random.default_rng(3)
    out = []
    block = 0
    while len(out) < entries:
        for layer in range(LAYERS):
            for role in range(ROLES):
                if len(out) == entries:
                    break
                values = rng.standard_normal((block_tokens, heads, head_dim), dtype=np.float32).astype(np.float16)
                out.append((f"layers.{layer}.{'kv'[role]}.{block * block_tokens}", layer, role,
                            block * block_tokens, values))
        block += 1
    return out


def write_ours(path, arrays, block_tokens, checksum_type):
    entries = (dict(name=name, logical_dtype="F16", data=values, shape=list(values.shape), layer_id=layer,
                    kv_role=role, token_start=first, token_count=block_tokens, checksum_type=checksum_type)
               for name, layer, role, first, values in arrays)
    cpp.write_kv_file(path, entries, {"general.architecture": "bench", "kv.block_tokens": block_tokens}, 32)


def load_ours(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        parsed = cpp.parse_kv_fd(fd, "bench.kv", os.fstat(fd).st_size)
        start = parsed["payload_offset"]
        out = {}
        for e in parsed["entries"]:
            values = np.empty(e["shape"], dtype=np.float16)
            cpp.decode_kv_entry_fd(fd, "bench.kv", e["name"], start + e["payload_offset"], e["stored_nbytes"],
                                   e["logical_nbytes"], e["flags"], e["codec"], e["shuffle_elem_size"],
                                   e["checksum_type"], e["checksum"], values.ctypes.data, False)
            out[e["name"]] = values
        return out
    finally:
        os.close(fd)


def load_numpy(path):
    with np.load(path) as archive:
        return {name: archive[name] for name in archive.files}


def run(args):
    entries = getattr(args, "entries", 10_000)
    block_tokens = getattr(args, "block_tokens", 16)
    heads, head_dim = getattr(args, "heads", 8), getattr(args, "head_dim", 64)
    arrays = cache_arrays(entries, block_tokens, heads, head_dim)
    nbytes = sum(values.nbytes for *_, values in arrays)
    ours_path = os.path.join(args.workdir, "cache.kv")
    numpy_path = os.path.join(args.workdir, "cache.npz")
    named = {name: values for name, _, _, _, values in arrays}
    print(f"  {entries} entries of F16 [{block_tokens}, {heads}, {head_dim}], {nbytes / MIB:.1f} MiB")

    # Alternating runs, so that all see the same load on a shared machine.
    best = alternate({"savez": lambda: np.savez(numpy_path, **named),
                      "crc": lambda: write_ours(ours_path, arrays, block_tokens, 1),
                      "sha": lambda: write_ours(ours_path, arrays, block_tokens, 2)}, args.repeat)
    t_savez, t_crc, t_sha = best["savez"], best["crc"], best["sha"]
    report("numpy.savez", nbytes, t_savez)
    figure("kv-write-sha256-vs-savez", "write_kv_file (SHA-256, the default)", nbytes, t_sha, t_savez, "savez")
    figure("kv-write-crc32-vs-savez", "write_kv_file (CRC-32)", nbytes, t_crc, t_savez, "savez")

    warm(ours_path)
    warm(numpy_path)
    loaded = load_ours(ours_path)
    assert all(np.array_equal(loaded[name], values) for name, values in named.items())
    best = alternate({"load": lambda: load_numpy(numpy_path), "ours": lambda: load_ours(ours_path)}, args.repeat)
    t_load, t_ours = best["load"], best["ours"]
    report("numpy.load of every array", nbytes, t_load)
    figure("kv-parse-decode-vs-numpy-load", "parse_kv_fd + decode of every entry", nbytes, t_ours, t_load,
           "numpy.load")
    for path in (ours_path, numpy_path):
        os.unlink(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=10_000)
    parser.add_argument("--block-tokens", type=int, default=16, help="tokens per entry")
    parser.add_argument("--heads", type=int, default=8)
    parser.add_argument("--head-dim", type=int, default=64)
    parser.add_argument("--workdir", default=os.environ.get("ORVATENSORS_BENCH_DIR", "/tmp/orvatensors-bench"))
    parser.add_argument("--repeat", type=int, default=3, help="best of N runs")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    run(args)


if __name__ == "__main__":
    main()
