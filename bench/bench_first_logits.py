"""Time to first logits: a fresh interpreter, with torch and transformers
imported, going from nothing to the logits of one 8-token forward pass of a
Llama-shaped model (hidden 2048, 12 layers, 1.5 GB in BF16, or smaller with
--size; random weights, saved once by transformers' save_pretrained in
shards, and converted to an ORVA folder by convert_file with its defaults).
Contenders:
- orvatensors.transformers.from_pretrained of the ORVA folder ("ours-orva":
  by default mapped with its checksums checked; "ours-orva-copy" with
  mmap=False, every tensor copied; "ours-orva-mmap" with mmap=True, mapped
  unchecked) and of the safetensors folder ("ours-safetensors");
- transformers.AutoModelForCausalLM.from_pretrained of the safetensors
  folder ("transformers"), the peer;
- the model built with orvatensors.torch.parameters_on_meta, then
  orvatensors.torch.load_model of the ORVA folder ("build+load_model").
Two states: page-cached (every shard read before the round), and not cached
(posix_fadvise(POSIX_FADV_DONTNEED) on every file of both folders before
each run, and mincore over a mapping of each shard confirming that at most
NOT_CACHED_LIMIT of its pages are still resident). Each in two forms of
"transformers imported": as `import transformers` leaves it, its modules
imported on first use, inside the clock (for every contender about a second
of torchvision and torch._dynamo, which its configuration classes import);
and with the modules every contender uses imported before the clock, which
leaves the load itself to be timed. Alternated rounds
(--repeat, at least 5), who goes first alternating; medians and minimums,
each of ours against the peer; beside the time to first logits, the time
until the model is ready (the rest is the forward pass, which faults mapped
weights in). The logits of every run must be the same bytes.
"""
import ctypes
import hashlib
import json
import mmap
import os
import shutil
import subprocess
import sys

from common import MIB, drop_from_cache, figure_of_times, median, round_order

TOKENS = [1, 306, 4658, 278, 6593, 310, 2834, 338]

# One run: argv is the contender and the folders (JSON). The clock starts
# after torch and transformers are imported.
FRESH = r"""
import hashlib, json, sys, time
import torch, transformers
contender, folders, tokens = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
if sys.argv[4] == "imported before the clock":
    # transformers imports its modules on first use; these are the ones every
    # contender uses (with torchvision and torch._dynamo, which its
    # configuration classes import).
    from transformers import AutoConfig, AutoModelForCausalLM, GenerationConfig, LlamaForCausalLM
t0 = time.perf_counter()
if contender.startswith("ours-"):
    import orvatensors.transformers
    mapping = {"ours-orva-mmap": True, "ours-orva-copy": False}.get(contender)  # None: the default
    model = orvatensors.transformers.from_pretrained(folders["safetensors" if "safetensors" in contender else "orva"],
                                                     mmap=mapping)
elif contender == "transformers":
    model = transformers.AutoModelForCausalLM.from_pretrained(folders["safetensors"])
else:
    import orvatensors.torch
    config = transformers.AutoConfig.from_pretrained(folders["orva"])
    with orvatensors.torch.parameters_on_meta():
        model = transformers.LlamaForCausalLM(config)
    orvatensors.torch.load_model(model, folders["orva"])
    model.eval()
ready = time.perf_counter() - t0
with torch.no_grad():
    logits = model(torch.tensor([tokens])).logits
seconds = time.perf_counter() - t0
digest = hashlib.sha256(logits.float().numpy().tobytes()).hexdigest()[:16]
print(json.dumps({"seconds": seconds, "ready": ready, "digest": digest}))
"""

CONTENDERS = ["ours-orva", "ours-orva-copy", "ours-orva-mmap", "ours-safetensors", "transformers", "build+load_model"]
PEER = "transformers"
# The share of a shard's pages that may stay resident after the drop, and
# the share that must be resident in a page-cached round.
NOT_CACHED_LIMIT = 0.01
CACHED_FLOOR = 0.99


