"""A process group of 2 ranks (gloo, loopback) loading one ORVA file of 400
F16 tensors (1 GiB unless --size says otherwise, page-cached) two ways,
alternated round by round in the same processes: load_file with
process_group= (each rank reads its half, the group's broadcasts carry the
rest) against each rank loading the whole file alone. Figures: the bytes the
group read from the file in all (rchar of /proc/self/io, which socket
receives do not count), and the time until every rank holds every tensor.

The ranks run this file: bench_group.py RANK WORLD PORT PATH REPEAT."""
import json
import os
import socket
import subprocess
import sys
import time

from common import MIB, figure, report, warm

WORLD = 2


def _rchar():
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])


def rank_main(rank, world, port, path, repeat):
    import datetime

    import torch.distributed as dist

    import orvatensors
    import orvatensors.checkpoints.shards  # noqa: F401  (imported before any counting starts)
    import orvatensors.checkpoints.group  # noqa: F401

    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world,
                            timeout=datetime.timedelta(seconds=600))
    group = dist.group.WORLD
    ways = {"group": lambda: orvatensors.load_file(path, framework="torch", process_group=group),
            "alone": lambda: orvatensors.load_file(path, framework="torch")}
    names = list(ways)
    results = {name: {"seconds": [], "read": []} for name in names}
    for round_ in range(repeat):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            dist.barrier(group)
            before, started = _rchar(), time.perf_counter()
            loaded = ways[name]()
            dist.barrier(group)  # done when every rank holds every tensor
            results[name]["seconds"].append(time.perf_counter() - started)
            results[name]["read"].append(_rchar() - before)
            del loaded
    dist.destroy_process_group()
    print(json.dumps(results))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args):
    from bench_checkpoint import one_file

    size = args.size or 1024 * MIB
    path = one_file(args.workdir, size)
    warm(path)
    file_bytes = os.path.getsize(path)
    print(f"  {path}: {file_bytes / MIB:.0f} MiB, page-cached; {WORLD} gloo ranks on 127.0.0.1; "
          f"best of {args.repeat}, alternated")
    env = dict(os.environ, USE_LIBUV="0", GLOO_SOCKET_IFNAME="lo", OMP_NUM_THREADS="1")
    port = _free_port()
    ranks = [subprocess.Popen([sys.executable, os.path.abspath(__file__), str(rank), str(WORLD), str(port), path,
                               str(args.repeat)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
             for rank in range(WORLD)]
    try:
        outputs = [rank.communicate(timeout=600 + 60 * args.repeat) for rank in ranks]
    finally:
        for rank in ranks:
            if rank.poll() is None:
                rank.kill()
                rank.wait()
    for rank, (_, err) in zip(ranks, outputs):
        if rank.returncode:
            raise RuntimeError(f"a rank of the group benchmark failed:\n{err[-2000:]}")
    results = [json.loads(out.splitlines()[-1]) for out, _ in outputs]

    def total_read(way):  # the same every round; the smallest, should a round differ
        return min(sum(r[way]["read"][i] for r in results) for i in range(args.repeat))

    def slowest_rank(way):
        return min(max(r[way]["seconds"][i] for r in results) for i in range(args.repeat))

    report(f"each of {WORLD} ranks loading alone", file_bytes, slowest_rank("alone"))
    report(f"the group, {WORLD} ranks", file_bytes, slowest_rank("group"))
    figure("group-load-time", f"load_file with a group of {WORLD}", file_bytes, slowest_rank("group"),
           slowest_rank("alone"), "each rank alone")
    figure("group-bytes-read", f"bytes read by a group of {WORLD}", file_bytes, total_read("group"),
           total_read("alone"), "each rank alone", unit="B")


if __name__ == "__main__":
    rank_main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]))
