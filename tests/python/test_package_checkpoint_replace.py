"""A checkpoint folder is replaced as a whole: after a crash at any byte, a
Ctrl-C at any moment, or while other processes save and read it, the folder
loads as exactly the old checkpoint or exactly the new one, and the files of
the folder that the save did not write are untouched.

Crashes are simulated by tests/doubles/write_cut.c, preloaded into a fresh
interpreter: it kills the process once k bytes have reached regular files."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import orvatensors
import package_support
from package_support import as_bytes

SHIM = package_support.WRITE_CUT
needs_shim = pytest.mark.skipif(not SHIM.exists(), reason="needs the write_cut test library")

# The inputs, defined alike here and in the interpreters that are cut off.
INPUTS = """
import json, os
import numpy as np
import orvatensors


def model(seed, layers=6):
    rng = np.random.default_rng(seed)
    return {f"layer.{i}.w": rng.standard_normal((32, 24)).astype(np.float32) for i in range(layers)}


def source_folder(path, seed):
    os.makedirs(path, exist_ok=True)
    orvatensors.save_checkpoint(model(seed), path, max_shard_size="7KB", checksum=None)
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump({"seed": seed}, f)
"""
exec(INPUTS)

USER_FILES = {"notes.txt": b"my notes\n", "config.json": b'{"mine": true}\n'}

# name: (how the old folder is made, the change run in the cut-off process,
# the tensors of the old and of the new checkpoint, side files the change writes)
SCENARIOS = {
    "re-save, same shard names": ("orvatensors.save_checkpoint(model(1), {ck!r}, max_shard_size='7KB')",
                                  "orvatensors.save_checkpoint(model(2), {ck!r}, max_shard_size='7KB')",
                                  lambda: (model(1), model(2)), False),
    "re-save, fewer shards": ("orvatensors.save_checkpoint(model(1), {ck!r}, max_shard_size='7KB')",
                              "orvatensors.save_checkpoint(model(2, 4), {ck!r}, max_shard_size='13KB')",
                              lambda: (model(1), model(2, 4)), False),
    "re-save, more shards": ("orvatensors.save_checkpoint(model(1, 4), {ck!r}, max_shard_size='13KB')",
                             "orvatensors.save_checkpoint(model(2), {ck!r}, max_shard_size='4KB', compression='zstd')",
                             lambda: (model(1, 4), model(2)), False),
    "convert over an older conversion": (
        "source_folder({src_old!r}, 1); orvatensors.convert_file({src_old!r}, {ck!r}, to='safetensors')",
        "orvatensors.convert_file({src_new!r}, {ck!r}, to='safetensors')",
        lambda: (model(1), model(2)), True),
    "save_model into a folder": (
        "orvatensors.save_checkpoint(model(1), {ck!r}, max_shard_size='7KB')",
        "import torch, orvatensors.torch\n"
        "m = torch.nn.Module()\n"
        "for name, value in model(2).items():\n"
        "    m.register_buffer(name.replace('.', '_'), torch.from_numpy(value))\n"
        "orvatensors.torch.save_model(m, {ck!r}, max_shard_size='7KB')",
        lambda: (model(1), {k.replace(".", "_"): v for k, v in model(2).items()}), False),
}


def run_cut(code, cut_after=None, log=None):
    """Runs code after the inputs in a fresh interpreter that is cut off after cut_after bytes."""
    return package_support.run_cut(INPUTS + code, cut_after, log)


def writes(log):
    """(bytes before, bytes) of every write the shim logged."""
    return [tuple(map(int, line.split()[1:3])) for line in log.read_text().splitlines() if line.startswith("write")]


def cut_points(logged, most=28):
    """Every write boundary, one byte into each write, and the end: sampled
    evenly down to `most`, always keeping the first and the last."""
    total = logged[-1][0] + logged[-1][1]
    points = sorted({0, total} | {b for b, _ in logged} | {b + 1 for b, n in logged if n > 1})
    if len(points) > most:
        step = (len(points) - 1) / (most - 1)
        points = sorted({points[round(i * step)] for i in range(most)})
    return points


def same(loaded, expected):
    return list(loaded) == list(expected) and all(as_bytes(loaded[k]) == as_bytes(v) for k, v in expected.items())


def user_files(folder):
    for name, data in USER_FILES.items():
        (folder / name).write_bytes(data)


@pytest.fixture
def sources(tmp_path):
    folders = {"src_old": str(tmp_path / "src-old"), "src_new": str(tmp_path / "src-new")}
    source_folder(folders["src_old"], 1)
    source_folder(folders["src_new"], 2)
    return folders


@needs_shim
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_a_crash_at_any_byte_leaves_the_old_checkpoint_or_the_new(tmp_path, sources, scenario):
    make_old, change, expected, writes_side_files = SCENARIOS[scenario]
    old, new = expected()
    old_config = Path(sources["src_old"], "config.json").read_bytes()
    new_config = Path(sources["src_new"], "config.json").read_bytes()

    def fresh(label):
        ck = tmp_path / label
        exec(make_old.format(ck=str(ck), **sources))
        if not writes_side_files:
            user_files(ck)
        return ck

    ck = fresh("whole")
    log = tmp_path / "whole.log"
    proc = run_cut(change.format(ck=str(ck), **sources), log=log)
    assert proc.returncode == 0, proc.stderr
    assert same(orvatensors.load_file(ck), new)
    clean = sorted(os.listdir(ck))
    assert not [name for name in clean if name.startswith(".")]

    outcomes = set()
    for k in cut_points(writes(log)):
        ck = fresh(f"cut{k}")
        proc = run_cut(change.format(ck=str(ck), **sources), cut_after=k)
        assert proc.returncode == -9, (k, proc.stderr)  # the cut happened
        loaded = orvatensors.load_file(ck)
        is_new = same(loaded, new)
        assert is_new or same(loaded, old), k
        outcomes.add(is_new)
        if writes_side_files:
            assert (ck / "config.json").read_bytes() == (new_config if is_new else old_config), k
        else:
            assert all((ck / name).read_bytes() == data for name, data in USER_FILES.items()), k
        # The next save finishes or collects what the cut left.
        exec(change.format(ck=str(ck), **sources))
        assert sorted(os.listdir(ck)) == clean, k
        assert same(orvatensors.load_file(ck), new), k
    assert outcomes == {False, True}


def test_saving_leaves_files_the_old_index_names_that_are_not_shards(tmp_path):
    ck = tmp_path / "ck"
    ck.mkdir()
    user_files(ck)
    (ck / "model.orva.index.json").write_text(json.dumps(
        {"metadata": {}, "weight_map": {"a": "config.json", "b": "notes.txt"}}))
    orvatensors.save_checkpoint(model(1), ck, max_shard_size="7KB")
    assert all((ck / name).read_bytes() == data for name, data in USER_FILES.items())
    assert same(orvatensors.load_file(ck), model(1))


def test_saving_into_a_folder_holding_another_checkpoint_index_is_refused(tmp_path):
    folder = tmp_path / "st"
    folder.mkdir()
    (folder / "model.safetensors.index.json").write_text('{"weight_map": {}}')
    with pytest.raises(ValueError, match=r"already holds the checkpoint index model\.safetensors\.index\.json"):
        orvatensors.save_checkpoint(model(1), folder)
    assert os.listdir(folder) == ["model.safetensors.index.json"]


@pytest.mark.parametrize("saver", ["save_checkpoint", "save_model"])
def test_folder_saves_store_crc32_by_default_and_take_durable(tmp_path, saver):
    import torch
    import orvatensors.torch
    from orvatensors.formats.container import Container

    ck = tmp_path / "ck"
    if saver == "save_checkpoint":
        orvatensors.save_checkpoint(model(1), ck, durable=False)
    else:
        module = torch.nn.Linear(4, 3)
        orvatensors.torch.save_model(module, ck, max_shard_size="1MB", durable=False)
    shards = [name for name in os.listdir(ck) if name.endswith(".orva")]
    for name in shards:
        with Container(ck / name) as container:
            assert {r.checksum_type for r in container.records} == {1}  # CRC-32


SIGINT_CONVERT = """
import os, signal, sys, threading, time
import orvatensors
ready = open(sys.argv[1], 'w')
def report(stage, nbytes):
    ready.write(stage + '\\n'); ready.flush()
    time.sleep(0.02)
