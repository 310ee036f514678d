"""Loads on a bad day: interrupts at any moment, repeated, never leave a
worker writing into memory the load let go of, and the process keeps only a
bounded amount of host memory once the arrays of its loads are gone."""
import gc
import hashlib
import os
import signal
import threading
import time
import weakref

import numpy as np
import pytest

import orvatensors
from conftest import peak_memory, run_python
from gpu_doubles import run_with_doubles, skip_if_vendor_libraries_installed
from orvatensors import cpp
from orvatensors.loading import kv_entries as loading


def write_didire(path, sizes, compress=True, seed=11):
    """One entry per size in bytes, with every checksum type: U16 values that
    compress to about half, ZSTD-compressed and some byte-shuffled too, or
    stored as they are."""
    import zstandard

    rng = np.random.default_rng(seed)
    entries = []
    for i, nbytes in enumerate(sizes):
        entry = dict(name=f"layers.{i // 2}.{'kv'[i % 2]}", logical_dtype="U16", shape=[nbytes // 2], layer_id=i // 2,
                     kv_role=i % 2, sequence_id=1, token_start=0, token_count=1, checksum_type=i % 3)
        if compress:
            stored = values = rng.integers(0, 40, nbytes // 2, dtype=np.uint16).tobytes()
            if i % 4 == 1:
                stored = np.frombuffer(values, np.uint8).reshape(-1, 2).T.tobytes()  # byte planes
                entry.update(flags=2, shuffle_elem_size=2)
            entry.update(data=zstandard.ZstdCompressor(level=1).compress(stored), logical_nbytes=nbytes,
                         flags=entry.get("flags", 0) | 1, codec=1)
        else:
            entry.update(data=np.arange(nbytes // 2, dtype=np.uint16).tobytes())
        entries.append(entry)
    cpp.write_kv_file(str(path), entries, {"general.alignment": 64}, 64)


def write_storm_files(folder, mib):
    """A DIDIRE cache to decode, an ORVA file of raw tensors for the readers
    (and small ones read on the pool) and one of compressed, chunked,
    checksummed tensors for the decoders; each of about 4 * mib MiB."""
    folder.mkdir()
    write_didire(folder / "cache.didire", [mib << 19] * 8)
    rng = np.random.default_rng(5)
    raw = {f"big.{i}": rng.standard_normal(mib << 18).astype(np.float32) for i in range(4)}
    raw.update({f"small.{i}": rng.standard_normal(30_000).astype(np.float32) for i in range(6)})
    orvatensors.save_file(raw, folder / "raw.orva", checksum=None)  # read as stored, by the readers
    packed = {f"smooth.{i}": np.repeat(rng.standard_normal(mib << 13), 32).astype(np.float32) for i in range(4)}
    packed["noise"] = rng.integers(0, 2**32, mib << 17, dtype=np.uint32)  # stays raw, checksummed
    orvatensors.save_file(packed, folder / "packed.orva", compression="zstd", checksum="crc32", shuffle="auto",
                          chunk_size=1 << 20)
    return {name: str(folder / name) for name in ("cache.didire", "raw.orva", "packed.orva")}


@pytest.fixture(scope="module")
def storm_files(tmp_path_factory):
    # Device memory of the doubles is fresh host memory, slow to fault in:
    # smaller files there keep the rounds many.
    folder = tmp_path_factory.mktemp("storm")
    return {"cpu": write_storm_files(folder / "host", 8), "cuda:0": write_storm_files(folder / "device", 2)}


# Loads in a loop while another thread sends SIGINT in bursts at random
# moments, to this thread and to the process; every KeyboardInterrupt is
# caught and the loop goes on, as a notebook does. Then every worker must be
# gone, no descriptor left open, the arrays of completed loads intact and new
# loads exact.
STORM = """
import gc, hashlib, os, random, signal, threading, time
import numpy as np
import orvatensors
from orvatensors import cpp

files, device, seconds = {files!r}, {device!r}, {seconds!r}

def digests(result):
    items = [(e.name, e.tensor) for e in result] if isinstance(result, list) else list(result.items())
    def raw(t):
        if hasattr(t, "__cuda_array_interface__") and not hasattr(t, "numpy"):
            return cpp.read_buffer(t.address, t.nbytes)
        return np.ascontiguousarray(t).tobytes()
    return [(name, hashlib.sha256(raw(t)).hexdigest()) for name, t in items]

def from_handle(path):
    with orvatensors.open(path, device=device) as handle:
        return {{name: handle.get_tensor(name) for name in handle.keys()}}

loads = [("didire", lambda: orvatensors.load_file(files["cache.didire"], device=device, threads=2)),
         ("raw", lambda: orvatensors.load_file(files["raw.orva"], device=device, threads=2)),
         ("packed", lambda: orvatensors.load_file(files["packed.orva"], device=device, threads=2)),
         ("handle", lambda: from_handle(files["packed.orva"]))]
if device == "cpu":
    loads.append(("mapped", lambda: orvatensors.load_file(files["packed.orva"], mmap=True, threads=2)))
expected = {{name: digests(load()) for name, load in loads}}

def census():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

gc.collect()
before = census()

armed = False
def interrupt(signum, frame):
    if armed:  # the loop below stays out of reach; the loads are fair game anywhere
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, interrupt)

main = threading.get_ident()
stop = threading.Event()
def send():
    rng = random.Random(7)
    while not stop.is_set():
        time.sleep(rng.uniform(0.1, 0.2) if rng.random() < 0.3 else rng.uniform(0, 0.03))  # some loads complete
        for _ in range(rng.randint(1, 4)):  # repeated interrupts, the later ones while the load winds down
            if rng.random() < 0.5:
                signal.pthread_kill(main, signal.SIGINT)
            else:
                os.kill(os.getpid(), signal.SIGINT)
            time.sleep(rng.uniform(0.0002, 0.004))
sender = threading.Thread(target=send)
sender.start()

kept, interrupted, completed, rounds = [], 0, 0, 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    name, load = loads[rounds % len(loads)]
    rounds += 1
    try:
        armed = True
        result = load()
        armed = False
        completed += 1
        if len(kept) < 10:
            kept.append((name, result))
        result = None
    except KeyboardInterrupt:
        armed = False
        interrupted += 1
    if rounds % 5 == 0:
        gc.collect()
stop.set()
sender.join()
gc.collect()

for _ in range(200):  # pool threads that ended their last job may still be on their way out
    if census() == before:
        break
    time.sleep(0.005)
assert census() == before, ("threads and descriptors", before, census())
for name, result in kept:
    assert digests(result) == expected[name], name + " changed after it was loaded"
kept = result = None
for name, load in loads:
    assert digests(load()) == expected[name], name
print("rounds", rounds, "interrupted", interrupted, "completed", completed)
"""


def storm_counts(proc):
    words = proc.stdout.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def test_interrupts_during_host_loads_leave_the_process_sound(storm_files):
    proc = run_python(STORM.format(files=storm_files["cpu"], device="cpu", seconds=2.5), check=False, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    counts = storm_counts(proc)
    assert counts["interrupted"] >= 10 and counts["completed"] >= 3, counts


def test_interrupts_during_device_loads_leave_the_process_sound(storm_files):
    skip_if_vendor_libraries_installed()
    script = STORM.format(files=storm_files["cuda:0"], device="cuda:0", seconds=2.5) + """
from gpu_doubles import double_library
gc.collect()
cudart = double_library("libcudart.so")
assert (cudart.live("device"), cudart.live("host")) == (0, 0), (cudart.live("device"), cudart.live("host"))
"""
    proc = run_with_doubles(script, "cudart", check=False, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    counts = storm_counts(proc)
    assert counts["interrupted"] >= 10 and counts["completed"] >= 3, counts


@pytest.fixture
def interrupts_when_armed():
    """SIGINT raises KeyboardInterrupt in this thread while armed[0] is set,
    and is ignored otherwise (so that none can reach pytest)."""
    armed = [False]

    def handler(signum, frame):
        if armed[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    yield armed
    armed[0] = False
    signal.signal(signal.SIGINT, previous)


def test_a_load_interrupted_again_while_it_winds_down_waits_for_every_decode(tmp_path, monkeypatch,
                                                                             interrupts_when_armed):
    path = tmp_path / "cache.didire"
    write_didire(path, [1 << 16] * 6, compress=False)
    running, ended, late = [0], [], []

    def slow_decode(container, entry, address, is_gpu):
        running[0] += 1
        time.sleep(0.15)
        if not interrupts_when_armed[0]:
            late.append(entry["name"])  # a decoder would now write into memory the load let go of
        ended.append(entry["name"])

    monkeypatch.setattr(loading, "decode_entry", slow_decode)
    main = threading.get_ident()
    # The first interrupt lands while the decodes run, the others while the
    # load waits for the decodes it started.
    senders = [threading.Timer(delay, signal.pthread_kill, (main, signal.SIGINT)) for delay in (0.05, 0.1, 0.12, 0.2)]
    for sender in senders:
        sender.start()
    interrupts_when_armed[0] = True
    try:
        with pytest.raises(KeyboardInterrupt):
            orvatensors.load_file(path, threads=2)
    finally:
        interrupts_when_armed[0] = False
        for sender in senders:
            sender.join()
    assert len(ended) == running[0] >= 2 and late == []  # started ones ended inside the load; none after


def test_a_handle_keeps_no_tensor_memory_after_the_tensor_goes(tmp_path):
    orvatensors.save_file({"a": np.arange(1 << 18, dtype=np.float32), "b": np.ones(5, np.int8)}, tmp_path / "m.orva")
    with orvatensors.open(tmp_path / "m.orva") as handle:
        tensor = handle.get_tensor("a")
        block = tensor
        while block.base is not None:
            block = block.base
        gone = weakref.ref(block)
        del tensor, block
        gc.collect()
        assert gone() is None
        assert handle.get_tensor("b").tolist() == [1] * 5


# Decodes entries of growing sizes (each one needs a host buffer of its own,
# kept for reuse when released), drops the arrays and reports the resident
# memory still added, in MiB.
KEPT = """
import gc, os
import orvatensors
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
orvatensors.load_file({path!r}, tensors=[])  # everything a load imports, nothing decoded
gc.collect()
before = rss()
for _ in range(2):
    entries = orvatensors.load_file({path!r}, threads=2)
    del entries
    gc.collect()
print((rss() - before) >> 20)
"""


@pytest.fixture(scope="module")
def growing_entries(tmp_path_factory):
    """Raw entries of 36 to 84 MiB of zeros, in a sparse file."""
    from kv_bytes import entry, kv_file

    path = tmp_path_factory.mktemp("kept") / "growing.didire"
    entries, offset = [], 0
    for i, size in enumerate(size << 20 for size in (36, 48, 60, 72, 84)):
        entries.append(entry(name=f"e{i}", dtype="U8", shape=(size,), offset=offset, logical=size))
        offset += size
    header = bytes(kv_file(entries).data)
    path.write_bytes(header)
    os.truncate(path, len(header) + offset)
    return str(path)


@pytest.mark.parametrize("setting, bound_mib, at_least_mib", [
    (None, 256, 150),   # 84 + 72 + 60 MiB stay; 300 MiB would be the lot
    ("96M", 96, 60),
    ("0", 0, 0),
    ("lots", 256, 150),  # named on stderr, and the default kept
])
def test_host_buffers_kept_after_loads_stay_within_the_bound(growing_entries, setting, bound_mib, at_least_mib):
    env = {"ORVATENSORS_HOST_CACHE_BYTES": setting} if setting is not None else {}
    proc = run_python(KEPT.format(path=growing_entries), env=env)
    kept_mib = int(proc.stdout.split()[-1])
    assert at_least_mib <= kept_mib <= bound_mib + 16, proc.stdout
    unreadable = "ORVATENSORS_HOST_CACHE_BYTES=lots is not a byte count (such as 268435456 or 256M)"
    assert (unreadable in proc.stderr) == (setting == "lots"), proc.stderr


@pytest.fixture(scope="module")
def layered_models(tmp_path_factory):
    """Eight F32 tensors of 4 MiB with 300 small F16 ones (1 to 6 KiB) among
    them, stored raw without checksums, so that they are read straight into
    their memory; and the same tensors compressed where that pays, all
    checksummed, so that the decoders load them."""
    folder = tmp_path_factory.mktemp("layered")
    rng = np.random.default_rng(9)
    arrays = {}
    for i in range(8):
        arrays[f"layers.{i}.weight"] = rng.standard_normal(1 << 20).astype(np.float32)
        for j in range(300 // 8 + (i < 300 % 8)):
            arrays[f"layers.{i}.norm.{j}"] = np.repeat(rng.standard_normal(32), 16 * (1 + j % 6)).astype(np.float16)
    orvatensors.save_file(arrays, folder / "raw.orva", checksum=None)
    orvatensors.save_file(arrays, folder / "packed.orva", compression="zstd", checksum="crc32", shuffle="auto")
    nbytes = sum(a.nbytes for a in arrays.values())
    return {"raw": str(folder / "raw.orva"), "packed": str(folder / "packed.orva")}, arrays, nbytes


# What a load adds at its peak beyond its tensors' bytes, whatever their
# number and size: the last huge page of its memory, thread stacks, arrays.
LOAD_BUDGET_MIB = 12


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("kind", ["raw", "packed"])
def test_a_load_adds_its_tensors_and_no_more_than_the_host_cache_and_a_fixed_budget(layered_models, kind, framework):
    paths, _, nbytes = layered_models
    setup = f"""
        os.environ["ORVATENSORS_HOST_CACHE_BYTES"] = "4M"
        import orvatensors
        {"import torch" if framework == "torch" else ""}
        # What a first load of the process sets up, the framework's own included.
        orvatensors.load_file({paths[kind]!r}, tensors=["layers.0.norm.0"], framework={framework!r})
    """
    # Two threads: each decode holds its stored bytes meanwhile.
    message, grown_mib = peak_memory(
        setup, f"tensors = orvatensors.load_file({paths[kind]!r}, framework={framework!r}, threads=2)")
    assert message == "ok"
    assert (nbytes >> 20) - 2 <= grown_mib <= (nbytes >> 20) + 4 + LOAD_BUDGET_MIB


# Loads the file in a fresh interpreter, keeps the tensors named and drops
# the rest, then prints the resident memory added after the load and after
# the drop, in KiB, and the digest of the kept tensors' bytes. The decoders
# keep no buffers for later loads here, so what stays is the tensors'.
KEEP = """
import gc, hashlib, os, time
os.environ["ORVATENSORS_HOST_CACHE_BYTES"] = "0"
import numpy as np
import orvatensors
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
orvatensors.load_file({path!r}, tensors=["layers.0.norm.0"], framework={framework!r})  # what a first load sets up
gc.collect()
before = rss()
tensors = orvatensors.load_file({path!r}, framework={framework!r})
loaded = rss() - before
kept = {{name: tensors[name] for name in {keep!r}}}
del tensors
gc.collect()
time.sleep(0.5)  # the pages of dropped tensors go back a tenth of a second after
kept_bytes = rss() - before
digest = hashlib.sha256()
for tensor in kept.values():
    digest.update(np.asarray(tensor).tobytes())
print(loaded >> 10, kept_bytes >> 10, digest.hexdigest())
"""


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("kind, keep", [("raw", "one small"), ("raw", "one large"), ("raw", "every other large"),
                                        ("raw", "every third"), ("raw", "all"), ("packed", "one small"),
                                        ("packed", "every other large")])
def test_tensors_dropped_after_a_load_give_their_memory_back(layered_models, framework, kind, keep):
    paths, arrays, nbytes = layered_models
    large = [name for name in arrays if arrays[name].nbytes >= 1 << 20]
    names = {"one small": ["layers.3.norm.5"], "one large": large[2:3], "every other large": large[::2],
             "every third": list(arrays)[::3], "all": list(arrays)}[keep]
    proc = run_python(KEEP.format(path=paths[kind], framework=framework, keep=names))
    loaded_kib, kept_kib, digest = proc.stdout.split()
    loaded_kib, kept_kib = int(loaded_kib), int(kept_kib)
    # What stays is intact: the pages given back were no kept tensor's.
    assert digest == hashlib.sha256(b"".join(arrays[name].tobytes() for name in names)).hexdigest()
    if keep == "every third":  # small tensors hold the blocks they share
        return
    kept_bytes = sum(arrays[name].nbytes for name in names)
    assert loaded_kib >= nbytes >> 10
    # Large tensors keep their own pages; a small one the block it shares
    # (about 1 MiB), and every kept tensor the pages at its edges.
    assert kept_kib <= (kept_bytes >> 10) + 1024 + 8 * len(names) + 2048, proc.stdout
