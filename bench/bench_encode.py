"""Encoding on one core and on all of them, by median and minimum of
alternated rounds (at least 5):
- encode_file_tensors at level 3 against `zstd -3 -T1` over the same
  compressible bytes (512 MiB by default), one tensor on one thread;
- convert_file of a safetensors shard of about 256 MiB (or --size) laid out
  as three layers of a 1B-parameter Llama (BF16 weights drawn like trained
  ones: 22 MiB MLP matrices, 8 MiB attention, 1 MiB keys and values) with
  --compress zstd at levels 3 and 12 (CRC-32 checksums, the default),
  against `zstd -T0 -LEVEL` over the same file; the goal is 0.8x or more;
- save_file of a model of about 512 MiB (twice --size) in memory, with
  CRC-32 and with SHA-256 checksums, against the same save without (11
  rounds at least); the goal is 0.9x or more.
Saves and conversions skip the flushes to disk (durable=False), which the
zstd tool does not make either. Every worker count is the cores this
process may use: run it also under `taskset -c 0,1` for two.
"""
import json
import os
import struct
import subprocess

import numpy as np

from common import MIB, alternate, alternate_times, ensure_file, figure, figure_of_times, report, warm
from inputs import logical_file
from orvatensors import cpp

HIDDEN, INTERMEDIATE, KV = 2048, 5632, 256
LEVELS = (3, 12)
ROUNDS = 5
# Saves write into fresh page-cache memory, whose cost swings from round to round on a virtual machine.
SAVE_ROUNDS = 11


def cores():
    return len(os.sched_getaffinity(0))


def layer_shapes(layers):
    shapes = {}
    for i in range(layers):
        shapes.update({f"model.layers.{i}.self_attn.q_proj.weight": (HIDDEN, HIDDEN),
                       f"model.layers.{i}.self_attn.k_proj.weight": (KV, HIDDEN),
                       f"model.layers.{i}.self_attn.v_proj.weight": (KV, HIDDEN),
                       f"model.layers.{i}.self_attn.o_proj.weight": (HIDDEN, HIDDEN),
                       f"model.layers.{i}.mlp.gate_proj.weight": (INTERMEDIATE, HIDDEN),
                       f"model.layers.{i}.mlp.up_proj.weight": (INTERMEDIATE, HIDDEN),
                       f"model.layers.{i}.mlp.down_proj.weight": (HIDDEN, INTERMEDIATE),
                       f"model.layers.{i}.input_layernorm.weight": (HIDDEN,),
                       f"model.layers.{i}.post_attention_layernorm.weight": (HIDDEN,)})
    return shapes


def layers_for(size):
    per_layer = sum(int(np.prod(shape)) * 2 for shape in layer_shapes(1).values())
    return max(1, round(size / per_layer))


def model(size, seed=3):
    rng = np.random.default_rng(seed)
    return {name: (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(np.float16)
            for name, shape in layer_shapes(layers_for(size)).items()}


def bf16_bits(array):
    """BF16 bytes of float32 values (truncated), as uint16."""
    return (np.ascontiguousarray(array, dtype=np.float32).view(np.uint32) >> 16).astype(np.uint16)


def shard(workdir, size):
    """A safetensors file of the model's shapes in BF16, as checkpoints are
    published."""
    def make(path):
        rng = np.random.default_rng(3)
        arrays = {name: bf16_bits(rng.standard_normal(shape, dtype=np.float32) * 0.02)
                  for name, shape in layer_shapes(layers_for(size)).items()}
        header, offset = {}, 0
        for name, array in arrays.items():
            header[name] = {"dtype": "BF16", "shape": list(array.shape), "data_offsets": [offset, offset + array.nbytes]}
            offset += array.nbytes
        text = json.dumps(header).encode()
        text += b" " * (-len(text) % 8)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text)
            for array in arrays.values():
                f.write(array.tobytes())

    return ensure_file(os.path.join(workdir, f"encode-shard-bf16-{layers_for(size)}-layers.safetensors"), make)


def single_thread(args):
    size = args.size or 512 * MIB
    logical_path = logical_file(args.workdir, size)
    warm(logical_path)
    out_path = os.path.join(args.workdir, "encoded.bin")
    tensor = {"name": "t", "logical_dtype": "U8", "shape": [size], "logical_nbytes": size, "stored_nbytes": 0,
              "src_filename": logical_path, "src_offset": 0}

    def ours():
        return cpp.encode_file_tensors(out_path, [tensor], 1, 3, 1.0)

    def zstd_cli():
        subprocess.run(["zstd", "-3", "-q", "-f", "-T1", logical_path, "-o", out_path + ".zst"], check=True)

    t = alternate({"ours": ours, "cli": zstd_cli}, args.repeat)
    stored = ours()[0]["stored_nbytes"]
    print(f"  {size / MIB:.0f} MiB logical -> {stored / MIB:.0f} MiB "
          f"(zstd CLI: {os.path.getsize(out_path + '.zst') / MIB:.0f} MiB)")
    report("zstd -3 -T1", size, t["cli"])
    figure("encode/level3-vs-cli", "encode_file_tensors level 3", size, t["ours"], t["cli"], "zstd -3")
    for path in (out_path, out_path + ".zst"):
        os.unlink(path)


def convert_against_zstd(args, n):
    import orvatensors

    source = shard(args.workdir, args.size or 256 * MIB)
    warm(source)
    size = os.path.getsize(source)
    target = os.path.join(args.workdir, "encode-out.orva")
    frame = os.path.join(args.workdir, "encode-out.zst")
    print(f"  shard: {size / MIB:.0f} MiB, {len(layer_shapes(layers_for(args.size or 256 * MIB)))} BF16 tensors "
          f"(largest {2 * HIDDEN * INTERMEDIATE / MIB:.0f} MiB); {n} cores")
    for level in LEVELS:
        t = alternate_times({
            "ours": lambda: orvatensors.convert_file(source, target, compression="zstd", level=level, durable=False),
            "zstd": lambda: subprocess.run(["zstd", f"-{level}", "-T0", "-q", "-f", source, "-o", frame],
                                           check=True),
        }, max(args.repeat, ROUNDS))
        print(f"  level {level}: {os.path.getsize(target) / MIB:.1f} MiB written, zstd "
              f"{os.path.getsize(frame) / MIB:.1f} MiB", flush=True)
        figure_of_times(f"encode/convert-zstd{level}-vs-zstd-T0", f"convert --compress zstd --level {level}", size,
                        t["ours"], t["zstd"], f"zstd -{level} -T0", cores=n)
    for path in (target, frame):
        os.unlink(path)


def checksummed_saves(args, n):
    import orvatensors

    tensors = model(2 * (args.size or 256 * MIB), seed=4)
    size = sum(a.nbytes for a in tensors.values())
    target = os.path.join(args.workdir, "encode-save.orva")
    print(f"  save_file of {size / MIB:.0f} MiB in {len(tensors)} F16 tensors, raw; {n} cores")
    saves = {checksum or "none": (lambda checksum=checksum: orvatensors.save_file(tensors, target, checksum=checksum,
                                                                                  durable=False))
             for checksum in (None, "crc32", "sha256")}
    t = alternate_times(saves, max(args.repeat, SAVE_ROUNDS))
    for checksum in ("crc32", "sha256"):
        figure_of_times(f"encode/save-file-{checksum}-vs-none", f"save_file checksum={checksum!r}", size,
                        t[checksum], t["none"], "save_file checksum=None", cores=n)
    os.unlink(target)


def run(args):
    n = cores()
    single_thread(args)
    convert_against_zstd(args, n)
    checksummed_saves(args, n)