try:
    orvatensors.convert_file(sys.argv[2], sys.argv[3], to='orva', compression='zstd', progress=report)
except KeyboardInterrupt:
    sys.exit(130)
"""


@pytest.mark.parametrize("existing", [False, True])
def test_ctrl_c_during_a_folder_convert_never_leaves_a_smaller_model(tmp_path, sources, existing):
    """SIGINT at spread moments of a convert into a new folder, or over an
    older conversion: the folder then loads as the old model or the new one,
    or, for a new folder, refuses to load; never as part of a model."""
    old, new = model(1), model(2)
    outcomes = set()
    for delay in [0.0, 0.01, 0.03, 0.06, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.6]:
        target = tmp_path / f"out-{delay}"
        if existing:
            orvatensors.convert_file(sources["src_old"], target, to="orva", compression="zstd")
        progress = tmp_path / f"progress-{delay}"
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SIGINT_CONVERT), str(progress),
                                 sources["src_new"], str(target)])
        deadline = time.monotonic() + 20
        while not (progress.exists() and progress.stat().st_size) and proc.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.001)
        time.sleep(delay)
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) in (0, 130, -signal.SIGINT)  # the last: during the interpreter's exit
        try:
            loaded = orvatensors.load_file(target)
        except ValueError as error:
            assert not existing and "holds no checkpoint index" in str(error), error
            outcomes.add("none")
            continue
        assert same(loaded, new) or (existing and same(loaded, old)), delay
        outcomes.add("new" if same(loaded, new) else "old")
    assert "new" in outcomes


CONCURRENT_SAVER = """
import sys
import numpy as np
import orvatensors
seed = int(sys.argv[2])
for round in range(int(sys.argv[3])):
    value = seed * 1000 + round
    tensors = {f"layer.{i}.w": np.full((32, 24), value, np.float32) for i in range(6)}
    orvatensors.save_checkpoint(tensors, sys.argv[1], max_shard_size=sys.argv[4], checksum=None)
