"""Helpers shared by the benchmarks: timing with alternated contenders, the
figures they report (a human line and a JSON line each), and input files
that are made once, completely, and reused."""
import json
import os
import time

GIB = 1 << 30
MIB = 1 << 20

_json_out = None


def parse_size(text):
    """'64M', '1G', '4096' -> bytes."""
    units = {"K": 1 << 10, "M": MIB, "G": GIB}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def open_figures(path):
    """Starts the machine-readable figures of this run (the file is replaced)."""
    global _json_out
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    _json_out = open(path, "w")


def close_figures():
    global _json_out
    if _json_out is not None:
        _json_out.close()
        _json_out = None


def alternate(contenders, repeat, setup=None):
    """Best wall time of each contender over `repeat` rounds (see
    alternate_times)."""
    return {name: min(times) for name, times in alternate_times(contenders, repeat, setup).items()}


def alternate_times(contenders, repeat, setup=None):
    """Every wall time of each contender over `repeat` rounds, in round order.
    Every round runs each contender once, so that all of them see the same
    load of a shared machine; the order shifts by one every other round and
    runs backwards in the rounds between, so that each goes first in turn and
    none always follows the same one (what a contender leaves behind, in the
    caches or in freed memory, changes what the next one costs).
    contenders: {name: function}; setup(), when given, runs untimed before
    each call."""
    names = list(contenders)
    times = {name: [] for name in names}
    for round_ in range(repeat):
        for name in round_order(names, round_):
            if setup is not None:
                setup()
            t0 = time.perf_counter()
            contenders[name]()
            times[name].append(time.perf_counter() - t0)
    return times


def round_order(names, round_):
    """The order of the contenders in a round of alternate_times."""
    shift = (round_ // 2) % len(names)
    order = names[shift:] + names[:shift]
    return order[::-1] if round_ % 2 else order


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def figure_of_times(name, label, nbytes, ours, peer, peer_name, **extra):
    """A figure by the medians of two lists of times, their minimums printed
    and written beside it (with `extra`, as figure writes it)."""
    figure(name, f"{label} (median)", nbytes, median(ours), median(peer), peer_name, ours_min=min(ours),
           peer_min=min(peer), rounds=len(ours), **extra)
    ratio = min(peer) / min(ours) if min(ours) else float("inf")
    rate = f"{nbytes / min(ours) / GIB:8.2f} GiB/s" if nbytes else " " * 14
    print(f"  {label + ' (min)':<46} {rate}  {min(ours) * 1e3:9.1f} ms   ratio vs {peer_name}: {ratio:5.2f}x",
          flush=True)


def report_times(label, nbytes, times):
    """A contender's median and minimum."""
    report(f"{label} (median)", nbytes, median(times))
    report(f"{label} (min)", nbytes, min(times))


def report(label, nbytes, seconds):
    """A contender's line: throughput (when it moves bytes) and time."""
    rate = f"{nbytes / seconds / GIB:8.2f} GiB/s" if nbytes else " " * 14
    print(f"  {label:<46} {rate}  {seconds * 1e3:9.1f} ms", flush=True)


def figure(name, label, nbytes, ours, peer, peer_name, unit="s", **extra):
    """One figure: our cost against the peer's in the same run. The ratio is
    peer / ours, so above 1 means ours costs less. Printed and written as one
    JSON line, with `extra` (such as the minimum of both beside a median)."""
    ratio = peer / ours if ours else float("inf")
    if unit == "s":
        rate = f"{nbytes / ours / GIB:8.2f} GiB/s" if nbytes else " " * 14
        print(f"  {label:<46} {rate}  {ours * 1e3:9.1f} ms   ratio vs {peer_name}: {ratio:5.2f}x", flush=True)
    else:
        print(f"  {label:<46} {ours / MIB:9.0f} MiB against {peer_name} {peer / MIB:.0f} MiB: {ratio:5.2f}x",
              flush=True)
    if _json_out is not None:
        _json_out.write(json.dumps({"name": name, "ours": ours, "peer": peer, "ratio": ratio, "peer_name": peer_name,
                                    "unit": unit, "bytes": nbytes, **extra}) + "\n")
        _json_out.flush()


def ensure_file(path, make, size=None, valid=None):
    """The file at `path`, made by make(temporary_path) unless a complete one is
    there. A file is made under a temporary name and renamed when complete, so
    an interrupted run never leaves a half-made input under the real name; one
    of the wrong size (or that `valid` refuses) is made again."""
    if os.path.exists(path) and (size is None or os.path.getsize(path) == size) and (valid is None or valid(path)):
        return path
    _remove_stale_partials(path)
    partial = f"{path}.partial-{os.getpid()}"
    try:
        make(partial)
        if size is not None and os.path.getsize(partial) != size:
            raise RuntimeError(f"{partial}: made {os.path.getsize(partial)} bytes, expected {size}")
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return path


def _remove_stale_partials(path):
    """Removes what runs that died while making `path` left behind."""
    directory, base = os.path.split(path)
    for name in os.listdir(directory or "."):
        if not name.startswith(base + ".partial-"):
            continue
        pid = name.rsplit("-", 1)[1]
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            os.unlink(os.path.join(directory, name))
        except (ValueError, PermissionError):
            pass


def random_file(workdir, size, pattern_bytes=64 * MIB):
    """A file of `size` pseudo-random bytes."""
    def make(path):
        block = os.urandom(min(size, pattern_bytes)) if size else b""
        with open(path, "wb") as out:
            left = size
            while left:
                n = min(left, len(block))
                out.write(block[:n])
                left -= n
    return ensure_file(os.path.join(workdir, f"random-{size}.bin"), make, size)


def drop_from_cache(path):
    """Writes the file's dirty pages back, then drops its pages from the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def warm(path):
    """Reads the file once so that every contender starts from the page cache."""
    with open(path, "rb", buffering=0) as f:
        buf = bytearray(16 * MIB)
        while f.readinto(buf):
            pass


def read_into(path, out):
    """Fills `out` (any writable buffer) from the start of the file with readinto."""
    with open(path, "rb", buffering=0) as f:
        view = memoryview(out).cast("B")
        done = 0
        while done < len(view):
            n = f.readinto(view[done:])
            if not n:
                raise EOFError(path)
            done += n


def readinto_fresh(path):
    """The whole file by readinto into a fresh numpy.empty: the simplest load
    a user could write instead."""
    import numpy as np

    out = np.empty(os.path.getsize(path), dtype=np.uint8)
    with open(path, "rb", buffering=0) as f:
        view, done = memoryview(out), 0
        while done < len(out):
            done += f.readinto(view[done:])
    return out


def load_contenders(paths, torch=False):
    """The whole-model loads the load benchmarks compare, by name, over the
    model's paths ("orva", "safetensors", "pt"); the torch ones with torch."""
    import orvatensors
    import safetensors.numpy

    loads = {
        "ours-numpy": lambda: orvatensors.load_file(paths["orva"]),
        "readinto": lambda: readinto_fresh(paths["orva"]),
        "safetensors-numpy": lambda: safetensors.numpy.load_file(paths["safetensors"]),
    }
    if torch:
        import safetensors.torch
        import torch as torch_module

        loads.update({
            "ours-torch": lambda: orvatensors.load_file(paths["orva"], framework="torch"),
            "safetensors-torch-copy": lambda: {k: v.clone()
                                               for k, v in safetensors.torch.load_file(paths["safetensors"]).items()},
            "torch.load": lambda: torch_module.load(paths["pt"], mmap=False),
        })
    return loads
