"""Chunked decoding against one frame and against the zstd tool, over the same
logical bytes in the same run:
- a tensor (512 MiB unless told otherwise) stored as independent 4 MiB ZSTD
  chunks, each with a CRC-32, decoded into host memory by decode_chunks_fd
  (one thread per core);
- the same bytes as one ZSTD frame with a CRC-32, decoded by decode_payload_fd;
- that frame decoded by `zstd -d` to /dev/null.

Sizes: ORVATENSORS_BENCH_SIZE_MIB and ORVATENSORS_BENCH_CHUNK_MIB under
bench/run.py, or --size-mib and --chunk-mib when this file runs alone.
"""
import argparse
import os
import subprocess
import zlib

import numpy as np

from inputs import compressible
from common import MIB, alternate, figure, report, warm
from orvatensors import cpp

CHUNK_KEYS = ("chunk_id", "logical_offset", "logical_size", "payload_offset", "stored_size", "codec", "flags",
              "checksum_type", "checksum")


def make_logical(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            f.write(compressible(size))
    return path


def encode(workdir, logical_path, size, chunk_size):
    """The chunked payload file with its chunk descriptions, and the one-frame payload file."""
    tensor = dict(name="t", logical_dtype="U8", shape=[size], logical_nbytes=size, stored_nbytes=0,
                  src_filename=logical_path, src_offset=0)
    chunked_path = os.path.join(workdir, f"chunks-{size // MIB}m-{chunk_size // MIB}m.bin")
    frame_path = os.path.join(workdir, f"chunks-{size // MIB}m-frame.bin")
    chunked = cpp.encode_file_tensors(chunked_path, [dict(tensor, chunk_size=chunk_size, chunk_checksum_type=1)],
                                      1, 3, 1.0)[0]
    frame = cpp.encode_file_tensors(frame_path, [tensor], 1, 3, 1.0)[0]
    return chunked_path, [dict(c, tensor_id=0) for c in chunked["chunks"]], frame_path, frame["stored_nbytes"]


def measure(workdir, size, chunk_size, repeat):
    logical_path = make_logical(os.path.join(workdir, f"chunks-logical-{size // MIB}m.bin"), size)
    chunked_path, chunks, frame_path, frame_size = encode(workdir, logical_path, size, chunk_size)
    for path in (chunked_path, frame_path):
        warm(path)
    with open(frame_path, "rb") as f:
        frame_field = zlib.crc32(f.read()).to_bytes(4, "little") + bytes(28)
    dst = np.ones(size, dtype=np.uint8)  # faulted in before any timing
    chunked_fd = os.open(chunked_path, os.O_RDONLY)
    frame_fd = os.open(frame_path, os.O_RDONLY)
    try:
        def chunked():
            cpp.decode_chunks_fd(chunked_fd, "bench", "t", 0, chunks, size, 0, dst.ctypes.data, False)

        def one_frame():
            cpp.decode_payload_fd(frame_fd, "bench", "t", 0, frame_size, size, 1, 1, 0, 1, frame_field,
                                  dst.ctypes.data, False)

        def zstd_cli():
            subprocess.run(["zstd", "-d", "-q", "-c", frame_path], stdout=subprocess.DEVNULL, check=True)

        chunked()
        if dst.tobytes() != open(logical_path, "rb").read():
            raise SystemExit("decode_chunks_fd did not give back the logical bytes")
        best = alternate({"cli": zstd_cli, "frame": one_frame, "chunked": chunked}, repeat)
        t_cli, t_frame, t_chunked = best["cli"], best["frame"], best["chunked"]
    finally:
        os.close(chunked_fd)
        os.close(frame_fd)
    stored = sum(c["stored_size"] for c in chunks)
    print(f"  {size // MIB} MiB logical; {len(chunks)} chunks of {chunk_size // MIB} MiB ({stored / MIB:.0f} MiB "
          f"stored), one frame of {frame_size / MIB:.0f} MiB; {os.cpu_count()} cores")
    report("zstd -d to /dev/null (one frame)", size, t_cli)
    figure("chunks-one-frame-vs-zstd", "decode_payload_fd (one frame, CRC-32)", size, t_frame, t_cli, "zstd -d")
    figure("chunks-decode-vs-zstd", "decode_chunks_fd (chunks, CRC-32 each)", size, t_chunked, t_cli, "zstd -d")
    print(f"  chunks against one frame: {t_frame / t_chunked:5.2f}x", flush=True)


def run(args):
    size = int(os.environ.get("ORVATENSORS_BENCH_SIZE_MIB", "512")) * MIB
    chunk_size = int(os.environ.get("ORVATENSORS_BENCH_CHUNK_MIB", "4")) * MIB
    measure(args.workdir, size, chunk_size, args.repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--chunk-mib", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workdir", default=os.environ.get("ORVATENSORS_BENCH_DIR", "/tmp/orvatensors-bench"))
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    measure(args.workdir, args.size_mib * MIB, args.chunk_mib * MIB, args.repeat)


if __name__ == "__main__":
    main()
