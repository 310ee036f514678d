"""The parse of a container header of many small tensors (100,000 by
default), in one run against its peers:
- parse_metadata_fd (open, parse, close) against safetensors.safe_open plus
  keys() of a safetensors file holding the same tensors;
- parse_metadata_fd and parse_metadata_buffer against json.loads of the same
  directory as JSON, already in memory."""
import ctypes
import json
import os

from common import alternate, figure, report
from inputs import orva_container, safetensors_file, tensor_descriptions
from orvatensors import cpp
from safetensors import safe_open


def json_directory(tensors):
    return json.dumps([{"name": t["name"], "dtype": t["logical_dtype"], "shape": t["shape"],
                        "offsets": [t["payload_offset"], t["payload_offset"] + 2 * t["shape"][0] * t["shape"][1]]}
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


def run(args):
    count = args.tensors
    path = orva_container(args.workdir, count)
    peer_path = safetensors_file(args.workdir, count)
    tensors, _ = tensor_descriptions(count, "")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    address = ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data))
    peer_bytes = json_directory(tensors)

    parsed = parse_file(path)
    assert parsed == cpp.parse_metadata_buffer(address, len(data), "bench")
    names = [record[0] for record in parsed["tensor_records"]]
    assert names == [t["name"] for t in tensors] and sorted(names) == sorted(safetensors_keys(peer_path))
    assert len(json.loads(peer_bytes)) == count

    t = alternate({"fd": lambda: parse_file(path),
                   "buffer": lambda: cpp.parse_metadata_buffer(address, len(data), "bench"),
                   "safetensors": lambda: safetensors_keys(peer_path),
                   "json": lambda: json.loads(peer_bytes)}, args.repeat)
    print(f"  header of {count} tensors: {parsed['header_length'] / 1e6:.1f} MB ORVA, "
          f"{os.path.getsize(peer_path) / 1e6:.1f} MB safetensors, {len(peer_bytes) / 1e6:.1f} MB as JSON")
    report("safetensors.safe_open + keys()", 0, t["safetensors"])
    report("json.loads (JSON directory in memory)", 0, t["json"])
    figure("parse/fd-vs-safetensors", "parse_metadata_fd", 0, t["fd"], t["safetensors"], "safetensors")
    figure("parse/fd-vs-json", "parse_metadata_fd", 0, t["fd"], t["json"], "json.loads")
    figure("parse/buffer-vs-json", "parse_metadata_buffer", 0, t["buffer"], t["json"], "json.loads")
