"""Payload decoding against its peers, over the same bytes in the same run:
- a 512 MiB ZSTD tensor decoded into host memory (CRC-32 checked) against the
  zstd command-line tool to /dev/null and python3-zstandard;
- unshuffling 512 MiB (element sizes 2 and 4) against NumPy's byte-plane
  transpose (reshape, transpose, contiguous copy); both read the file first.
"""
import os
import sys
import subprocess
import zlib

import numpy as np
import zstandard

from common import MIB, best_time, report, warm
from orvatensors import cpp

SIZE = 512 * MIB


def compressible(size, seed=7):
    # Low-entropy bytes, roughly what quantised weights look like to zstd.
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 24, size, dtype=np.uint8) * rng.integers(1, 3, size, dtype=np.uint8)).tobytes()


def read_into(path, out):
    with open(path, "rb", buffering=0) as f:
        view = memoryview(out).cast("B")
        done = 0
        while done < len(view):
            done += f.readinto(view[done:])


def run(args):
    logical_path = os.path.join(args.workdir, "decode-logical.bin")
    frame_path = os.path.join(args.workdir, "decode-frame.zst")
    if not (os.path.exists(frame_path) and os.path.getsize(logical_path) == SIZE):
        data = compressible(SIZE)
        with open(logical_path, "wb") as f:
            f.write(data)
        with open(frame_path, "wb") as f:
            f.write(zstandard.ZstdCompressor(level=3).compress(data))
        del data
    warm(frame_path)
    frame_size = os.path.getsize(frame_path)
    fd = os.open(frame_path, os.O_RDONLY)
    dst = np.empty(SIZE, dtype=np.uint8)
    try:
        with open(frame_path, "rb") as f:
            crc = zlib.crc32(f.read())
        field = crc.to_bytes(4, "little") + bytes(28)

        def ours():
            cpp.decode_payload_fd(fd, "bench", "t", 0, frame_size, SIZE, 1, 1, 0, 1, field, dst.ctypes.data, False)

        def zstd_cli():
            subprocess.run(["zstd", "-d", "-q", "-c", frame_path], stdout=subprocess.DEVNULL, check=True)

        def python_zstandard():
            with open(frame_path, "rb") as f:
                zstandard.ZstdDecompressor().decompress(f.read(), max_output_size=SIZE)

        t_ours = best_time(ours, args.repeat)
        t_cli = best_time(zstd_cli, args.repeat)
        t_py = best_time(python_zstandard, args.repeat)
        best_peer = min(t_cli, t_py)
        print(f"  512 MiB logical, {frame_size / MIB:.0f} MiB ZSTD frame")
        report("zstd -d to /dev/null", SIZE, t_cli)
        report("python3-zstandard decompress", SIZE, t_py)
        report("decode_payload_fd (ZSTD + CRC-32)", SIZE, t_ours, best_peer, "faster peer")
    finally:
        os.close(fd)

    for e in (2, 4):
        shuffled_path = os.path.join(args.workdir, f"shuffled-{e}.bin")
        if not os.path.exists(shuffled_path) or os.path.getsize(shuffled_path) != SIZE:
            logical = np.fromfile(logical_path, dtype=np.uint8)
            logical.reshape(-1, e).T.copy().tofile(shuffled_path)
            del logical
        warm(shuffled_path)
        fd = os.open(shuffled_path, os.O_RDONLY)
        try:
            staging = np.empty(SIZE, dtype=np.uint8)

            def numpy_peer():
                read_into(shuffled_path, staging)
                np.copyto(dst.reshape(-1, e), staging.reshape(e, -1).T)

            def ours_shuffled():
                cpp.decode_payload_fd(fd, "bench", "t", 0, SIZE, SIZE, 2, 0, e, 0, bytes(32), dst.ctypes.data, False)

            t_np = best_time(numpy_peer, args.repeat)
            t_ours = best_time(ours_shuffled, args.repeat)
            report(f"numpy read + transpose copy (e={e})", SIZE, t_np)
            report(f"decode_payload_fd unshuffle (e={e})", SIZE, t_ours, t_np, "numpy")
        finally:
            os.close(fd)


def run_encode(args):
    """encode_file_tensors at level 3 against `zstd -3` over the same 512 MiB."""
    logical_path = os.path.join(args.workdir, "decode-logical.bin")
    if not os.path.exists(logical_path) or os.path.getsize(logical_path) != SIZE:
        with open(logical_path, "wb") as f:
            f.write(compressible(SIZE))
    warm(logical_path)
    out_path = os.path.join(args.workdir, "encoded.bin")
    tensor = {"name": "t", "logical_dtype": "U8", "shape": [SIZE], "logical_nbytes": SIZE, "stored_nbytes": 0,
              "src_filename": logical_path, "src_offset": 0}

    def ours():
        return cpp.encode_file_tensors(out_path, [tensor], 1, 3, 1.0)

    def zstd_cli():
        subprocess.run(["zstd", "-3", "-q", "-f", "-T1", logical_path, "-o", out_path + ".zst"], check=True)

    t_cli = best_time(zstd_cli, args.repeat)
    t_ours = best_time(ours, args.repeat)
    stored = ours()[0]["stored_nbytes"]
    print(f"  512 MiB logical -> {stored / MIB:.0f} MiB (zstd CLI: {os.path.getsize(out_path + '.zst') / MIB:.0f} MiB)")
    report("zstd -3 -T1", SIZE, t_cli)
    report("encode_file_tensors level 3", SIZE, t_ours, t_cli, "zstd -3")


MEMORY_PROBE = """
import os, sys, threading, time
import numpy as np
from orvatensors import cpp
path, stored, flags, codec, elem = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
logical = {logical}
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

dst = np.ones(logical, dtype=np.uint8)  # the caller's memory, faulted in before the baseline
fd = os.open(path, os.O_RDONLY)
baseline = rss()
peak = baseline
done = threading.Event()

def sample():  # the decode releases the interpreter lock, so this thread runs meanwhile
    global peak
    while not done.is_set():
        peak = max(peak, rss())
        time.sleep(0.0005)

sampler = threading.Thread(target=sample)
sampler.start()
cpp.decode_payload_fd(fd, "probe", "t", 0, stored, logical, flags, codec, elem, 0, bytes(32), dst.ctypes.data, False)
done.set()
sampler.join()
print(peak - baseline)
"""


def run_memory(args):
    """Peak host memory a decode adds, against what the design allows:
    stored + logical bytes while decompressing, twice logical while unshuffling."""
    frame_path = os.path.join(args.workdir, "decode-frame.zst")
    shuffled_path = os.path.join(args.workdir, "shuffled-4.bin")
    if not (os.path.exists(frame_path) and os.path.exists(shuffled_path)):
        run(args)  # makes the inputs
    probe = MEMORY_PROBE.replace("{logical}", str(SIZE))
    env = dict(os.environ)
    for label, path, flags, codec, elem, bound in [
            ("ZSTD decode", frame_path, 1, 1, 0, os.path.getsize(frame_path) + SIZE),
            ("unshuffle e=4", shuffled_path, 2, 0, 4, 2 * SIZE)]:
        stored = os.path.getsize(path)
        out = subprocess.run([sys.executable, "-c", probe, path, str(stored), str(flags), str(codec), str(elem)],
                             env=env, capture_output=True, text=True, check=True)
        peak = int(out.stdout.strip())
        print(f"  {label:<20} peak extra {peak / MIB:7.0f} MiB   allowed ~{bound / MIB:.0f} MiB "
              f"({peak / bound:.2f} of it)")
