"""decode_payload_fd of one ZSTD frame (512 MiB logical by default, CRC-32
checked) into host memory, against the zstd command-line tool decoding the
same frame to /dev/null and python3-zstandard decoding it in memory."""
import os
import subprocess
import zlib

import numpy as np
import zstandard

from common import MIB, alternate, figure, report, warm
from inputs import zstd_frame
from orvatensors import cpp


def run(args):
    size = args.size or 512 * MIB
    frame_path = zstd_frame(args.workdir, size)
    warm(frame_path)
    frame_size = os.path.getsize(frame_path)
    with open(frame_path, "rb") as f:
        field = zlib.crc32(f.read()).to_bytes(4, "little") + bytes(28)
    dst = np.empty(size, dtype=np.uint8)
    fd = os.open(frame_path, os.O_RDONLY)

    def ours():
        cpp.decode_payload_fd(fd, "bench", "t", 0, frame_size, size, 1, 1, 0, 1, field, dst.ctypes.data, False)

    def zstd_cli():
        subprocess.run(["zstd", "-d", "-q", "-c", frame_path], stdout=subprocess.DEVNULL, check=True)

    def python_zstandard():
        with open(frame_path, "rb") as f:
            zstandard.ZstdDecompressor().decompress(f.read(), max_output_size=size)

    try:
        ours()
        with open(frame_path, "rb") as f:
            assert zstandard.ZstdDecompressor().decompress(f.read())[:1 << 20] == dst[:1 << 20].tobytes()
        t = alternate({"ours": ours, "cli": zstd_cli, "python": python_zstandard}, args.repeat)
    finally:
        os.close(fd)
    print(f"  {size / MIB:.0f} MiB logical, {frame_size / MIB:.0f} MiB ZSTD frame")
    report("zstd -d to /dev/null", size, t["cli"])
    report("python3-zstandard decompress", size, t["python"])
    figure("decode/zstd-vs-cli", "decode_payload_fd (ZSTD + CRC-32)", size, t["ours"], t["cli"], "zstd -d")
    figure("decode/zstd-vs-python-zstandard", "decode_payload_fd (ZSTD + CRC-32)", size, t["ours"], t["python"],
           "python3-zstandard")
