"""load_file into host memory the way users meet it: the first load of a
process, over the package benchmark's model (about 400 F16 tensors, 1 GiB
unless --size says otherwise), page-cached, as NumPy arrays and as torch
tensors, against what a user could write instead:
- one readinto of the whole file into a fresh numpy.empty (the floor: the
  ratios against it are the ones to watch);
- safetensors.numpy.load_file (NumPy); safetensors.torch.load_file plus a
  copy of every tensor, and torch.load(mmap=False) (torch).
Two protocols, both by median, the minimum printed beside it:
- fresh: every load runs in an interpreter started for it, with the
  package, NumPy, torch and safetensors imported and nothing loaded yet;
  rounds alternate the contenders, each round starting with the next one;
- in-process: all loads in this one process, the same alternation, 5 rounds
  or --repeat; the first rounds hold whatever a cold process costs.
Then the memory of a load, each in a fresh interpreter: the peak resident
growth of a load against the tensors' bytes (plus the bounded host cache),
and what dropping tensors gives back, on a model that also holds small
tensors: with the arrays as the package lays them out, and with every tensor
in one shared block or each in a block of its own, which the load times of
the same protocol weigh.
"""
import json
import os
import subprocess
import sys

from bench_package import TENSORS, model_arrays, prepare
from common import GIB, MIB, alternate_times, ensure_file, figure, figure_of_times, median, report, warm

# The script of one fresh interpreter: imports, one timed load, the figures
# as one JSON line. argv: contender, the model's paths (JSON), then options.
FRESH = r"""
import gc, json, os, sys, time
contender, paths, options = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
import numpy as np
import orvatensors
from orvatensors import frameworks, loading
import safetensors.numpy
if options.get("torch"):
    import torch
    import safetensors.torch
if "own_block_bytes" in options:
    frameworks.OWN_BLOCK_BYTES = options["own_block_bytes"]
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

def readinto_fresh(path):
    size = os.path.getsize(path)
    out = np.empty(size, dtype=np.uint8)
    with open(path, "rb", buffering=0) as f:
        view, done = memoryview(out), 0
        while done < size:
            done += f.readinto(view[done:])
    return out

loads = {
    "ours-numpy": lambda: orvatensors.load_file(paths["orva"]),
    "ours-torch": lambda: orvatensors.load_file(paths["orva"], framework="torch"),
    "readinto": lambda: readinto_fresh(paths["orva"]),
    "safetensors-numpy": lambda: safetensors.numpy.load_file(paths["safetensors"]),
    "safetensors-torch-copy": lambda: {k: v.clone() for k, v in safetensors.torch.load_file(paths["safetensors"]).items()},
    "torch.load": lambda: torch.load(paths["pt"], mmap=False),
}
gc.collect()
before = rss()
try:  # the peak from here on (Linux 4.0 and later)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    peak_known = True
except OSError:
    peak_known = False
t0 = time.perf_counter()
result = loads[contender]()
seconds = time.perf_counter() - t0
figures = {"seconds": seconds, "peak": peak() - before if peak_known else None, "loaded": rss() - before}
if options.get("keep"):
    # Keeps the named tensors, drops the rest, and reports what stays resident.
    kept = {name: result[name] for name in options["keep"]}
    del result
    gc.collect()
    figures["retained"] = rss() - before
print(json.dumps(figures))
"""

SMALL_TENSORS = 600  # norms and biases of 1 to 12 KiB beside the model's weights


