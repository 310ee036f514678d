"""convert_file's peak memory against the bound it keeps: a model of about
512 MiB (or --size) in 32 F16 tensors drawn like trained weights, page-cached,
each conversion run in a fresh interpreter and measured by the test suite's
peak_memory helper (the resident memory the call added at its peak):
- safetensors -> ORVA, ZSTD + shuffle, whole tensors: against two tensors per
  worker thread;
- the same in chunks of 4 MiB: against two chunks per worker thread;
- that ORVA file re-encoded (decoded, then ZSTD + shuffle again): against two
  tensors per worker thread.
Every conversion stores CRC-32 checksums (the default). The model's own size
is printed for scale: holding every tensor at once would cost that much.
"""
import os
import sys

import numpy as np

from common import MIB, ensure_file, figure, warm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
from conftest import peak_memory  # noqa: E402

TENSORS = 32
CHUNK_BYTES = 4 * MIB


def make_model(path, size):
    from safetensors.numpy import save_file as st_save

    rng = np.random.default_rng(17)
    columns = 1024
    rows = max(1, size // TENSORS // 2 // columns)
    arrays = {f"blk.{i}.weight": (rng.standard_normal((rows, columns), dtype=np.float32) * 0.02).astype(np.float16)
              for i in range(TENSORS)}
    st_save(arrays, path)


def run(args):
    from orvatensors.storage.cores import process_cores

    size = args.size or 512 * MIB
    source = ensure_file(os.path.join(args.workdir, f"convert-{size // MIB}m.safetensors"),
                         lambda path: make_model(path, size))
    orva = os.path.join(args.workdir, f"convert-{size // MIB}m.orva")
    target = os.path.join(args.workdir, "convert-out.orva")
    import orvatensors

    if not os.path.exists(orva):
        orvatensors.convert_file(source, orva, compression="zstd", shuffle=True)
    for path in (source, orva):
        warm(path)
    tensor = (size // TENSORS // 2 // 1024) * 1024 * 2
    workers = process_cores()
    print(f"  {TENSORS} F16 tensors of {tensor / MIB:.0f} MiB, {os.path.getsize(source) / MIB:.0f} MiB in all; "
          f"{workers} worker threads; peak resident memory added by each conversion")

    cases = [
        ("convert-peak-memory-tensors", "safetensors -> ORVA, ZSTD + shuffle", source, "", tensor, "tensors"),
        ("convert-peak-memory-chunks", "... in chunks of 4 MiB", source, f", chunk_size={CHUNK_BYTES}",
         CHUNK_BYTES, "chunks"),
        ("convert-peak-memory-reencode", "ORVA -> ORVA, decoded and re-encoded", orva, "", tensor, "tensors"),
    ]
    for name, label, src, extra, piece, pieces in cases:
        call = (f"orvatensors.convert_file({src!r}, {target!r}, compression='zstd', shuffle=True{extra})")
        message, grown_mib = peak_memory("import orvatensors, orvatensors.saving.file_conversion", call)
        if message != "ok":
            raise RuntimeError(f"{label}: {message}")
        bound = 2 * piece * workers
        print(f"  {label}: {grown_mib} MiB, {grown_mib * MIB / piece:.1f} {pieces} "
              f"(bound: two {pieces} per worker, {bound / MIB:.0f} MiB)", flush=True)
        figure(name, label, 0, grown_mib * MIB, bound, f"two {pieces} per worker", unit="B")
    os.unlink(target)
