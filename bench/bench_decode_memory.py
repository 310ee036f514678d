"""Peak host memory that a decode adds (512 MiB logical by default), against
what the design allows: stored + logical bytes while decompressing, twice the
logical bytes while unshuffling. Each decode runs in a fresh interpreter
that samples its resident size meanwhile."""
import os
import subprocess
import sys

from common import MIB, figure
from inputs import shuffled_file, zstd_frame

PROBE = """
import os, sys, threading, time
import numpy as np
from orvatensors import cpp
path, stored, logical, flags, codec, elem = sys.argv[1], *map(int, sys.argv[2:7])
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


def run(args):
    size = args.size or 512 * MIB
    size4 = size // 4 * 4
    frame_path = zstd_frame(args.workdir, size)
    shuffled_path = shuffled_file(args.workdir, 4, size4)
    for name, label, path, logical, flags, codec, elem, bound in [
            ("decode-memory/zstd", "ZSTD decode", frame_path, size, 1, 1, 0, os.path.getsize(frame_path) + size),
            ("decode-memory/unshuffle-e4", "unshuffle e=4", shuffled_path, size4, 2, 0, 4, 2 * size4)]:
        stored = os.path.getsize(path)
        out = subprocess.run([sys.executable, "-c", PROBE, path, str(stored), str(logical), str(flags), str(codec),
                              str(elem)], capture_output=True, text=True, check=True)
        figure(name, f"{label}: peak extra memory", logical, int(out.stdout.strip()), bound, "the allowed",
               unit="bytes")