def fresh(contender, paths, **options):
    out = subprocess.run([sys.executable, "-c", FRESH, contender, json.dumps(paths), json.dumps(options)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"fresh {contender} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def alternate_fresh(contenders, paths, rounds, **options):
    """Each contender's fresh figures over the rounds, alternated like alternate_times."""
    names = list(contenders)
    results = {name: [] for name in names}
    for round_ in range(rounds):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            results[name].append(fresh(contenders[name], paths, **options))
    return results


def rates(nbytes, times):
    return " ".join(f"{nbytes / t / GIB:.2f}" for t in times)


def compare(group, protocol, nbytes, times, ours, peers):
    for name in times:
        if name != ours:
            report(f"{name} (median)", nbytes, median(times[name]))
    for name in times:
        print(f"  {name:<28} GiB/s by round: {rates(nbytes, times[name])}", flush=True)
    for peer, peer_name in peers.items():
        figure_of_times(f"load/{protocol}-{group}-vs-{peer_name.replace(' ', '-')}", f"load_file ({group}, {protocol})",
                        nbytes, times[ours], times[peer], peer_name)


def run(args):
    size = args.size or GIB
    rounds = max(args.repeat, 5)
    paths, _ = prepare(args.workdir, size)
    paths = {kind: paths[kind] for kind in ("orva", "safetensors", "pt")}
    for path in paths.values():
        warm(path)
    nbytes = os.path.getsize(paths["safetensors"]) - 8 - int.from_bytes(open(paths["safetensors"], "rb").read(8),
                                                                        "little")
    print(f"  {TENSORS} F16 tensors, {nbytes / MIB:.0f} MiB, page-cached; {rounds} alternated rounds")
    groups = {
        "numpy": ({"ours": "ours-numpy", "readinto": "readinto", "safetensors": "safetensors-numpy"},
                  {"readinto": "fresh readinto", "safetensors": "safetensors"}),
        "torch": ({"ours": "ours-torch", "readinto": "readinto", "safetensors+copy": "safetensors-torch-copy",
                   "torch.load": "torch.load"},
                  {"readinto": "fresh readinto", "safetensors+copy": "safetensors+copy", "torch.load": "torch.load"}),
    }

    print("  -- fresh interpreter per load")
    for group, (contenders, peers) in groups.items():
        results = alternate_fresh(contenders, paths, rounds, torch=group == "torch")
        times = {name: [r["seconds"] for r in results[name]] for name in contenders}
        compare(group, "fresh", nbytes, times, "ours", peers)
        for name in ("ours", "readinto"):
            print(f"  {name:<28} peak growth {median([r['peak'] for r in results[name]]) / MIB:.0f} MiB (median)")

    print("  -- one process, loads in a row")
    import numpy as np
    import orvatensors
    import safetensors.numpy
    import safetensors.torch
    import torch

    def readinto_fresh(path):
        out = np.empty(os.path.getsize(path), dtype=np.uint8)
        with open(path, "rb", buffering=0) as f:
            view, done = memoryview(out), 0
            while done < len(out):
                done += f.readinto(view[done:])
        return out

    loads = {
        "ours-numpy": lambda: orvatensors.load_file(paths["orva"]),
        "ours-torch": lambda: orvatensors.load_file(paths["orva"], framework="torch"),
        "readinto": lambda: readinto_fresh(paths["orva"]),
        "safetensors-numpy": lambda: safetensors.numpy.load_file(paths["safetensors"]),
        "safetensors-torch-copy": lambda: {k: v.clone()
                                           for k, v in safetensors.torch.load_file(paths["safetensors"]).items()},
        "torch.load": lambda: torch.load(paths["pt"], mmap=False),
    }
    for group, (contenders, peers) in groups.items():
        times = alternate_times({name: loads[kind] for name, kind in contenders.items()}, rounds)
        compare(group, "in-process", nbytes, times, "ours", peers)

    print("  -- memory: peak of a load, and what dropping tensors gives back (fresh interpreters)")
    memory(args, paths, nbytes, rounds)


def memory(args, paths, nbytes, rounds):
    cache = 256 * MIB
    result = fresh("ours-numpy", paths)
    figure("load/memory-peak-numpy", "load_file (numpy): peak growth", nbytes, result["peak"], nbytes + cache,
           "tensors + host cache", unit="bytes")

