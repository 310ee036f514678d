"""A sharded checkpoint against the same bytes as one file: 400 F16 tensors
(1 GiB unless --size says otherwise) saved by save_checkpoint in 8 ORVA
shards, and by save_file as one ORVA file; load_file of the directory (its
shards in parallel, into one block) against load_file of the file, both
page-cached, alternated in one run. Plain reads of the same files into a
faulted-in buffer show what the page cache alone costs each (a set of
smaller files can read slower than one large one however it is loaded)."""
import os
import shutil

from bench_package import model_arrays
import numpy as np

from common import MIB, alternate, ensure_file, figure, report, warm
import orvatensors
from orvatensors.formats.container import Container

SHARDS = 8


def one_file(workdir, size):
    def make(path):
        orvatensors.save_file(model_arrays(size), path)

    return ensure_file(os.path.join(workdir, f"model-{size // MIB}m.orva"), make)


def sharded(workdir, size):
    directory = os.path.join(workdir, f"model-{size // MIB}m-{SHARDS}-shards")
    index = os.path.join(directory, "model.orva.index.json")
    if not os.path.exists(index):
        partial = directory + f".partial-{os.getpid()}"
        shutil.rmtree(partial, ignore_errors=True)
        arrays = model_arrays(size)
        limit = -(-sum(a.nbytes for a in arrays.values()) // SHARDS)
        orvatensors.save_checkpoint(arrays, partial, max_shard_size=limit)
        shutil.rmtree(directory, ignore_errors=True)
        os.rename(partial, directory)
    return directory


def read_files(paths, buffer):
    """The files back to back into a faulted-in buffer, in reads of 1 MiB: what
    the page cache alone costs for them, whatever loads them."""
    view, position = memoryview(buffer), 0
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            size, done = os.fstat(fd).st_size, 0
            while done < size:
                done += os.preadv(fd, [view[position + done:position + min(size, done + MIB)]], done)
        finally:
            os.close(fd)
        position += size


def run(args):
    size = args.size or 1024 * MIB
    path, directory = one_file(args.workdir, size), sharded(args.workdir, size)
    shards = sorted(name for name in os.listdir(directory) if name.endswith(".orva"))
    for name in shards:
        warm(os.path.join(directory, name))
    warm(path)
    with Container(path) as container:
        nbytes = sum(record.logical_nbytes for record in container.records)
    print(f"  {nbytes / MIB:.0f} MiB of F16 tensors: {len(shards)} shards against one file, page-cached; "
          f"best of {args.repeat}, alternated")
    shard_paths = [os.path.join(directory, name) for name in shards]
    buffer = np.empty(os.path.getsize(path) + sum(os.path.getsize(p) for p in shard_paths), dtype=np.uint8)
    buffer.fill(0)  # faulted in: the reads below measure the page cache alone
    best = alternate({
        "sharded": lambda: orvatensors.load_file(directory),
        "one file": lambda: orvatensors.load_file(path),
        "read shards": lambda: read_files(shard_paths, buffer),
        "read one file": lambda: read_files([path], buffer),
    }, args.repeat)
    report(f"plain reads of the {len(shards)} shard files", nbytes, best["read shards"])
    report("plain reads of the one file", nbytes, best["read one file"])
    figure("checkpoint-load-sharded-vs-one-file", f"load_file of {len(shards)} shards", nbytes, best["sharded"],
           best["one file"], "one file")
