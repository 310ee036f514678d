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

def rank_main(rank, world, port, paths, results, timeout):
    """One rank: the loads of the test, their outcomes put on results. The
    loads of paths["cases"] give each rank its own (path, options); their
    outcomes (the error, or "loaded") and seconds are kept by case."""
    import datetime

    os.environ.update(USE_LIBUV="0", GLOO_SOCKET_IFNAME="lo")  # Debian's torch: the TCP store without libuv
    import orvatensors.checkpoints.shards  # noqa: F401  (imported before the counting starts)
    import orvatensors.checkpoints.group  # noqa: F401

    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world,
                            timeout=datetime.timedelta(seconds=timeout))
    group = dist.new_group(list(range(world)))

    def rchar():
        with open("/proc/self/io") as f:
            return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])

    def digests(tensors):
        return {name: [str(t.dtype), list(t.shape), hashlib.sha256(t.contiguous().view(-1).view(torch.uint8)
                                                                   .numpy().tobytes()).hexdigest()]
                for name, t in tensors.items()}

    result = {"rank": rank}
    if "good" in paths:
        before = rchar()
        result["all"] = digests(orvatensors.load_file(paths["good"], framework="torch", process_group=group))
        result["read"] = rchar() - before
        result["share"] = list(orvatensors.load_file(paths["good"], framework="torch", process_group=group,
                                                     shard=(rank, world)))
        result["some"] = list(orvatensors.load_file(paths["good"], framework="torch", process_group=group,
                                                    tensors=["w.3", "w.0"]))
    for case, loads in paths["cases"].items():
        path, options = loads[rank]
        started = time.monotonic()
        try:
            orvatensors.load_file(path, **{"framework": "torch", "process_group": group, **options})
            result[case] = "loaded"
        except Exception as error:
            result[case] = f"{type(error).__name__}: {error}"
        result[f"{case} seconds"] = time.monotonic() - started
    dist.destroy_process_group()
    results.put(json.dumps(result))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_group(world, paths, timeout=240, group_timeout=120, rank_main=rank_main):
    """Runs the ranks (rank_main of each), forked from a server that has torch
    imported already; kills every one of them if any fails or the group hangs."""
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["torch", "torch.distributed", "numpy", "orvatensors.checkpoints.group"])
    results = context.Queue()
    port = free_port()
    ranks = [context.Process(target=rank_main, args=(rank, world, port, paths, results, group_timeout))
             for rank in range(world)]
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
    paths = {"good": str(good), "cases": {
        "corrupt": [(str(corrupt) if r == last else str(good), {}) for r in range(world)],
        "other": [(str(other) if r == last else str(good), {}) for r in range(world)]}}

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


GROUP_TIMEOUT = 30  # a rank left waiting fails within this instead of the 30 minutes of the default


def two_versions():
    """Two saves of one layout (names, types, shapes) with other values."""
    rng = np.random.default_rng(5)
    first = {f"w.{i}": rng.standard_normal((64, 256)).astype(np.float32) for i in range(4)}
    first["ids"] = np.arange(10, dtype=np.int64)
    second = dict(first, **{"w.3": first["w.3"] * 2})  # one tensor re-saved
    return first, second


def test_ranks_that_read_other_bytes_of_one_layout_all_refuse(tmp_path):
    from safetensors.numpy import save_file as reference_save

    first, second = two_versions()
    files = {}
    for version, arrays in (("1", first), ("2", second)):
        files[f"orva {version}"] = tmp_path / f"v{version}.orva"
        orvatensors.save_file(arrays, files[f"orva {version}"])  # crc32 checksums
        files[f"bare {version}"] = tmp_path / f"bare{version}.orva"
        orvatensors.save_file(arrays, files[f"bare {version}"], checksum=None)
        files[f"safetensors {version}"] = tmp_path / f"v{version}.safetensors"
        reference_save(arrays, files[f"safetensors {version}"])
        files[f"checkpoint {version}"] = tmp_path / f"ck{version}"
        orvatensors.save_checkpoint(arrays, files[f"checkpoint {version}"], max_shard_size="100KB")
    copy = tmp_path / "copy" / "v1.safetensors"
    copy.parent.mkdir()
    copy.write_bytes(files["safetensors 1"].read_bytes())
    differing = {kind: [(str(files[f"{kind} 1"]), {}), (str(files[f"{kind} 2"]), {})]
                 for kind in ("orva", "bare", "safetensors", "checkpoint")}
    differing["shares"] = [(str(files[f"orva {r + 1}"]), {"shard": (r, 2)}) for r in range(2)]
    cases = dict(differing, copies=[(str(files["safetensors 1"]), {}), (str(copy), {})])

    results = run_group(2, {"cases": cases}, group_timeout=GROUP_TIMEOUT)

    for case in differing:
        for result in results:
            assert result[case].startswith("ValueError: "), (case, result[case])
            assert "see different files or versions" in result[case], (case, result[case])
            assert result[f"{case} seconds"] < GROUP_TIMEOUT / 3, (case, result)
    assert all(result["copies"] == "loaded" for result in results)  # the same bytes under other paths


REFUSED = "RuntimeError: {path}: rank 1 of the process group refused its arguments; see the error there"


@pytest.mark.parametrize("case, options, first_error, second_error", [
    ("mmap", {"mmap": True}, REFUSED, "ValueError: mmap=True maps the file in every process"),
    ("framework", {"framework": "numpy"}, REFUSED, "ValueError: process_group= exchanges torch tensors"),
    ("device", {"device": "cuda:x"}, REFUSED, "ValueError: "),
    ("mmap on a device", {"mmap": True, "device": "cuda:0"}, REFUSED,
     "ValueError: mmap=True maps the file into host memory"),
    ("shard of another rank", {"shard": (0, 2)}, REFUSED,
     "ValueError: shard=(0, 2) does not match this process's place in the group (rank 1 of 2)"),
])
def test_a_rank_that_refuses_its_arguments_fails_every_rank_at_once(tmp_path, case, options, first_error,
                                                                      second_error):
    first, _ = two_versions()
    path = str(tmp_path / "m.orva")
    orvatensors.save_file(first, path)
    first_options = {"shard": (0, 2)} if "shard" in options else {}
    cases = {case: [(path, first_options), (path, options)],
             "shard on one rank": [(path, {}), (path, {"shard": (1, 2)})],
             "after": [(path, {}), (path, {})]}  # the group is still in step

    first_result, second_result = run_group(2, {"cases": cases}, group_timeout=GROUP_TIMEOUT)

    assert first_result[case].startswith(first_error.format(path=path)), first_result[case]
    assert second_result[case].startswith(second_error), second_result[case]
    for result in (first_result, second_result):
        assert result["shard on one rank"] == (f"ValueError: {path}: rank 1 of the process group passed shard= "
                                               "and the others did not; pass it on every rank or on none")
        assert max(result[f"{case} seconds"], result["shard on one rank seconds"]) < GROUP_TIMEOUT / 3
        assert result["after"] == "loaded"