def model_shape(size):
    """(hidden, intermediate, layers, vocabulary, heads) of a Llama of about `size` bytes in BF16."""
    hidden, intermediate, vocab, heads = (2048, 5632, 32000, 16) if size >= 512 * MIB else (512, 1408, 8000, 8)
    per_layer = 2 * (4 * hidden * hidden + 3 * hidden * intermediate)
    layers = max(1, round((size - 2 * 2 * vocab * hidden) / per_layer))
    return hidden, intermediate, layers, vocab, heads


def _make_folder(path, make):
    """The folder at path, made by make(temporary path) unless it is there."""
    if os.path.isdir(path):
        return path
    partial = f"{path}.partial-{os.getpid()}"
    shutil.rmtree(partial, ignore_errors=True)
    try:
        make(partial)
        for name in os.listdir(partial):
            with open(os.path.join(partial, name), "rb") as f:
                os.fsync(f.fileno())  # written back, so that dropping its pages drops them
        os.replace(partial, path)
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    return path


def prepare(workdir, size):
    """{"safetensors": folder, "orva": folder} of the model."""
    hidden, intermediate, layers, vocab, heads = model_shape(size) if size else (2048, 5632, 12, 32000, 16)
    base = os.path.join(workdir, f"first-logits-llama-h{hidden}-l{layers}")

    def make_safetensors(path):
        import torch
        import transformers

        print(f"  making {path} (random weights, once)", flush=True)
        config = transformers.LlamaConfig(hidden_size=hidden, intermediate_size=intermediate, num_hidden_layers=layers,
                                          num_attention_heads=heads, num_key_value_heads=heads, vocab_size=vocab,
                                          max_position_embeddings=2048, tie_word_embeddings=False, dtype="bfloat16")
        torch.manual_seed(0)
        model = transformers.LlamaForCausalLM._from_config(config, dtype=torch.bfloat16)
        model.save_pretrained(path, max_shard_size="256MB")

    def make_orva(path):
        import orvatensors

        orvatensors.convert_file(folders["safetensors"], path)

    folders = {"safetensors": _make_folder(base + "-safetensors", make_safetensors)}
    folders["orva"] = _make_folder(base + "-orva", make_orva)
    return folders


def _files(folders):
    return [os.path.join(folder, name) for folder in folders.values() for name in sorted(os.listdir(folder))]


def warm(folders):
    """Reads every file of both folders; returns the smallest share of a
    shard's pages then resident, which must be nearly all of them."""
    for _ in range(3):  # the host may take back a few pages just read: read them again
        for path in _files(folders):
            with open(path, "rb", buffering=0) as f:
                while f.read(16 * MIB):
                    pass
        least = min(resident_fraction(path) for path in _files(folders) if path.endswith((".orva", ".safetensors")))
        if least >= CACHED_FLOOR:
            break
    if least < CACHED_FLOOR:
        raise RuntimeError(f"only {least:.1%} of a shard's pages stay in the page cache after reading it; the "
                           "page-cached state cannot be measured (too little memory free?)")
    return least


_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long)
_libc.mmap.restype = ctypes.c_void_p
_libc.munmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t)
_libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_ubyte))
MAP_FAILED = ctypes.c_void_p(-1).value


