"""load_file of a file that is not in the page cache, against what the
device gives: the package benchmark's model (about 400 F16 tensors, 1 GiB
unless --size says otherwise) dropped from the page cache
(posix_fadvise(POSIX_FADV_DONTNEED) after an fsync) before every load, each
load in a fresh interpreter with the package, NumPy, torch and safetensors
imported before the clock starts.
- the floor: eight sequential O_DIRECT readers over disjoint eighths of the
  file, in blocks of --floor-block (4 MiB), by fio when it is on PATH, else
  by a reader of the same shape here;
- load_file as NumPy arrays and as torch tensors (raw ORVA), and of the
  default checksummed ORVA file (the decoders read it) and of the
  safetensors file;
- peers: safetensors.numpy.load_file, torch.load(mmap=False), and one
  buffered readinto of the whole file into a fresh numpy.empty;
- page-cached: load_file with the file in the page cache, as it reads now
  (the residency check included) and with ORVATENSORS_DIRECT_READS=never
  (every read through the cache, as before), to show the check costs
  nothing there.
Contenders alternate over the rounds (--repeat, at least 3), who goes first
alternating; median and minimum of each, on all cores and under the
affinity of `taskset -c 0,1`. Beside every load its profile: CPU seconds
(user, system), and from /proc/diskstats of the file's device the bytes
and requests the device served (their average size), which say why one
read costs less than another.
"""
import json
import os
import shutil
import subprocess
import sys

from bench_package import prepare
from common import GIB, MIB, drop_from_cache, figure, median, round_order

FLOOR_READERS = 8
FLOOR_BLOCK = 4 * MIB

# One fresh interpreter: imports, the cache dropped, one timed load, its
# profile as one JSON line. argv: contender, paths (JSON), bench dir.
FRESH = r"""
import json, os, resource, sys, time
contender, paths = sys.argv[1], json.loads(sys.argv[2])
sys.path.insert(0, sys.argv[3])
import numpy as np
import torch
import safetensors.numpy
import orvatensors
from bench_storage import device_counters, floor_read
from common import readinto_fresh

loads = {
    "ours-numpy": lambda: orvatensors.load_file(paths["orva"]),
    "ours-torch": lambda: orvatensors.load_file(paths["orva"], framework="torch"),
    "ours-numpy-crc32": lambda: orvatensors.load_file(paths["crc32.orva"]),
    "ours-numpy-safetensors": lambda: orvatensors.load_file(paths["safetensors"]),
    "ours-numpy-cached": lambda: orvatensors.load_file(paths["orva"]),
    "ours-numpy-cached-never": lambda: orvatensors.load_file(paths["orva"]),
    "safetensors-numpy": lambda: safetensors.numpy.load_file(paths["safetensors"]),
    "torch.load": lambda: torch.load(paths["pt"], mmap=False),
    "readinto": lambda: readinto_fresh(paths["orva"]),
    "floor": lambda: floor_read(paths["orva"]),
}
device = device_counters(paths["orva"])
usage, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
result = loads[contender]()
seconds = time.perf_counter() - t0
after, device_after = resource.getrusage(resource.RUSAGE_SELF), device_counters(paths["orva"])
print(json.dumps({"seconds": seconds, "user": after.ru_utime - usage.ru_utime, "system": after.ru_stime - usage.ru_stime,
                  "device_bytes": device_after[1] - device[1], "requests": device_after[0] - device[0]}))
"""

# contender -> (file it reads, whether it starts page-cached, environment)
CONTENDERS = {
    "floor": ("orva", False, {}),
    "ours-numpy": ("orva", False, {}),
    "ours-torch": ("orva", False, {}),
    "ours-numpy-crc32": ("crc32.orva", False, {}),
    "ours-numpy-safetensors": ("safetensors", False, {}),
    "safetensors-numpy": ("safetensors", False, {}),
    "torch.load": ("pt", False, {}),
    "readinto": ("orva", False, {}),
    "ours-numpy-cached": ("orva", True, {}),
    "ours-numpy-cached-never": ("orva", True, {"ORVATENSORS_DIRECT_READS": "never"}),
}


def device_counters(path):
    """(read requests completed, bytes read) of the device that holds path,
    from /proc/diskstats; zeros where it is not listed there."""
    dev = os.stat(path).st_dev
    major, minor = os.major(dev), os.minor(dev)
    try:
        with open("/proc/diskstats") as f:
            for line in f:
                fields = line.split()
                if int(fields[0]) == major and int(fields[1]) == minor:
                    return int(fields[3]), int(fields[5]) * 512
    except OSError:
        pass
    return 0, 0


