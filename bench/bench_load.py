"""load_file into host memory the way users meet it: the first load of a
process, over the package benchmark's model (about 400 F16 tensors, 1 GiB
unless --size says otherwise), page-cached, as NumPy arrays and as torch
tensors, against what a user could write instead:
- one readinto of the whole file into a fresh numpy.empty (the floor: the
  ratios against it are the ones to watch);
- safetensors.numpy.load_file (NumPy); safetensors.torch.load_file plus a
  copy of every tensor, and torch.load(mmap=False) (torch).
Two protocols, both by median, the minimum printed beside it, each pairing
load_file with one peer at a time, alternated for 5 rounds (or --repeat),
who goes first alternating. Pairs, because what a load costs depends on the
memory the one before it left: pages just freed are cheap to fault in again,
pages the host has taken back (a virtual machine hands freed memory back
within seconds) cost many times more, so the contender that follows a slow
peer in a fixed rotation pays for it every round.
- fresh: every load runs in an interpreter started for it, with the
  package, NumPy, torch and safetensors imported and nothing loaded yet;
- in-process: all loads in this one process; the first rounds hold whatever
  a cold process costs.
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
from common import (GIB, MIB, alternate_times, ensure_file, figure, figure_of_times, load_contenders, median, report,
                    round_order, warm)

# The script of one fresh interpreter: imports, one timed load, the figures
# as one JSON line. argv: contender, the model's paths (JSON), then options.
FRESH = r"""
import gc, json, os, sys, time
contender, paths, options = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from common import load_contenders
from orvatensors.loading import destinations as frameworks
if "own_block_bytes" in options:
    frameworks.OWN_BLOCK_BYTES = options["own_block_bytes"]
loads = load_contenders(paths, torch=options.get("torch", False))
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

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
    time.sleep(0.5)  # pages of dropped tensors go back a tenth of a second later
    figures["retained"] = rss() - before
print(json.dumps(figures))
"""

SMALL_TENSORS = 600  # norms and biases of 1 to 12 KiB beside the model's weights


def mixed_model(workdir, size):
    """The model's weights with small tensors among them, as ORVA, raw
    without checksums like the main model."""
    import numpy as np
    import orvatensors

    def make(path):
        arrays = {}
        rng = np.random.default_rng(5)
        weights = model_arrays(size)
        for i, (name, array) in enumerate(weights.items()):
            arrays[name] = array
            for j in range(-(-SMALL_TENSORS // TENSORS) if i < SMALL_TENSORS else 0):
                arrays[f"{name}.norm{j}"] = rng.standard_normal(512 * (1 + (i + j) % 12), dtype=np.float32) \
                    .astype(np.float16)
        orvatensors.save_file(arrays, path + ".orva", checksum=None)
        os.replace(path + ".orva", path)

    return ensure_file(os.path.join(workdir, f"load-mixed-raw-{size // MIB}m.orva"), make)


def fresh(contender, paths, **options):
    out = subprocess.run([sys.executable, "-c", FRESH, contender, json.dumps(paths), json.dumps(options),
                          os.path.dirname(os.path.abspath(__file__))],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"fresh {contender} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def alternate_fresh(contenders, paths, rounds, **options):
    """Each contender's fresh figures over the rounds, alternated like alternate_times."""
    names = list(contenders)
    results = {name: [] for name in names}
    for round_ in range(rounds):
        for name in round_order(names, round_):
            results[name].append(fresh(contenders[name], paths, **options))
    return results


def rates(nbytes, times):
    return " ".join(f"{nbytes / t / GIB:.2f}" for t in times)


def compare(group, protocol, nbytes, peer, peer_name, times):
    """The figure of one pair: times holds "ours" and the peer's."""
    report(f"{peer} (median)", nbytes, median(times[peer]))
    for name in ("ours", peer):
        print(f"  {name:<28} GiB/s by round: {rates(nbytes, times[name])}", flush=True)
    figure_of_times(f"load/{protocol}-{group}-vs-{peer_name.replace(' ', '-')}", f"load_file ({group}, {protocol})",
                    nbytes, times["ours"], times[peer], peer_name)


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

    print("  -- fresh interpreter per load, paired with each peer")
    for group, (contenders, peers) in groups.items():
        for peer, peer_name in peers.items():
            pair = {"ours": contenders["ours"], peer: contenders[peer]}
            results = alternate_fresh(pair, paths, rounds, torch=group == "torch")
            compare(group, "fresh", nbytes, peer, peer_name,
                    {name: [r["seconds"] for r in results[name]] for name in pair})
            if peer == "readinto":
                for name in pair:
                    print(f"  {name:<28} peak growth {median([r['peak'] for r in results[name]]) / MIB:.0f} MiB "
                          "(median)")

    print("  -- one process, loads in a row, paired with each peer")
    loads = load_contenders(paths, torch=True)
    for group, (contenders, peers) in groups.items():
        for peer, peer_name in peers.items():
            times = alternate_times({"ours": loads[contenders["ours"]], peer: loads[contenders[peer]]}, rounds)
            compare(group, "in-process", nbytes, peer, peer_name, times)

    print("  -- memory: peak of a load, and what dropping tensors gives back (fresh interpreters)")
    memory(args, paths, nbytes, rounds)


def memory(args, paths, nbytes, rounds):
    from orvatensors.formats.container import Container

    cache = 256 * MIB
    result = fresh("ours-numpy", paths)
    figure("load/memory-peak-numpy", "load_file (numpy): peak growth", nbytes, result["peak"], nbytes + cache,
           "tensors + host cache", unit="bytes")

    mixed = mixed_model(args.workdir, args.size or GIB)
    with Container(mixed) as container:
        sizes = {r.name: r.logical_nbytes for r in container.records}
    names = list(sizes)
    total = sum(sizes.values())
    small = min(sizes, key=sizes.get)
    large = [name for name in names if sizes[name] >= MIB]
    every_other = large[::2]
    print(f"  mixed model: {len(names)} tensors, {total / MIB:.0f} MiB; keeping one {sizes[small]} B tensor, "
          f"then every other tensor of 1 MiB or more ({sum(sizes[n] for n in every_other) / MIB:.0f} MiB)")
    layouts = {"as laid out": {}, "one shared block": {"own_block_bytes": 1 << 62},
               "a block each": {"own_block_bytes": 0}}
    mixed_paths = dict(paths, orva=mixed)
    for layout, option in layouts.items():
        runs = alternate_fresh({"one": "ours-numpy"}, mixed_paths, rounds, keep=[small], **option)["one"]
        half = fresh("ours-numpy", mixed_paths, keep=every_other, **option)
        kept_one = median([r["retained"] for r in runs])
        print(f"  {layout:<18} load {median([r['seconds'] for r in runs]) * 1e3:7.1f} ms (median of {rounds}), "
              f"peak {median([r['peak'] for r in runs]) / MIB:5.0f} MiB; resident after keeping one small tensor "
              f"{kept_one / MIB:6.1f} MiB, after keeping every other large one {half['retained'] / MIB:6.0f} MiB",
              flush=True)
        name = layout.replace(" ", "-")
        figure(f"load/memory-kept-one-small-{name}", f"{layout}: resident, one small kept", sizes[small], kept_one,
               total, "the whole load", unit="bytes")
        figure(f"load/memory-kept-half-{name}", f"{layout}: resident, every other kept",
               sum(sizes[n] for n in every_other), half["retained"], total, "the whole load", unit="bytes")
