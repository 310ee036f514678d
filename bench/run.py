"""Benchmark runner: python bench/run.py [name ...] (all when none is named).

Each benchmark measures the module and its peer over the same bytes in the
same run, alternating them, and prints throughput and the ratio; every
figure is also written as one JSON line (name, ours, peer, ratio) to --json.
Run by hand; nothing here is a test.
"""
import argparse
import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from common import close_figures, open_figures, parse_size  # noqa: E402

# name -> module in bench/ exposing run(args); one file per benchmark.
BENCHMARKS = {
    "crc32": "bench_crc32",
    "sha256": "bench_sha256",
    "parse": "bench_parse",
    "write": "bench_write",
    "decode": "bench_decode",
    "unshuffle": "bench_unshuffle",
    "encode": "bench_encode",
    "decode-memory": "bench_decode_memory",
    "readers": "bench_readers",
    "package": "bench_package",
    "load": "bench_load",
    "kv": "bench_kv",
    "chunks": "bench_chunks",
    "convert": "bench_convert",
    "safetensors": "bench_safetensors",
    "checkpoint": "bench_checkpoint",
    "group": "bench_group",
    "first-logits": "bench_first_logits",
    "signing": "bench_signing",
    "storage": "bench_storage",
}
# Names that run several benchmarks.
GROUPS = {
    "checksums": ["crc32", "sha256"],
    "container": ["parse", "write"],
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*",
                        help=f"benchmarks to run: {', '.join(BENCHMARKS)}; groups: {', '.join(GROUPS)}")
    parser.add_argument("--workdir", default=os.environ.get("ORVATENSORS_BENCH_DIR", "/tmp/orvatensors-bench"),
                        help="where the input files are made (and kept for later runs)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; each contender's best is kept")
    parser.add_argument("--size", type=parse_size, default=None,
                        help="bytes each benchmark moves, e.g. 64M (default: its own, 512 MiB or 1 GiB)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds and fewer parts, for a look rather than the figures of record")
    parser.add_argument("--tensors", type=int, default=100_000, help="tensors in the parse benchmark's header")
    parser.add_argument("--json", default=os.path.join(os.path.dirname(HERE), "build", "bench.jsonl"),
                        help="where the figures go, one JSON line each (replaced every run)")
    args = parser.parse_args()
    names = []
    for name in args.names or list(BENCHMARKS):
        if name in GROUPS:
            names += GROUPS[name]
        elif name in BENCHMARKS:
            names.append(name)
        else:
            parser.error(f"unknown benchmark {name!r}")
    os.makedirs(args.workdir, exist_ok=True)
    open_figures(args.json)
    try:
        for name in names:
            print(f"== {name}", flush=True)
            importlib.import_module(BENCHMARKS[name]).run(args)
    finally:
        close_figures()
    print(f"figures: {args.json}")


if __name__ == "__main__":
    main()