"""

CONCURRENT_READER = """
import sys, time
import numpy as np
import orvatensors
ends, reads = time.monotonic() + float(sys.argv[2]), 0
while time.monotonic() < ends:
    kind = reads % 3
    if kind == 0:
        tensors = orvatensors.load_file(sys.argv[1])
    elif kind == 1:
        with orvatensors.open(sys.argv[1]) as handle:
            tensors = {name: handle.get_tensor(name) for name in handle.keys()}
    else:
        tensors = orvatensors.load_file(sys.argv[1], mmap=True)
    values = {float(np.asarray(t).reshape(-1)[0]) for t in tensors.values()}
    values |= {float(np.asarray(t).reshape(-1)[-1]) for t in tensors.values()}
    assert len(values) == 1 and len(tensors) == 6, (reads, values)  # one save's tensors, whole
    reads += 1
print(reads)
"""


def test_concurrent_savers_and_readers_see_one_whole_save(tmp_path):
    """Two processes re-saving one folder (with shard counts that differ),
    and a reader loading it meanwhile by load_file, open() and mmap=True:
    every save completes, every read gives one save's tensors, and the
    folder ends as the last save left it, with nothing staged."""
    ck = tmp_path / "ck"
    orvatensors.save_checkpoint({f"layer.{i}.w": np.full((32, 24), 7, np.float32) for i in range(6)}, ck,
                                max_shard_size="7KB")
    user_files(ck)
    rounds = 15
    savers = [subprocess.Popen([sys.executable, "-c", CONCURRENT_SAVER, str(ck), str(seed), str(rounds), size],
                               stderr=subprocess.PIPE, text=True) for seed, size in ((1, "7KB"), (2, "4KB"))]
    reader = subprocess.Popen([sys.executable, "-c", CONCURRENT_READER, str(ck), "6"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    for saver in savers:
        _, errors = saver.communicate(timeout=120)
        assert saver.returncode == 0, errors
    out, errors = reader.communicate(timeout=120)
    assert reader.returncode == 0, errors
    assert int(out) > 0
    loaded = orvatensors.load_file(ck)
    assert len({float(t.reshape(-1)[0]) for t in loaded.values()}) == 1
    named = set(json.loads((ck / "model.orva.index.json").read_text())["weight_map"].values())
    assert set(os.listdir(ck)) == named | {"model.orva.index.json"} | set(USER_FILES)
    assert all((ck / name).read_bytes() == data for name, data in USER_FILES.items())


def test_a_conversion_copies_only_regular_files_inside_the_folder_with_their_modes(tmp_path, sources, capfd):
    source = Path(sources["src_old"])
    secret = tmp_path / "private.key"
    secret.write_bytes(b"KEY")
    (source / "tokenizer.json").symlink_to(secret)
    (source / "vocab.txt").write_bytes(b"vocab")
    (source / "alias.txt").symlink_to("vocab.txt")
    os.mkfifo(source / "pipe")
    os.chmod(source / "config.json", 0o600)
    for name in os.listdir(source):
        if name.endswith(".orva"):
            os.chmod(source / name, 0o600)
    target = tmp_path / "out"
    orvatensors.convert_file(source, target)
    names = sorted(os.listdir(target))
    assert "tokenizer.json" not in names and "pipe" not in names
    assert (target / "alias.txt").read_bytes() == b"vocab" and not (target / "alias.txt").is_symlink()
    assert "tokenizer.json: not copied: a symbolic link to" in capfd.readouterr().err
    umask = os.umask(0o022)
    os.umask(umask)
    text_mode = os.stat(source / "vocab.txt").st_mode & 0o777 & ~umask
    for name in names:
        expected = {"config.json": 0o600, "vocab.txt": text_mode, "alias.txt": text_mode}.get(
            name, 0o600 if name.endswith(".safetensors") else 0o666 & ~umask)  # the index is new
        assert os.stat(target / name).st_mode & 0o777 == expected, name
    one = tmp_path / "one.safetensors"
    orvatensors.convert_file(next(source.glob("*.orva")), one)
    assert os.stat(one).st_mode & 0o777 == 0o600
