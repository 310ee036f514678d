"""decode_payload_fd of a byte-shuffled payload (512 MiB by default, element
sizes 2 and 4) into host memory, against NumPy reading the same file and
transposing its byte planes (reshape, transpose, contiguous copy)."""
import os

import numpy as np

from common import MIB, alternate, figure, read_into, report, warm
from inputs import logical_file, shuffled_file
from orvatensors import cpp


def run(args):
    size = args.size or 512 * MIB
    for e in (2, 4):
        size_e = size // e * e
        path = shuffled_file(args.workdir, e, size_e)
        warm(path)
        dst = np.empty(size_e, dtype=np.uint8)
        staging = np.empty(size_e, dtype=np.uint8)
        fd = os.open(path, os.O_RDONLY)

        def numpy_peer():
            read_into(path, staging)
            np.copyto(dst.reshape(-1, e), staging.reshape(e, -1).T)

        def ours():
            cpp.decode_payload_fd(fd, "bench", "t", 0, size_e, size_e, 2, 0, e, 0, bytes(32), dst.ctypes.data, False)

        try:
            ours()
            with open(logical_file(args.workdir, size_e), "rb") as f:
                assert dst[:1 << 20].tobytes() == f.read(1 << 20)
            t = alternate({"ours": ours, "numpy": numpy_peer}, args.repeat)
        finally:
            os.close(fd)
        report(f"numpy read + transpose copy (e={e})", size_e, t["numpy"])
        figure(f"unshuffle/e{e}", f"decode_payload_fd unshuffle (e={e})", size_e, t["ours"], t["numpy"], "numpy")
