"""ORVA containers: the parse of a 100,000-tensor header through a descriptor and
through memory against json.loads of the same directory as JSON, and
write_file of 1 GiB of payload against cp of the same bytes."""
import ctypes
import json
import os
import subprocess

from common import GIB, best_time, make_file, report, warm
from orvatensors import cpp

TENSORS = 100_000


def tensor_descriptions(source):
    tensors = []
    offset = 0
    for i in range(TENSORS):
        shape = [4, 2 + i % 3]
        nbytes = 2 * shape[0] * shape[1]
        tensors.append(dict(name=f"model.layers.{i // 8}.mlp.experts.{i % 8}.down_proj.weight",
                            logical_dtype="BF16", shape=shape, payload_offset=offset, src_filename=source,
                            src_offset=0))
        offset += nbytes
    return tensors, offset


def make_container(workdir):
    path = os.path.join(workdir, f"tensors-{TENSORS}.orva")
    source = os.path.join(workdir, "parse-source.bin")
    tensors, payload = tensor_descriptions(source)
    with open(source, "wb") as f:
        f.write(bytes(range(256)) * (1 + payload // 256))
    # Every tensor copies from the start of one source: only the header matters here.
    metadata = {"general.architecture": "bench", "general.alignment": 32, "tokenizer.tokens": ["a"] * 1000}
    cpp.write_file(path, tensors, metadata, 32)
    os.unlink(source)
    return path, tensors


def json_directory(tensors):
    return json.dumps([{"name": t["name"], "dtype": t["logical_dtype"], "shape": t["shape"],
                        "offsets": [t["payload_offset"], t["payload_offset"] + 2 * t["shape"][0] * t["shape"][1]]}
                       for t in tensors]).encode()


def bench_parse(args):
    path, tensors = make_container(args.workdir)
    data = bytearray(open(path, "rb").read())
    address = ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data))
    peer_bytes = json_directory(tensors)
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        parsed = cpp.parse_metadata_fd(fd, "bench", size)
        assert parsed == cpp.parse_metadata_buffer(address, len(data), "bench")
        assert len(parsed["tensor_records"]) == len(json.loads(peer_bytes)) == TENSORS
        header = parsed["header_length"]
        # Alternating runs, so that all three see the same load on a shared machine.
        t_json = t_buffer = t_fd = float("inf")
        for _ in range(args.repeat):
            t_json = min(t_json, best_time(lambda: json.loads(peer_bytes), 1))
            t_buffer = min(t_buffer, best_time(lambda: cpp.parse_metadata_buffer(address, len(data), "bench"), 1))
            t_fd = min(t_fd, best_time(lambda: cpp.parse_metadata_fd(fd, "bench", size), 1))
    finally:
        os.close(fd)
    print(f"  header of {TENSORS} tensors: {header / 1e6:.1f} MB ORVA, {len(peer_bytes) / 1e6:.1f} MB as JSON")
    print(f"  {'json.loads (JSON directory in memory)':<44} {t_json * 1e3:9.1f} ms")
    print(f"  {'parse_metadata_buffer':<44} {t_buffer * 1e3:9.1f} ms   ratio vs json.loads: {t_json / t_buffer:5.2f}x")
    print(f"  {'parse_metadata_fd':<44} {t_fd * 1e3:9.1f} ms   ratio vs json.loads: {t_json / t_fd:5.2f}x"
          f"   fd/buffer time: {t_fd / t_buffer:4.2f}", flush=True)


def bench_write(args):
    source = make_file(os.path.join(args.workdir, "payload-1g.bin"), GIB)
    warm(source)
    target = os.path.join(args.workdir, "write-out.orva")
    tensors = [dict(name="w", logical_dtype="U8", shape=[GIB], payload_offset=0, src_filename=source, src_offset=0)]

    def fresh():
        # Each contender starts without the previous output's dirty pages.
        if os.path.exists(target):
            os.unlink(target)
        os.sync()

    # Alternating runs, so that both see the same load on a shared machine.
    t_cp = t_ours = float("inf")
    for _ in range(args.repeat):
        fresh()
        t_cp = min(t_cp, best_time(lambda: subprocess.run(["cp", source, target], check=True), 1))
        fresh()
        t_ours = min(t_ours, best_time(lambda: cpp.write_file(target, tensors, {}, 32), 1))
    fd = os.open(target, os.O_RDONLY)
    try:
        header = cpp.parse_metadata_fd(fd, "bench", os.fstat(fd).st_size)["header_length"]
    finally:
        os.close(fd)
    with open(target, "rb") as f:
        f.seek(header)
        with open(source, "rb") as g:
            assert f.read(1 << 20) == g.read(1 << 20)
    fresh()
    report("cp", GIB, t_cp)
    report("write_file (1 GiB payload, one source)", GIB, t_ours, t_cp, "cp")


def run(args):
    bench_parse(args)
    bench_write(args)
