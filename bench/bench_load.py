"""load_file into host memory the way users meet it, in three parts.

First loads, over the model of a small language model: 343 F16 tensors,
1.09 GB (scaled by --size), one ORVA file against the same tensors in 6
safetensors shards, page-cached. Each load runs in an interpreter started
for it (its imports done before the clock starts), touching every page of
the result inside the time, and each is preceded by one of two memory
states: "after-free" (a process just allocated and freed 3 GiB) or
"after-idle" (15 s of idle, in which a virtual machine's host takes freed
memory back and the kernel may have to compact to make huge pages). The
contenders alternate, who goes first alternating: load_file (NumPy) against
one readinto of the file into fresh memory, load_file(framework="torch")
against safetensors.torch.load_file of every shard plus a .clone() of every
tensor. All of it on every core of this process, then again with the
benchmark itself under `taskset -c 0,1`. Beside the times: the page faults
of the load, the compactions that stalled (compact_stall) and the huge
pages faulted in (thp_fault_alloc) over the machine meanwhile, and the
memory strategy the process chose.

Then loads in a row in one process (the 1 GiB package model of 400 F16
tensors), paired with each peer for 5 alternated rounds: one readinto of the
whole file into a fresh numpy.empty (the floor), safetensors.numpy.load_file
(NumPy); safetensors.torch.load_file plus a copy of every tensor, and
torch.load(mmap=False) (torch).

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
import time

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

# The first-load model: 49 blocks of attention and MLP weights of a model
# with 1024 wide rows, 343 tensors, 1.09 GB.
BLOCKS = 49
BLOCK_SHAPES = {"q": (1024, 1024), "k": (256, 1024), "v": (256, 1024), "o": (1024, 1024), "gate": (2752, 1024),
                "up": (2752, 1024), "down": (1024, 2752)}
SHARDS = 6
FIRST_LOAD_BYTES = BLOCKS * sum(rows * columns * 2 for rows, columns in BLOCK_SHAPES.values())
IDLE_SECONDS = 15
FREED_BYTES = 3 << 30
# Who is timed against whom in the first loads: (ours, peer, peer's name) per group.
FIRST_LOAD_PAIRS = {"numpy": ("ours-numpy", "readinto", "fresh readinto"),
                    "torch": ("ours-torch", "safetensors-shards-clone", "safetensors per shard + clone")}

# One first load in a fresh interpreter. argv: contender, the model (JSON),
# bench/. Prints its figures as one JSON line.
FIRST_LOAD = r"""
import gc, json, resource, sys, time
contender, model = sys.argv[1], json.loads(sys.argv[2])
sys.path.insert(0, sys.argv[3])
from bench_load import first_load_contenders, touch_pages, vmstat
load = first_load_contenders(model)[contender]
gc.collect()
counters, faults = vmstat(), resource.getrusage(resource.RUSAGE_SELF).ru_minflt
t0 = time.perf_counter()
touch_pages(load())
seconds = time.perf_counter() - t0
after = vmstat()
strategy, probe = None, {}
if contender.startswith("ours"):
    try:  # the choice the load made (its probe was inside the time)
        from orvatensors.loading import memory
        machine, chosen = memory.decision()
        strategy = chosen.describe()
        probe = {"huge_fault": machine.huge_fault, "small_fault": machine.small_fault}
    except ImportError:
        pass
print(json.dumps({"seconds": seconds, "faults": resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults,
                  **{name: after[name] - counters[name] for name in counters}, "strategy": strategy, **probe}))
