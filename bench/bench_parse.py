"""The parse of a container header of many small tensors (100,000 by
default), in one run against its peers, by median of alternated rounds (at
least 5), over two headers: BF16 matrices named as experts with a metadata
array of 1000 strings, and one-dimensional F16 tensors named
model.layers.N.wK.weight with a "general.alignment" entry:
- parse_metadata_fd (open, parse, close) against safetensors.safe_open plus
  keys() of a safetensors file holding the same tensors (the goal: at most
  half its time, a ratio of 2 or more);
- parse_metadata_fd and parse_metadata_buffer against json.loads of the same
  directory as JSON, already in memory.
Then the first parse of a process: parse_metadata_fd and safe_open plus
keys(), each timed in an interpreter started for it (the modules imported,
nothing parsed yet), alternated the same way; there every object of the
result lands on memory the process has not touched before."""
import ctypes
import json
import math
import os
import subprocess
import sys

from common import alternate_times, figure_of_times, report_times, round_order
from inputs import orva_container, safetensors_file, tensor_descriptions
from orvatensors import cpp
from safetensors import safe_open


def json_directory(tensors):
    return json.dumps([{"name": t["name"], "dtype": t["logical_dtype"], "shape": t["shape"],
                        "offsets": [t["payload_offset"], t["payload_offset"] + 2 * math.prod(t["shape"])]}
                       for t in tensors]).encode()


def parse_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return cpp.parse_metadata_fd(fd, "bench", os.fstat(fd).st_size)
    finally:
        os.close(fd)


def safetensors_keys(path):
    with safe_open(path, framework="numpy") as f:
        return f.keys()


# One fresh interpreter: imports, one timed parse, its seconds.
FRESH = r"""
import os, sys, time
from orvatensors import cpp
from safetensors import safe_open
contender, path = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
if contender == "fd":
    fd = os.open(path, os.O_RDONLY)
    result = cpp.parse_metadata_fd(fd, "bench", os.fstat(fd).st_size)
    os.close(fd)
else:
    with safe_open(path, framework="numpy") as f:
        result = f.keys()
print(time.perf_counter() - t0)
"""


def fresh_times(paths, rounds):
    """Each contender's first parse in a fresh interpreter, alternated."""
    times = {name: [] for name in paths}
    for round_ in range(rounds):
        for name in round_order(list(paths), round_):
            out = subprocess.run([sys.executable, "-c", FRESH, name, paths[name]], capture_output=True, text=True,
                                 check=True)
            times[name].append(float(out.stdout.split()[-1]))
    return times


def run(args):
    for style in ("experts", "layers"):
        run_header(args, style)


def run_header(args, style):
    count = args.tensors
    rounds = max(args.repeat, 5)
    path = orva_container(args.workdir, count, style)
    peer_path = safetensors_file(args.workdir, count, style)
    tensors, _ = tensor_descriptions(count, "", style)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    address = ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data))
    peer_bytes = json_directory(tensors)

    parsed = parse_file(path)
    assert parsed == cpp.parse_metadata_buffer(address, len(data), "bench")
    names = [record[0] for record in parsed["tensor_records"]]
    assert names == [t["name"] for t in tensors] and sorted(names) == sorted(safetensors_keys(peer_path))
    assert len(json.loads(peer_bytes)) == count
    del parsed

    t = alternate_times({"fd": lambda: parse_file(path),
                         "buffer": lambda: cpp.parse_metadata_buffer(address, len(data), "bench"),
                         "safetensors": lambda: safetensors_keys(peer_path),
                         "json": lambda: json.loads(peer_bytes)}, rounds)
    print(f"  {style} header of {count} tensors: {os.path.getsize(path) / 1e6:.1f} MB ORVA, "
          f"{os.path.getsize(peer_path) / 1e6:.1f} MB safetensors, {len(peer_bytes) / 1e6:.1f} MB as JSON; "
          f"{rounds} rounds")
    report_times("safetensors.safe_open + keys()", 0, t["safetensors"])
    report_times("json.loads (JSON directory in memory)", 0, t["json"])
    suffix = "" if style == "experts" else f"-{style}"
    figure_of_times(f"parse/fd-vs-safetensors{suffix}", f"parse_metadata_fd ({style})", 0, t["fd"],
                    t["safetensors"], "safetensors")
    figure_of_times(f"parse/fd-vs-json{suffix}", f"parse_metadata_fd ({style})", 0, t["fd"], t["json"], "json.loads")
    figure_of_times(f"parse/buffer-vs-json{suffix}", f"parse_metadata_buffer ({style})", 0, t["buffer"], t["json"],
                    "json.loads")
    first = fresh_times({"fd": path, "safetensors": peer_path}, rounds)
    report_times("safetensors.safe_open + keys(), fresh interpreter", 0, first["safetensors"])
    figure_of_times(f"parse/fresh-fd-vs-safetensors{suffix}", f"parse_metadata_fd ({style}, fresh interpreter)", 0,
                    first["fd"], first["safetensors"], "safetensors")