def resident_fraction(path):
    """The share of the file's pages in the page cache: mincore over a
    mapping of it, which faults nothing in."""
    size = os.path.getsize(path)
    if size == 0:
        return 0.0
    pages = -(-size // mmap.PAGESIZE)
    vector = (ctypes.c_ubyte * pages)()
    fd = os.open(path, os.O_RDONLY)
    try:
        address = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address == MAP_FAILED:
            error = ctypes.get_errno()
            raise OSError(error, f"mapping {path}: {os.strerror(error)}")
        try:
            if _libc.mincore(address, size, vector) != 0:
                error = ctypes.get_errno()
                raise OSError(error, f"mincore of {path}: {os.strerror(error)}")
        finally:
            _libc.munmap(address, size)
    finally:
        os.close(fd)
    return sum(byte & 1 for byte in bytes(vector)) / pages


def drop(folders):
    """Drops every file of both folders from the page cache; raises when a
    shard stays resident (pages locked or mapped elsewhere), which would
    make the round a page-cached one."""
    for path in _files(folders):
        drop_from_cache(path)
    worst = 0.0
    for path in _files(folders):
        if not path.endswith((".orva", ".safetensors")):
            continue
        resident = resident_fraction(path)
        if resident > NOT_CACHED_LIMIT:
            drop_from_cache(path)
            resident = resident_fraction(path)
        if resident > NOT_CACHED_LIMIT:
            raise RuntimeError(f"{path}: {resident:.1%} of its pages stay in the page cache after "
                               "POSIX_FADV_DONTNEED; the not-cached state cannot be measured")
        worst = max(worst, resident)
    return worst


IMPORTS = ("imported on first use", "imported before the clock")


def fresh(contender, folders, imports):
    out = subprocess.run([sys.executable, "-c", FRESH, contender, json.dumps(folders), json.dumps(TOKENS), imports],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"first logits of {contender} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def run(args):
    size = args.size
    rounds = max(args.repeat, 5)
    folders = prepare(args.workdir, size)
    nbytes = sum(os.path.getsize(os.path.join(folders["safetensors"], name))
                 for name in os.listdir(folders["safetensors"]) if name.endswith(".safetensors"))
    shards = sum(name.endswith(".safetensors") for name in os.listdir(folders["safetensors"]))
    print(f"  Llama {(model_shape(size) if size else (2048, 5632, 12))[:3]} (hidden, intermediate, layers), BF16, {nbytes / MIB:.0f} MiB in "
          f"{shards} shards; {rounds} alternated rounds, fresh interpreters, torch and transformers imported "
          "before the clock", flush=True)
    for state, imports in [(state, imports) for imports in IMPORTS for state in ("page-cached", "not-cached")]:
        results = {name: [] for name in CONTENDERS}
        resident = 0.0 if state == "not-cached" else 1.0
        for round_ in range(rounds):
            if state == "page-cached":
                resident = min(resident, warm(folders))
            for name in round_order(CONTENDERS, round_):
                if state == "not-cached":
                    resident = max(resident, drop(folders))
                results[name].append(fresh(name, folders, imports))
        bound = "at most" if state == "not-cached" else "at least"
        print(f"  -- {state}, transformers' modules {imports} ({bound} {resident:.2%} of each shard's pages resident at the start of a "
              f"{'run' if state == 'not-cached' else 'round'}, by mincore)", flush=True)
        for name in CONTENDERS:
            times = [r["seconds"] for r in results[name]]
            ready = [r["ready"] for r in results[name]]
            forward = [r["seconds"] - r["ready"] for r in results[name]]
            print(f"  {name:<18} first logits {median(times) * 1e3:8.1f} ms median, {min(times) * 1e3:8.1f} ms min; "
                  f"model ready {median(ready) * 1e3:8.1f} ms median, forward pass {median(forward) * 1e3:7.1f} ms "
                  "median", flush=True)
        digests = {r["digest"] for runs in results.values() for r in runs}
        print(f"  logits of every run the same bytes: {'yes' if len(digests) == 1 else 'NO: ' + ', '.join(digests)}",
              flush=True)
        peer = [r["seconds"] for r in results[PEER]]
        for name in CONTENDERS:
            if name != PEER:
                key = state if imports == IMPORTS[0] else f"{state}-modules-imported"
                figure_of_times(f"first-logits/{key}-{name}", f"{name}, {key}", 0,
                                [r["seconds"] for r in results[name]], peer, "transformers from_pretrained")
