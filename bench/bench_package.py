"""The package against the tools its users come from, over one model of
about 400 F16 tensors (1 GiB unless --size-mib says otherwise), page-cached,
every contender alternated with its peers in one run:
- load_file into NumPy against safetensors.numpy.load_file and against one
  readinto of the whole file into a fresh numpy.empty;
- load_file(framework="torch") against torch.load(mmap=False) and against
  safetensors.torch.load_file followed by a copy of every tensor; and
  load_file(..., mmap=True) against safetensors.torch.load_file as it comes;
- load_file of the model converted with ZSTD (in chunks where the module
  writes chunked containers) against the zstd tool decompressing the same
  tensor bytes compressed at the same level;
- load_file of the model saved with CRC-32 checksums (the default) against
  the same model without them, the cost of verifying them on load;
- save_file of the model, raw (with CRC-32 checksums, the default), against
  safetensors.numpy.save_file; against save_file(checksum=None), the cost
  of the checksums; and save_file (durable=True, the default: flushed to disk
  before the rename) against save_file(durable=False), the cost of
  durability on this disk.
"""
import os
import subprocess

import numpy as np

from common import MIB, alternate, figure, readinto_fresh, report, warm
import orvatensors
from orvatensors import cpp
from orvatensors.formats.container import Container

TENSORS = 400
CHUNK_BYTES = 4 * MIB


