"""Helpers shared by the benchmarks."""
import os
import time

GIB = 1 << 30
MIB = 1 << 20


def best_time(func, repeat):
    """Best wall time of `repeat` calls of func()."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - t0)
    return best


def make_file(path, size, pattern_bytes=64 * MIB):
    """A file of `size` pseudo-random bytes, made once and kept for later runs."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    block = os.urandom(min(size, pattern_bytes)) if size else b""
    with open(path, "wb") as out:
        left = size
        while left:
            n = min(left, len(block))
            out.write(block[:n])
            left -= n
    return path


def warm(path):
    """Reads the file once so that every contender starts from the page cache."""
    with open(path, "rb", buffering=0) as f:
        buf = bytearray(16 * MIB)
        while f.readinto(buf):
            pass


def report(label, nbytes, seconds, peer_seconds=None, peer=None):
    line = f"  {label:<44} {nbytes / seconds / GIB:8.2f} GiB/s  {seconds * 1e3:9.1f} ms"
    if peer_seconds is not None:
        line += f"   ratio vs {peer}: {peer_seconds / seconds:5.2f}x"
    print(line, flush=True)


def alternated_best(contenders, repeat):
    """Best wall time of each contender (name -> func), the contenders run in
    turn within each round (the order rotating) so that none profits from
    when it ran; the result of each call is dropped before the next one."""
    import gc

    names = list(contenders)
    best = {name: float("inf") for name in names}
    for round_index in range(repeat):
        order = names[round_index % len(names):] + names[:round_index % len(names)]
        for name in order:
            gc.collect()
            t0 = time.perf_counter()
            result = contenders[name]()
            best[name] = min(best[name], time.perf_counter() - t0)
            del result
    return best
