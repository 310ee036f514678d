"""write_file of one tensor (1 GiB by default) from a page-cached source
against cp of the same bytes."""
import os
import subprocess

from common import GIB, alternate, figure, random_file, report, warm
from orvatensors import cpp


def run(args):
    size = args.size or GIB
    source = random_file(args.workdir, size)
    warm(source)
    target = os.path.join(args.workdir, "write-out.orva")
    tensors = [dict(name="w", logical_dtype="U8", shape=[size], payload_offset=0, src_filename=source, src_offset=0)]

    def fresh():
        # Each contender starts without the previous output's dirty pages.
        if os.path.exists(target):
            os.unlink(target)
        os.sync()

    t = alternate({"ours": lambda: cpp.write_file(target, tensors, {}, 32),
                   "cp": lambda: subprocess.run(["cp", source, target], check=True)}, args.repeat, setup=fresh)
    fresh()
    cpp.write_file(target, tensors, {}, 32)
    fd = os.open(target, os.O_RDONLY)
    try:
        header = cpp.parse_metadata_fd(fd, "bench", os.fstat(fd).st_size)["header_length"]
    finally:
        os.close(fd)
    with open(target, "rb") as f, open(source, "rb") as g:
        f.seek(header)
        assert f.read(1 << 20) == g.read(1 << 20)
    fresh()
    report("cp", size, t["cp"])
    figure("write/write_file-vs-cp", "write_file (one source)", size, t["ours"], t["cp"], "cp")