def model_arrays(size, seed=11):
    """About `size` bytes of F16 weights drawn like trained ones (N(0, 0.02))."""
    rng = np.random.default_rng(seed)
    columns = 256
    rows = max(1, size // TENSORS // 2 // columns)
    return {f"blk.{i // 8}.w{i % 8}": (rng.standard_normal((rows, columns), dtype=np.float32) * 0.02)
            .astype(np.float16) for i in range(TENSORS)}


def prepare(workdir, size):
    """The model in every format, made once per size and kept."""
    import safetensors.numpy
    import torch

    stem = os.path.join(workdir, f"package-{size // MIB}m")
    paths = {kind: f"{stem}.{kind}" for kind in ("safetensors", "orva", "crc32.orva", "pt", "zstd.orva",
                                                 "payload.zst")}
    if all(os.path.exists(p) for p in paths.values()):
        return paths, None
    arrays = model_arrays(size)
    safetensors.numpy.save_file(arrays, paths["safetensors"])
    orvatensors.convert_file(paths["safetensors"], paths["orva"], checksum=None)
    orvatensors.convert_file(paths["safetensors"], paths["crc32.orva"])
    torch.save({name: torch.from_numpy(a) for name, a in arrays.items()}, paths["pt"])
    chunks = CHUNK_BYTES if hasattr(cpp, "decode_chunks_fd") else None
    orvatensors.convert_file(paths["safetensors"], paths["zstd.orva"], compression="zstd", shuffle="auto",
                             chunk_size=chunks, checksum=None)
    raw = paths["payload.zst"] + ".raw"
    with open(raw, "wb") as f:
        for array in arrays.values():
            f.write(array.tobytes())
    subprocess.run(["zstd", "-3", "-q", "-f", raw, "-o", paths["payload.zst"]], check=True)
    os.unlink(raw)
    return paths, arrays


def records(path):
    with Container(path) as container:
        return container.records


def run(args):
    import safetensors.numpy
    import safetensors.torch
    import torch

    size = (args.size or 1024 * MIB)
    paths, arrays = prepare(args.workdir, size)
    for path in paths.values():
        warm(path)
    nbytes = sum(r.logical_nbytes for r in records(paths["orva"]))
    print(f"  {TENSORS} F16 tensors, {nbytes / MIB:.0f} MiB, page-cached; best of {args.repeat}, alternated")

    best = alternate({
        "ours": lambda: orvatensors.load_file(paths["orva"]),
        "safetensors": lambda: safetensors.numpy.load_file(paths["safetensors"]),
        "readinto": lambda: readinto_fresh(paths["orva"]),
    }, args.repeat)
    report("safetensors.numpy.load_file", nbytes, best["safetensors"])
    report("readinto of the file into fresh numpy.empty", nbytes, best["readinto"])
    figure("package-load-file-numpy-vs-safetensors", "load_file (numpy)", nbytes, best["ours"], best["safetensors"],
           "safetensors")
    figure("package-load-file-numpy-vs-fresh-readinto", "load_file (numpy)", nbytes, best["ours"], best["readinto"],
           "fresh readinto")

    best = alternate({
        "ours": lambda: orvatensors.load_file(paths["orva"], framework="torch"),
        "torch.load": lambda: torch.load(paths["pt"], mmap=False),
        "safetensors+copy": lambda: {k: v.clone()
                                     for k, v in safetensors.torch.load_file(paths["safetensors"]).items()},
        "ours mmap": lambda: orvatensors.load_file(paths["orva"], framework="torch", mmap=True),
        "safetensors mmap": lambda: safetensors.torch.load_file(paths["safetensors"]),
    }, args.repeat)
    faster = min(("torch.load", "safetensors+copy"), key=best.get)
    report("torch.load(mmap=False)", nbytes, best["torch.load"])
    report("safetensors.torch.load_file + copy", nbytes, best["safetensors+copy"])
    figure("package-load-file-torch-vs-faster", "load_file (torch)", nbytes, best["ours"], best[faster], faster)
    report("safetensors.torch.load_file (mapped)", nbytes, best["safetensors mmap"])
    figure("package-load-file-torch-mmap-vs-safetensors-mmap", "load_file (torch, mmap=True)", nbytes,
           best["ours mmap"], best["safetensors mmap"], "safetensors mmap")

    best = alternate({
        "ours": lambda: orvatensors.load_file(paths["crc32.orva"]),
        "no checksum": lambda: orvatensors.load_file(paths["orva"]),
    }, args.repeat)
    figure("package-load-file-crc32-vs-none", "load_file (CRC-32 verified)", nbytes, best["ours"],
           best["no checksum"], "without checksums")

    chunked = any(r.is_chunked for r in records(paths["zstd.orva"]))
    best = alternate({
        "ours": lambda: orvatensors.load_file(paths["zstd.orva"]),
        "zstd": lambda: subprocess.run(["zstd", "-d", "-q", "-c", paths["payload.zst"]], stdout=subprocess.DEVNULL,
                                       check=True),
    }, args.repeat)
    print(f"  ZSTD model: {os.path.getsize(paths['zstd.orva']) / MIB:.0f} MiB "
          f"({'chunks of ' + str(CHUNK_BYTES // MIB) + ' MiB' if chunked else 'whole tensors: no chunked encoder'}); "
          f"zstd -3 frame {os.path.getsize(paths['payload.zst']) / MIB:.0f} MiB")
    report("zstd -d of the same tensor bytes", nbytes, best["zstd"])
    figure("package-load-file-zstd-vs-zstd-d", "load_file (ZSTD)", nbytes, best["ours"], best["zstd"], "zstd -d")

    arrays = arrays or orvatensors.load_file(paths["orva"])
    targets = {kind: os.path.join(args.workdir, f"package-save.{kind}") for kind in ("orva", "safetensors")}
    best = alternate({
        "ours": lambda: orvatensors.save_file(arrays, targets["orva"]),
        "no checksum": lambda: orvatensors.save_file(arrays, targets["orva"], checksum=None),
        "not durable": lambda: orvatensors.save_file(arrays, targets["orva"], durable=False),
        "safetensors": lambda: safetensors.numpy.save_file(arrays, targets["safetensors"]),
    }, args.repeat)
    report("safetensors.numpy.save_file", nbytes, best["safetensors"])
    figure("package-save-file-raw-vs-safetensors", "save_file (raw, CRC-32)", nbytes, best["ours"],
           best["safetensors"], "safetensors")
    figure("package-save-file-crc32-vs-none", "save_file (raw, CRC-32)", nbytes, best["ours"], best["no checksum"],
           "checksum=None")
    figure("package-save-file-durable-vs-not", "save_file (raw, durable)", nbytes, best["ours"],
           best["not durable"], "durable=False")
    for path in targets.values():
        os.unlink(path)