"""


def first_load_model(workdir, size):
    """The model as one ORVA file (raw, no checksums) and as 6 safetensors
    shards of consecutive tensors; made once per size."""
    import numpy as np

    scale = size / FIRST_LOAD_BYTES if size else 1.0
    directory = os.path.join(workdir, f"first-load-{BLOCKS * len(BLOCK_SHAPES)}x-{size // MIB if size else 0}m")
    os.makedirs(directory, exist_ok=True)
    orva = os.path.join(directory, "model.orva")
    shards = [os.path.join(directory, f"model-{i + 1:05d}-of-{SHARDS:05d}.safetensors") for i in range(SHARDS)]
    if os.path.exists(orva) and all(os.path.exists(path) for path in shards):
        return {"orva": orva, "shards": shards}
    import orvatensors
    import safetensors.numpy

    rng = np.random.default_rng(17)
    arrays = {f"model.layers.{block}.{name}.weight": (rng.standard_normal((max(1, int(rows * scale)), columns),
                                                                            dtype=np.float32) * 0.02)
              .astype(np.float16) for block in range(BLOCKS) for name, (rows, columns) in BLOCK_SHAPES.items()}
    names = list(arrays)
    share = -(-sum(a.nbytes for a in arrays.values()) // SHARDS)
    groups, taken = [[] for _ in range(SHARDS)], 0
    for name in names:
        groups[min(SHARDS - 1, taken // share)].append(name)
        taken += arrays[name].nbytes
    for path, group in zip(shards, groups):
        ensure_file(path, lambda partial, group=group: safetensors.numpy.save_file({n: arrays[n] for n in group},
                                                                                   partial))
    ensure_file(orva, lambda partial: orvatensors.save_file(arrays, partial, checksum=None))
    return {"orva": orva, "shards": shards}


def first_load_contenders(model):
    """The first loads by name; the torch ones import torch when called."""
    import orvatensors
    from common import readinto_fresh

    def shards_clone():
        import safetensors.torch

        result = {}
        for path in model["shards"]:
            result.update({name: tensor.clone() for name, tensor in safetensors.torch.load_file(path).items()})
        return result

    return {"ours-numpy": lambda: orvatensors.load_file(model["orva"]),
            "readinto": lambda: readinto_fresh(model["orva"]),
            "ours-torch": lambda: orvatensors.load_file(model["orva"], framework="torch"),
            "safetensors-shards-clone": shards_clone}


def touch_pages(result):
    """Reads one byte of every 4 KiB page of every array of a result."""
    import numpy as np

    arrays = result.values() if isinstance(result, dict) else [result]
    total = 0
    for array in arrays:
        flat = array.numpy() if hasattr(array, "numpy") else array
        flat = flat.reshape(-1).view(np.uint8)
        total += int(flat[::4096].sum())
    return total


def vmstat():
    wanted = ("compact_stall", "thp_fault_alloc", "thp_fault_fallback")
    with open("/proc/vmstat") as f:
        counters = dict(line.split() for line in f)
    return {name: int(counters.get(name, 0)) for name in wanted}


def after_free():
    """A process allocates 3 GiB, faults every page in and frees it all."""
    subprocess.run([sys.executable, "-c", "import mmap\n"
                    f"mmap.mmap(-1, {FREED_BYTES}, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)"],
                   check=True)


def after_idle():
    time.sleep(IDLE_SECONDS)


MEMORY_STATES = {"after-free": after_free, "after-idle": after_idle}


def first_load(contender, model, torch_import):
    """One first load in a fresh interpreter (torch imported first for the torch contenders)."""
    script = ("import torch, safetensors.torch\n" if torch_import else "") + FIRST_LOAD
    out = subprocess.run([sys.executable, "-c", script, contender, json.dumps(model),
                          os.path.dirname(os.path.abspath(__file__))], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"first load of {contender} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def measure_first_loads(model, rounds):
    """{state: {contender: [figures per round]}} on the cores of this process;
    every load preceded by its memory state, the contenders alternated."""
    names = [name for pair in FIRST_LOAD_PAIRS.values() for name in pair[:2]]
    results = {}
    for state, prepare_state in MEMORY_STATES.items():
        results[state] = {name: [] for name in names}
        for round_ in range(rounds[state]):
            for name in round_order(names, round_):
                prepare_state()
                results[state][name].append(first_load(name, model, name in FIRST_LOAD_PAIRS["torch"]))
    return results


def first_loads_on_two_cores(model, rounds):
    """measure_first_loads with this benchmark itself under taskset -c 0,1."""
    out = subprocess.run(["taskset", "-c", "0,1", sys.executable, os.path.abspath(__file__), "first-loads",
                          json.dumps(model), json.dumps(rounds)], capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise RuntimeError(f"first loads on 2 cores failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def report_first_loads(cores, results, nbytes):
    for state, by_name in results.items():
        print(f"  -- first load, {cores}, {state}", flush=True)
        for group, (ours, peer, peer_name) in FIRST_LOAD_PAIRS.items():
            for name in (ours, peer):
                runs = by_name[name]
                print(f"  {name:<26} s by round: {' '.join(f'{r['seconds']:.3f}' for r in runs)}; median "
                      f"{median([r['faults'] for r in runs]):.0f} faults, compact_stall "
                      f"+{median([r['compact_stall'] for r in runs]):.0f}, thp_fault_alloc "
                      f"+{median([r['thp_fault_alloc'] for r in runs]):.0f}", flush=True)
            chosen = [r for r in by_name[ours] if r["strategy"]]
            if chosen:
                print(f"  {'':<26} strategy by round: " + "; ".join(
                    f"{r['strategy']} (probe: {r['huge_fault'] * 1e3:.2f} ms per huge page, "
                    f"{r['small_fault'] * 1e3:.2f} ms per 2 MiB of small ones)" if r.get("huge_fault") is not None
                    else r["strategy"] for r in chosen))
            figure_of_times(f"load/first-{cores}-{state}-{group}-vs-{peer}", f"first load_file ({group})", nbytes,
                            [r["seconds"] for r in by_name[ours]], [r["seconds"] for r in by_name[peer]], peer_name)


def first_loads(args):
    model = first_load_model(args.workdir, args.size)
    for path in [model["orva"], *model["shards"]]:
        warm(path)
    nbytes = os.path.getsize(model["orva"])
    quick = getattr(args, "quick", False)
    rounds = {"after-free": 2 if quick else max(args.repeat, 4), "after-idle": 1 if quick else max(args.repeat, 3)}
    cores = len(os.sched_getaffinity(0))
    print(f"  {BLOCKS * len(BLOCK_SHAPES)} F16 tensors, {nbytes / 1e9:.2f} GB (one ORVA file; {SHARDS} safetensors "
          f"shards), page-cached; rounds: {rounds}", flush=True)
    report_first_loads(f"{cores}-cores", measure_first_loads(model, rounds), nbytes)
    if cores > 2 and all(core in os.sched_getaffinity(0) for core in (0, 1)):
        report_first_loads("2-cores", first_loads_on_two_cores(model, rounds), nbytes)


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
    print("  -- first loads, fresh interpreters", flush=True)
    first_loads(args)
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

    print("  -- one process, loads in a row, paired with each peer")
    loads = load_contenders(paths, torch=True)
    for group, (contenders, peers) in groups.items():
        for peer, peer_name in peers.items():
            times = alternate_times({"ours": loads[contenders["ours"]], peer: loads[contenders[peer]]}, rounds)
            compare(group, "in-process", nbytes, peer, peer_name, times)

    if getattr(args, "quick", False):
        return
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


if __name__ == "__main__":  # the first loads alone, for a run under taskset: the figures as one JSON line
    if sys.argv[1:2] == ["first-loads"]:
        print(json.dumps(measure_first_loads(json.loads(sys.argv[2]), json.loads(sys.argv[3]))))
