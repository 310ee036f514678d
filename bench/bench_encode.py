"""encode_file_tensors at level 3 against `zstd -3 -T1` over the same
compressible bytes (512 MiB by default)."""
import os
import subprocess

from common import MIB, alternate, figure, report, warm
from inputs import logical_file
from orvatensors import cpp


def run(args):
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