def floor_read(path, readers=FLOOR_READERS, block=FLOOR_BLOCK):
    """The floor of a read from storage: `readers` threads, each reading its
    own contiguous share of the file in order, in O_DIRECT blocks of `block`
    bytes into an aligned buffer of its own, faulted in beforehand. Returns
    the bytes read."""
    import mmap
    import threading

    size = os.path.getsize(path)
    share = -(-size // readers // block) * block
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    done = [0] * readers

    def read(index):
        # On huge pages where the machine gives them: the device then gets
        # requests as large as it takes, not one 4 KiB page per segment.
        buffer = mmap.mmap(-1, block)
        if hasattr(mmap, "MADV_HUGEPAGE"):
            buffer.madvise(mmap.MADV_HUGEPAGE)
        buffer.write(bytes(block))
        offset, end = index * share, min(size, (index + 1) * share)
        while offset < end:
            got = os.preadv(fd, [buffer], offset)
            if got <= 0:
                break
            offset += got
            done[index] += got

    try:
        threads = [threading.Thread(target=read, args=(i,)) for i in range(readers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        os.close(fd)
    if sum(done) != size:
        raise RuntimeError(f"{path}: the floor read {sum(done)} of {size} bytes")
    return sum(done)


def fio_floor(path, affinity):
    """The floor by fio, when it is installed: (seconds, profile), else None."""
    fio = shutil.which("fio")
    if fio is None:
        return None
    size = os.path.getsize(path)
    share = -(-size // FLOOR_READERS // FLOOR_BLOCK) * FLOOR_BLOCK
    command = [fio, "--name=floor", f"--filename={path}", "--rw=read", "--direct=1", f"--bs={FLOOR_BLOCK}",
               f"--numjobs={FLOOR_READERS}", f"--size={share}", f"--offset_increment={share}", "--ioengine=psync",
               "--group_reporting", "--output-format=json"]
    run = subprocess.run(command, capture_output=True, text=True, timeout=600, preexec_fn=_pin(affinity), check=True)
    job = json.loads(run.stdout)["jobs"][0]
    seconds = job["read"]["runtime"] / 1e3
    return {"seconds": seconds, "user": job["usr_cpu"] * seconds / 100, "system": job["sys_cpu"] * seconds / 100,
            "device_bytes": job["read"]["io_bytes"], "requests": job["read"]["total_ios"]}


def warm(path):
    with open(path, "rb", buffering=0) as f:
        buffer = bytearray(16 * MIB)
        while f.readinto(buffer):
            pass


def _pin(affinity):
    return None if affinity is None else (lambda: os.sched_setaffinity(0, affinity))


def run_one(contender, paths, affinity):
    kind, cached, env = CONTENDERS[contender]
    for path in paths.values():
        drop_from_cache(path)
    if cached:
        warm(paths[kind])
    if contender == "floor":
        measured = fio_floor(paths[kind], affinity)
        if measured is not None:
            return measured
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", FRESH, contender, json.dumps(paths), here], capture_output=True,
                         text=True, timeout=600, env={**os.environ, **env}, preexec_fn=_pin(affinity))
    if run.returncode != 0:
        raise RuntimeError(f"{contender} failed:\n{run.stderr}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def profile_line(label, nbytes, runs):
    seconds = [r["seconds"] for r in runs]
    rate = nbytes / median(seconds) / GIB
    requests = median([r["requests"] for r in runs])
    device = median([r["device_bytes"] for r in runs])
    average = f"{device / requests / 1024:7.0f} KiB/request" if requests else " " * 19
    print(f"  {label:<34} {rate:6.2f} GiB/s  median {median(seconds) * 1e3:7.1f} ms  min {min(seconds) * 1e3:7.1f} ms"
          f"  cpu user {median([r['user'] for r in runs]):5.2f} s  system {median([r['system'] for r in runs]):5.2f} s"
          f"  device {device / MIB:6.0f} MiB {average}", flush=True)


def run(args):
    size = args.size or 1024 * MIB
    paths, _ = prepare(args.workdir, size)
    paths = {kind: paths[kind] for kind in ("orva", "crc32.orva", "safetensors", "pt")}
    nbytes = os.path.getsize(paths["orva"])
    rounds = max(args.repeat, 3)
    shapes = [("all cores", None), ("taskset -c 0,1", {0, 1})]
    for shape, affinity in shapes:
        if affinity is not None and not affinity <= os.sched_getaffinity(0):
            print(f"  ({shape}: not on this machine)")
            continue
        print(f"-- {shape}, {rounds} rounds, {nbytes / MIB:.0f} MiB, floor: {FLOOR_READERS} O_DIRECT readers of "
              f"{FLOOR_BLOCK // MIB} MiB blocks ({'fio' if shutil.which('fio') else 'own reader'})", flush=True)
        names = list(CONTENDERS)
        runs = {name: [] for name in names}
        for round_ in range(rounds):
            for name in round_order(names, round_):
                runs[name].append(run_one(name, paths, affinity))
        for name in names:
            profile_line(name, nbytes, runs[name])
        tag = "all" if affinity is None else "2cores"

        def seconds(name):
            return [r["seconds"] for r in runs[name]]

        def compare(ours, peer, label):
            figure(f"storage-{ours}-vs-{peer}-{tag}", f"{label} ({shape})", nbytes, median(seconds(ours)),
                   median(seconds(peer)), peer, ours_min=min(seconds(ours)), peer_min=min(seconds(peer)),
                   rounds=rounds)

        for ours in ("ours-numpy", "ours-torch", "ours-numpy-crc32", "ours-numpy-safetensors"):
            compare(ours, "floor", f"{ours} uncached vs the O_DIRECT floor")
        for peer in ("safetensors-numpy", "torch.load", "readinto"):
            compare("ours-numpy", peer, f"ours-numpy uncached vs {peer}")
        compare("ours-numpy-cached", "ours-numpy-cached-never", "page-cached: as now vs all through the cache")
