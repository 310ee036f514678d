"""Benchmark runner: python bench/run.py [name ...] (all when none is named).

Each benchmark measures the module and a peer over the same bytes in the same
run and prints throughput and the ratio. Run by hand; nothing here is a test.
"""
import argparse
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# name -> module in bench/ exposing run(args), or module:function
BENCHMARKS = {
    "checksums": "bench_checksums",
    "decode": "bench_decode",
    "encode": "bench_decode:run_encode",
    "decode-memory": "bench_decode:run_memory",
    "container": "bench_container",
    "readers": "bench_readers",
    "chunks": "bench_chunks",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help=f"benchmarks to run: {', '.join(BENCHMARKS)}")
    parser.add_argument("--workdir", default=os.environ.get("ORVATENSORS_BENCH_DIR", "/tmp/orvatensors-bench"),
                        help="where the large input files are made")
    parser.add_argument("--repeat", type=int, default=3, help="best of N runs")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    for name in args.names or list(BENCHMARKS):
        if name not in BENCHMARKS:
            parser.error(f"unknown benchmark {name!r}")
        print(f"== {name}")
        module, _, function = BENCHMARKS[name].partition(":")
        getattr(importlib.import_module(module), function or "run")(args)


if __name__ == "__main__":
    main()
