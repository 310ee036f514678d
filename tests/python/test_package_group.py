"""load_file with a torch.distributed process group: 2 and 3 gloo processes on
the loopback address. Every rank ends with every tensor, while the group
reads about one copy of the checkpoint from files in all (counted by each
process's /proc/self/io rchar, which the sockets' receives do not touch)."""
import hashlib
import json
import multiprocessing
import os
import queue
import socket
import time

import numpy as np
import pytest

import orvatensors

torch = pytest.importorskip("torch")
dist = pytest.importorskip("torch.distributed")
pytestmark = pytest.mark.skipif(not (dist.is_available() and dist.is_gloo_available()),
                                reason="torch without gloo process groups")

def rank_main(rank, world, port, paths, results):
    """One rank: the loads of the test, their outcomes put on results."""
    import datetime

    os.environ.update(USE_LIBUV="0", GLOO_SOCKET_IFNAME="lo")  # Debian's torch: the TCP store without libuv
    import orvatensors.checkpoint  # noqa: F401  (imported before the counting starts)
    import orvatensors.distributed  # noqa: F401

    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world,
                            timeout=datetime.timedelta(seconds=120))
    group = dist.new_group(list(range(world)))

    def rchar():
        with open("/proc/self/io") as f:
            return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])

    def digests(tensors):
        return {name: [str(t.dtype), list(t.shape), hashlib.sha256(t.contiguous().view(-1).view(torch.uint8)
                                                                   .numpy().tobytes()).hexdigest()]
                for name, t in tensors.items()}

    result = {"rank": rank}
    before = rchar()
    result["all"] = digests(orvatensors.load_file(paths["good"], framework="torch", process_group=group))
    result["read"] = rchar() - before
    result["share"] = list(orvatensors.load_file(paths["good"], framework="torch", process_group=group,
                                                 shard=(rank, world)))
    result["some"] = list(orvatensors.load_file(paths["good"], framework="torch", process_group=group,
                                                tensors=["w.3", "w.0"]))
    for case in ("corrupt", "other"):
        try:
            orvatensors.load_file(paths[case][rank], framework="torch", process_group=group)
            result[case] = "loaded"
        except Exception as error:
            result[case] = f"{type(error).__name__}: {error}"
    dist.destroy_process_group()
    results.put(json.dumps(result))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_group(world, paths, timeout=240):
    """Runs the ranks, forked from a server that has torch imported already;
    kills every one of them if any fails or the group hangs."""
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["torch", "torch.distributed", "numpy", "orvatensors.distributed"])
    results = context.Queue()
    port = free_port()
    ranks = [context.Process(target=rank_main, args=(rank, world, port, paths, results)) for rank in range(world)]
    for rank in ranks:
        rank.start()
    gathered = []
    try:
        deadline = time.monotonic() + timeout
        while len(gathered) < world:
            if any(rank.exitcode not in (None, 0) for rank in ranks):
                raise AssertionError(f"a rank failed: exit codes {[rank.exitcode for rank in ranks]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"the group did not finish within {timeout} s")
            try:
                gathered.append(json.loads(results.get(timeout=1)))
            except queue.Empty:
                pass
    finally:
        for rank in ranks:
            rank.join(10)
            if rank.is_alive():
                rank.kill()
                rank.join()
    return sorted(gathered, key=lambda result: result["rank"])


def flipped_copy(source, target, offset_from_end):
    data = bytearray(open(source, "rb").read())
    data[-offset_from_end] ^= 0xFF
    open(target, "wb").write(bytes(data))


@pytest.mark.parametrize("world, layout", [(2, "checkpoint"), (3, "safetensors")])
def test_every_rank_gets_every_tensor_while_the_group_reads_one_copy(tmp_path, world, layout):
    rng = np.random.default_rng(world)
    arrays = {f"w.{i}": rng.standard_normal((96, 1024)).astype(np.float32) for i in range(12)}
    arrays["b16"] = rng.standard_normal(300).astype(np.float16)
    arrays["mask"] = np.array([True, False, True])
    arrays["empty"] = np.zeros((0, 3), dtype=np.int64)
    if layout == "checkpoint":  # 3 shards with checksums: the owners verify, the others receive
        good = tmp_path / "ck"
        orvatensors.save_checkpoint(arrays, good, max_shard_size="1.6MB", checksum="crc32")
        files = sorted(good.glob("*.orva"))
        size = sum(os.path.getsize(f) for f in files)
        corrupt = tmp_path / "corrupt"
        corrupt.mkdir()
        for f in good.iterdir():
            (corrupt / f.name).write_bytes(f.read_bytes())
        flipped_copy(files[-1], corrupt / files[-1].name, 100)  # the last rank's share
    else:
        from safetensors.numpy import save_file as reference_save

        good = tmp_path / "m.safetensors"
        reference_save(arrays, good)
        size = os.path.getsize(good)
        corrupt = tmp_path / "short.safetensors"
        corrupt.write_bytes(good.read_bytes()[:-8])
    other = tmp_path / "other.orva"
    orvatensors.save_file({"w.0": np.zeros(3, dtype=np.float32)}, other)
    last = world - 1
    paths = {"good": str(good),
             "corrupt": [str(corrupt) if r == last else str(good) for r in range(world)],
             "other": [str(other) if r == last else str(good) for r in range(world)]}

    results = run_group(world, paths)

    expected = {name: [str(torch.from_numpy(a).dtype), list(a.shape),
                       hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()] for name, a in arrays.items()}
    for result in results:
        assert {name: result["all"][name] for name in expected} == expected
    total_read = sum(result["read"] for result in results)
    assert total_read <= 1.3 * size, (total_read, size, [r["read"] for r in results])
    assert all(result["read"] < 0.8 * size for result in results)  # nobody read the whole checkpoint

    shares = [result["share"] for result in results]
    assert sorted(n for share in shares for n in share) == sorted(arrays) and all(shares)
    assert all(sorted(result["some"]) == ["w.0", "w.3"] for result in results)

    for result in results:  # one rank's failure fails every rank instead of leaving them waiting
        assert result["corrupt"] != "loaded" and result["other"] != "loaded"
        assert "see different tensors" in result["other"]
    assert f"rank {last} of the process group failed to read its share" in results[0]["corrupt"]
