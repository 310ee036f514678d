"""A safetensors file (1 GiB of 400 F16 tensors unless --size says otherwise,
page-cached) loaded directly by load_file, with the package's own readers
into one fresh block, against the safetensors library: load_file into NumPy
against safetensors.numpy.load_file, and load_file(framework="torch")
against safetensors.torch.load_file followed by a copy of every tensor (its
tensors are views of a mapping of the file; the copy gives memory of the
process's own, as ours is). All contenders alternated in one run."""
import os

from bench_package import model_arrays
from common import MIB, alternate, ensure_file, figure, report, warm
import orvatensors


def prepare(workdir, size):
    import safetensors.numpy

    def make(path):
        safetensors.numpy.save_file(model_arrays(size), path, metadata={"format": "pt"})

    return ensure_file(os.path.join(workdir, f"model-{size // MIB}m.safetensors"), make)


def run(args):
    import safetensors.numpy
    import safetensors.torch
    import torch  # noqa: F401  (imported before any clock starts)

    size = args.size or 1024 * MIB
    path = prepare(args.workdir, size)
    warm(path)
    nbytes = os.path.getsize(path)
    print(f"  {path}: {nbytes / MIB:.0f} MiB, page-cached; best of {args.repeat}, alternated")
    best = alternate({
        "ours numpy": lambda: orvatensors.load_file(path),
        "safetensors numpy": lambda: safetensors.numpy.load_file(path),
        "ours torch": lambda: orvatensors.load_file(path, framework="torch"),
        "safetensors torch+copy": lambda: {k: v.clone() for k, v in safetensors.torch.load_file(path).items()},
    }, args.repeat)
    report("safetensors.numpy.load_file", nbytes, best["safetensors numpy"])
    figure("safetensors-load-file-numpy", "load_file of the .safetensors (numpy)", nbytes, best["ours numpy"],
           best["safetensors numpy"], "safetensors.numpy")
    report("safetensors.torch.load_file + copy", nbytes, best["safetensors torch+copy"])
    figure("safetensors-load-file-torch", "load_file of the .safetensors (torch)", nbytes, best["ours torch"],
           best["safetensors torch+copy"], "safetensors.torch + copy")
