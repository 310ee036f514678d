"""Saves, converts and edits leave the old file or the new one after a crash
at any byte; saves flush before they rename, keep permission bits and
symbolic links and refuse what is not a regular file; edits of one file
take turns and trust no edit record that is not the owner's alone;
save_kv_file round trips through load_file.

Crashes are simulated by tests/doubles/write_cut.c, preloaded into a fresh
interpreter: it kills the process once k bytes have reached regular files."""
import fcntl
import hashlib
import json
import os
import signal
import stat
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import orvatensors
from orvatensors import cpp
from orvatensors.storage import edit_record as journal
from orvatensors.cli import report
from orvatensors.formats.container import Container
from conftest import run_python
import package_support
from package_support import as_bytes, assert_same

SHIM = package_support.WRITE_CUT


# The inputs, defined alike here and in the interpreters that are cut off.
INPUTS = """
import numpy as np
import orvatensors


def arrays(seed):
    rng = np.random.default_rng(seed)
    return {"embed": rng.standard_normal((64, 16)).astype(np.float16),
            "ones": np.ones(3000, np.float32), "ids": np.arange(500, dtype=np.int64)}


def kv_entries(seed):
    rng = np.random.default_rng(seed)
    return [orvatensors.KVEntry(f"{role}.{layer}", layer, i, 7, 0, 32, rng.standard_normal((4, 32)).astype(np.float16))
            for layer in range(2) for i, role in enumerate("kv")]
"""
exec(INPUTS)


def run_cut(code, cut_after=None, log=None):
    """Runs code after the inputs in a fresh interpreter that is cut off after cut_after bytes."""
    return package_support.run_cut(INPUTS + code, cut_after, log)


def events(log):
    """The shim's log: ("write", bytes before, bytes, inode) or (event,)."""
    lines = log.read_text().splitlines() if log.exists() else []
    return [("write", *map(int, f[1:])) if f[0] == "write" else (" ".join(f),) for f in map(str.split, lines)]


def cut_points(writes, target):
    """Where to cut, from 0 (nothing written) to the total (everything
    written: cut just before the rename or the final flush): every boundary
    between the writes to the target's file (header end, payload, trailer),
    one byte into them, the middle of the last; the first and last bytes, and
    the middles of a few writes to other files (the encoder's, an edit's
    record)."""
    inode = os.stat(target).st_ino
    total = writes[-1][1] + writes[-1][2]
    count = next((i for i, w in enumerate(reversed(writes)) if w[3] != inode), len(writes))
    mine, others = writes[len(writes) - count:], writes[:len(writes) - count]  # a closed scratch's inode comes back
    points = {0, 1, total - 1, total, mine[-1][1] + mine[-1][2] // 2}
    points |= {w[1] for w in mine} | {w[1] + 1 for w in mine} | {w[1] + w[2] for w in mine}
    points |= {w[1] + w[2] // 2 for w in others[::max(1, len(others) // 3)]}
    return sorted(p for p in points if 0 <= p <= total)


# name: (how the old file is made, the operation in the subprocess, target)
OPERATIONS = {
    "save": ("orvatensors.save_file(arrays(1), {target!r})",
             "orvatensors.save_file(arrays(2), {target!r}, metadata={{'v': 2}}, compression='zstd', "
             "checksum='sha256', shuffle='auto')", "m.orva"),
    "convert to ORVA": ("orvatensors.save_file(arrays(1), {target!r})",
                        "orvatensors.convert_file({source!r}, {target!r}, compression='zstd', checksum='crc32')",
                        "m.orva"),
    "convert to safetensors": ("orvatensors.convert_file({source_orva!r}, {target!r})",
                               "orvatensors.convert_file({source_orva2!r}, {target!r})", "m.safetensors"),
    "save_kv_file": ("orvatensors.save_kv_file(kv_entries(1), {target!r})",
                     "orvatensors.save_kv_file(kv_entries(2), {target!r}, compression='zstd', shuffle=True)",
                     "c.kv"),
}


@pytest.fixture
def sources(tmp_path):
    """Inputs of the conversions, outside the directory under test."""
    import safetensors.numpy

    folder = tmp_path / "sources"
    folder.mkdir()
    names = {"source": folder / "s.safetensors", "source_orva": folder / "a.orva", "source_orva2": folder / "b.orva"}
    safetensors.numpy.save_file(arrays(3), names["source"])
    orvatensors.save_file(arrays(4), names["source_orva"], compression="zstd")
    orvatensors.save_file(arrays(5), names["source_orva2"], checksum="crc32")
    return {key: str(value) for key, value in names.items()}


@pytest.mark.skipif(not SHIM.exists(), reason="needs the write_cut test library")
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_a_crash_at_any_byte_leaves_the_old_file_or_the_new(tmp_path, sources, operation):
    make_old, change, name = OPERATIONS[operation]

    def fresh(label):
        folder = tmp_path / label
        folder.mkdir()
        target = str(folder / name)
        exec(make_old.format(target=target, **sources))
        return folder, target

    folder, target = fresh("whole")
    old = Path(target).read_bytes()
    log = tmp_path / "whole.log"
    proc = run_cut(change.format(target=target, **sources), log=log)
    assert proc.returncode == 0, proc.stderr
    new = Path(target).read_bytes()
    assert new != old and os.listdir(folder) == [name]
    seen = events(log)
    writes = [e for e in seen if e[0] == "write"]
    # Flushed before it is renamed (or linked) into place, the directory after.
    after = [e[0] for e in seen[seen.index(writes[-1]) + 1:]]
    assert after[0] == "fsync file" and after[-1] == "fsync directory" and {"rename", "link"} & set(after), seen

    outcomes = set()
    for k in cut_points(writes, target):
        folder, target = fresh(f"cut{k}")
        proc = run_cut(change.format(target=target, **sources), cut_after=k)
        assert proc.returncode == -9, (k, proc.stderr)  # the cut happened
        contents = Path(target).read_bytes()
        assert contents in (old, new), k
        outcomes.add(contents == new)
        assert os.listdir(folder) == [name], k  # no temporary left behind
    assert outcomes == {False}  # the new file appears only after its last byte and flush


def test_an_edit_cut_off_at_any_byte_keeps_the_previous_edit(tmp_path):
    if not SHIM.exists():
        pytest.skip("needs the write_cut test library")
    saved = arrays(1)
    first = {"name": "first", "epochs": 1}

    def fresh(label):
        folder = tmp_path / label
        folder.mkdir()
        target = str(folder / "m.orva")
        orvatensors.save_file(saved, target, metadata={"name": "saved"})
        orvatensors.edit_metadata(target, first)
        return folder, target

    change = "orvatensors.edit_metadata({target!r}, {{'name': 'second', 'tags': ['a', 'b']}})"
    folder, target = fresh("whole")
    old = Path(target).read_bytes()
    with Container(target) as container:
        base = container.parsed["payload_end"]
        previous = container.metadata
    log = tmp_path / "whole.log"
    proc = run_cut(change.format(target=target), log=log)
    assert proc.returncode == 0, proc.stderr
    with Container(target) as container:
        edited = container.metadata
    assert edited == {**previous, "name": "second", "tags": ["a", "b"]}
    seen = events(log)
    writes = [e for e in seen if e[0] == "write"]
    assert [e[0] for e in seen[seen.index(writes[-1]) + 1:]] == ["fsync file", "fsync directory"], seen
    assert ("fsync directory",) in seen[:seen.index(writes[-1])]  # the record is on disk before the append

    outcomes = set()
    for k in cut_points(writes, target):
        folder, target = fresh(f"cut{k}")
        proc = run_cut(change.format(target=target), cut_after=k)
        assert proc.returncode == -9, (k, proc.stderr)
        data = Path(target).read_bytes()
        assert data[:len(old)] == old, k  # nothing before the append changed, tensor bytes included
        with Container(target) as container:
            metadata = container.metadata
            assert metadata in (previous, edited), k
            assert report.text_lines(container)
        outcomes.add(metadata == edited)
        with orvatensors.open(target) as handle:
            assert handle.metadata() == metadata
        assert_same(orvatensors.load_file(target), saved)
        # The next edit cuts the torn tail off and builds on what was read.
        orvatensors.edit_metadata(target, {"more": 1})
        with Container(target) as container:
            assert container.metadata == {**metadata, "more": 1} and container.parsed["payload_end"] == base
        assert os.listdir(folder) == ["m.orva"], k
    assert outcomes == {False}


def test_a_failed_append_is_cut_back_and_a_damaged_overlay_still_fails(tmp_path, monkeypatch):
    target = tmp_path / "m.orva"
    orvatensors.save_file(arrays(1), target)
    orvatensors.edit_metadata(target, {"name": "first"})
    before = target.read_bytes()

    def full_disk(path, overlay, generation):
        with open(path, "ab") as f:
            f.write(b"OVTF partial overlay")
        raise RuntimeError(f"{path}: failed to write DIDIRE file")

    with monkeypatch.context() as patch:
        patch.setattr(cpp, "append_footer_overlay_file", full_disk)
        with pytest.raises(orvatensors.WriteError, match="failed to write the ORVA file"):
            orvatensors.edit_metadata(target, {"name": "second"})
    assert target.read_bytes() == before and os.listdir(tmp_path) == ["m.orva"]

    # A whole overlay that is damaged is no torn append: it fails as the parse says.
    data = bytearray(before)
    data[-68 - 10] ^= 0xFF
    target.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match="ORVA footer overlay checksum mismatch"):
        Container(target)


def start_python(code):
    """A fresh interpreter running code, left running."""
    return subprocess.Popen([sys.executable, "-c", INPUTS + code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def wait_until_waiting_for_lock(proc, path):
    """Returns once proc waits for a flock() of the file now at path."""
    inode = os.stat(path).st_ino
    for _ in range(6000):
        for fields in map(str.split, Path("/proc/locks").read_text().splitlines()):
            if fields[1:3] == ["->", "FLOCK"] and fields[5] == str(proc.pid) and fields[6].endswith(f":{inode}"):
                return
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.01)
    raise AssertionError(f"process {proc.pid} never waited for the lock of {path}")


def test_two_editors_of_one_file_take_turns_and_lose_no_change(tmp_path):
    target = tmp_path / "m.orva"
    orvatensors.save_file(arrays(1), target, metadata={"name": "saved"})
    ready = tmp_path / "ready"
    ready.mkdir()
    editor = """
import os, time
open(os.path.join({ready!r}, {key!r}), "w").close()
while len(os.listdir({ready!r})) < 2:
    time.sleep(0.001)
for i in range(25):
    orvatensors.edit_metadata({target!r}, {{{key!r}: i}}, durable=False)
"""
    with ThreadPoolExecutor(2) as pool:
        runs = [pool.submit(run_python, INPUTS + editor.format(ready=str(ready), key=key, target=str(target)))
                for key in ("a", "b")]
        for run in runs:
            run.result()
    with Container(target) as container:
        assert container.metadata == {"name": "saved", "a": 24, "b": 24}
        assert container.parsed["footer_overlay"]["generation"] == 50
    assert_same(orvatensors.load_file(target), arrays(1))
    assert sorted(os.listdir(tmp_path)) == ["m.orva", "ready"]


def test_an_edit_waits_for_the_lock_and_ctrl_c_ends_the_wait(tmp_path):
    target = tmp_path / "m.orva"
    orvatensors.save_file(arrays(1), target)
    before = target.read_bytes()
    with open(target, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        proc = start_python(f"orvatensors.edit_metadata({str(target)!r}, {{'name': 'x'}})")
        wait_until_waiting_for_lock(proc, target)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    assert proc.returncode != 0 and err.rstrip().endswith("KeyboardInterrupt"), err
    assert target.read_bytes() == before and os.listdir(tmp_path) == ["m.orva"]


def test_an_edit_waiting_for_a_file_that_a_save_replaced_locks_the_new_one(tmp_path):
    target = tmp_path / "m.orva"
    orvatensors.save_file(arrays(1), target)
    with open(target, "rb") as old:
        fcntl.flock(old, fcntl.LOCK_EX)
        proc = start_python(f"orvatensors.edit_metadata({str(target)!r}, {{'name': 'edited'}})")
        wait_until_waiting_for_lock(proc, target)
        orvatensors.save_file(arrays(2), target, metadata={"v": 2})
        saved = target.read_bytes()
        new = open(target, "rb")
        fcntl.flock(new, fcntl.LOCK_EX)
    with new:  # the old file's lock is given up, the new one's held
        wait_until_waiting_for_lock(proc, target)
        assert target.read_bytes() == saved
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    with Container(target) as container:
        assert container.metadata == {"v": 2, "name": "edited"}


def test_an_edit_of_another_users_file_gives_its_record_to_the_files_owner(tmp_path, monkeypatch):
    target = tmp_path / "m.orva"
    orvatensors.save_file(arrays(1), target)
    orvatensors.edit_metadata(target, {"name": "first"})
    os.chown(target, 12345, -1)
    before = target.read_bytes()
    seen = {}

    def torn(path, overlay, generation):
        with open(path, "ab") as f:
            f.write(b"OVTF torn")
        seen["owner"] = os.stat(journal.record_path(str(target))).st_uid
        with Container(target) as container:  # the record is honoured
            seen["metadata"] = container.metadata
        raise RuntimeError(f"{path}: failed to write DIDIRE file")

    monkeypatch.setattr(cpp, "append_footer_overlay_file", torn)
    with pytest.raises(orvatensors.WriteError):
        orvatensors.edit_metadata(target, {"name": "second"})
    assert seen == {"owner": 12345, "metadata": {"name": "first"}}
    assert target.read_bytes() == before and os.listdir(tmp_path) == ["m.orva"]

def forged_record(path, size):
    """The bytes of a record that would make readers parse the first size
    bytes of the file, as anyone who may read it can compute them."""
    data, info = Path(path).read_bytes(), os.stat(path)
    tail = hashlib.sha256(data[max(0, size - journal.TAIL_BYTES):size]).digest()
    return journal.Record(info.st_dev, info.st_ino, size, tail).encode()


def place_forged_record(kind, record, data):
    if kind == "a symbolic link":
        elsewhere = record.parent.parent / "elsewhere"
        elsewhere.write_bytes(data)
        record.symlink_to(elsewhere)
        return
    record.write_bytes(data)
    if kind == "owned by another user":
        os.chown(record, 12345, -1)
    elif kind == "writable by the group":
        record.chmod(0o664)
    elif kind == "writable by others":
        record.chmod(0o646)


@pytest.mark.parametrize("kind", ["owned by another user", "writable by the group", "writable by others",
                                  "a symbolic link", "claiming less than the base size"])
def test_an_edit_record_not_the_owners_alone_is_ignored_and_left_alone(tmp_path, kind):
    folder = tmp_path / "models"
    folder.mkdir()
    target = folder / "m.orva"
    orvatensors.save_file(arrays(1), target, metadata={"state": "saved"})
    orvatensors.edit_metadata(target, {"state": "granted"})
    granted = target.stat().st_size
    orvatensors.edit_metadata(target, {"state": "revoked"})
    before = target.read_bytes()
    record = Path(journal.record_path(str(target)))
    record.write_bytes(forged_record(target, granted))  # as the owner's own record, it is honoured
    with Container(target) as container:
        assert container.metadata["state"] == "granted"
    record.unlink()

    size = 100 if kind == "claiming less than the base size" else granted
    place_forged_record(kind, record, forged_record(target, size))
    planted = (os.lstat(record), record.read_bytes())
    with Container(target) as container:
        assert container.metadata["state"] == "revoked" and container.size == len(before)
    with orvatensors.open(target) as handle:
        assert handle.metadata()["state"] == "revoked"

    orvatensors.edit_metadata(target, {"more": 1})
    assert target.read_bytes()[:len(before)] == before
    with Container(target) as container:
        assert container.metadata == {"state": "revoked", "more": 1}
    assert_same(orvatensors.load_file(target), arrays(1))
    after = os.lstat(record)
    assert (after.st_ino, after.st_uid, after.st_mode) == (planted[0].st_ino, planted[0].st_uid, planted[0].st_mode)
    assert record.read_bytes() == planted[1]


SAVERS = {
    "save_file": lambda path, **kw: orvatensors.save_file(arrays(1), path, **kw),
    "save_kv_file": lambda path, **kw: orvatensors.save_kv_file(kv_entries(1), path, **kw),
    "convert_file": lambda path, **kw: orvatensors.convert_file(path.parent / "src.orva", path, **kw),
    "convert_file to safetensors": lambda path, **kw: orvatensors.convert_file(path.parent / "src.orva",
                                                                               path.with_suffix(".safetensors"), **kw),
}


def saved_path(saver, path):
    return path.with_suffix(".safetensors") if saver.endswith("safetensors") else path


@pytest.fixture
def save_into(tmp_path):
    """(saver name) -> (save(path, **kw), the file that save writes) in a
    folder holding the conversions' source."""
    folder = tmp_path / "out"
    folder.mkdir()
    orvatensors.save_file(arrays(9), folder / "src.orva")

    def make(saver, name="m.orva"):
        path = folder / name
        return (lambda **kw: SAVERS[saver](path, **kw)), saved_path(saver, path)
    return make


@pytest.mark.parametrize("saver", list(SAVERS))
def test_permissions_of_the_replaced_file_are_kept_and_new_files_follow_the_umask(save_into, saver):
    save, path = save_into(saver)
    mask = os.umask(0o027)
    try:
        save()
    finally:
        os.umask(mask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    for mode in (0o600, 0o444):
        path.chmod(mode)
        save()
        assert stat.S_IMODE(path.stat().st_mode) == mode


@pytest.mark.parametrize("saver", list(SAVERS))
def test_saving_through_a_symbolic_link_replaces_the_file_it_points_at(save_into, saver, tmp_path):
    save, path = save_into(saver)
    real_folder = tmp_path / "real"
    real_folder.mkdir()
    real = real_folder / path.name
    real.write_bytes(b"old contents")
    path.symlink_to(os.path.relpath(real, path.parent))
    save(durable=False)
    assert path.is_symlink() and path.resolve() == real
    assert real.read_bytes() != b"old contents"
    assert sorted(os.listdir(real_folder)) == [real.name]


@pytest.mark.parametrize("saver", list(SAVERS))
@pytest.mark.parametrize("kind", ["directory", "fifo", "/dev/full"])
def test_a_destination_that_is_not_a_regular_file_is_refused_before_anything_is_written(save_into, saver, kind):
    save, path = save_into(saver)
    if kind == "/dev/full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full here")
        path.symlink_to("/dev/full")
    elif kind == "directory":
        path.mkdir()
    else:
        os.mkfifo(path)
    before = sorted(os.listdir(path.parent))
    with pytest.raises(ValueError, match="a save replaces regular files only"):
        save()
    assert sorted(os.listdir(path.parent)) == before
    assert path.is_dir() if kind == "directory" else not path.is_file()


@pytest.mark.skipif(not SHIM.exists(), reason="needs the write_cut test library")
def test_durable_false_skips_the_flushes(tmp_path):
    target = tmp_path / "m.orva"
    logs = {durable: tmp_path / f"{durable}.log" for durable in (True, False)}
    for durable, log in logs.items():
        code = f"orvatensors.save_file(arrays(1), {str(target)!r}, compression='zstd', durable={durable})"
        assert run_cut(code, log=log).returncode == 0
        assert_same(orvatensors.load_file(target), arrays(1))
        kv = f"orvatensors.save_kv_file(kv_entries(1), {str(tmp_path / 'c.kv')!r}, durable={durable})"
        edit = f"orvatensors.edit_metadata({str(target)!r}, {{'d': {durable}}}, durable={durable})"
        assert run_cut(kv + "\n" + edit, log=log).returncode == 0
    flushes = {durable: sum(e[0].startswith("fsync") for e in events(log)) for durable, log in logs.items()}
    assert flushes[False] == 0 and flushes[True] >= 6
    with orvatensors.open(target) as handle:
        assert handle.metadata()["d"] is False


KV_OPTIONS = [{}, {"compression": "zstd", "shuffle": "auto"}, {"checksum": None, "shuffle": True},
              {"compression": "zstd", "checksum": "crc32", "level": 19}]


@pytest.mark.parametrize("options", KV_OPTIONS, ids=json.dumps)
@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_save_kv_file_round_trips_through_load_file(tmp_path, options, framework):
    entries = kv_entries(4) + [orvatensors.KVEntry("zeros", 9, 2, 2**40, 2**33, 0, np.zeros((2, 3, 8), np.float32)),
                               orvatensors.KVEntry("empty", 0, 0, 0, 0, 0, np.zeros(0, np.int8))]
    if framework == "torch":
        torch = pytest.importorskip("torch")
        entries = [orvatensors.KVEntry(*[getattr(e, f) for f in ("name", "layer_id", "kv_role", "sequence_id",
                                                                  "token_start", "token_count")],
                                       torch.from_numpy(e.tensor)) for e in entries]
    path = tmp_path / "c.kv"
    orvatensors.save_kv_file(entries, path, **options)
    loaded = orvatensors.load_file(path, framework=framework)
    assert [(e.name, e.layer_id, e.kv_role, e.sequence_id, e.token_start, e.token_count) for e in loaded] == \
           [(e.name, e.layer_id, e.kv_role, e.sequence_id, e.token_start, e.token_count) for e in entries]
    for got, want in zip(loaded, entries):
        assert got.tensor.dtype == want.tensor.dtype and tuple(got.tensor.shape) == tuple(want.tensor.shape)
        assert as_bytes(got.tensor) == as_bytes(want.tensor)
    with Container(path) as container:
        flags = {e["name"]: e["flags"] for e in container.entries}
        kinds = {e["checksum_type"] for e in container.entries}
    assert kinds == {{None: 0, "crc32": 1, "sha256": 2}[options.get("checksum", "sha256")]}
    if "compression" in options:
        assert flags["zeros"] & 1 and flags["zeros"] & 2 == (2 if options.get("shuffle") else 0)
    if options.get("shuffle") is True:
        assert flags["k.0"] == 2 and flags["empty"] == 0
    assert os.listdir(tmp_path) == ["c.kv"]


@pytest.mark.parametrize("entry, error, message", [
    ((np.zeros(3),), TypeError, "entries must be KVEntry objects"),
    (("", 0, 0, 0, 0, 0, np.zeros(3)), ValueError, "the name must be a non-empty str"),
    (("k", -1, 0, 0, 0, 0, np.zeros(3)), ValueError, "layer_id -1 is outside"),
    (("k", 0, 2**32, 0, 0, 0, np.zeros(3)), ValueError, "kv_role 4294967296 is outside"),
    (("k", 0, 0, 0.5, 0, 0, np.zeros(3)), TypeError, "sequence_id must be an int"),
    (("k", 0, 0, 0, 0, 0, np.zeros(3, np.complex64)), ValueError, "complex64 cannot be stored"),
])
def test_save_kv_file_refuses_bad_entries_before_any_file(tmp_path, entry, error, message):
    item = entry[0] if len(entry) == 1 else orvatensors.KVEntry(*entry)
    with pytest.raises(error, match=message):
        orvatensors.save_kv_file([item], tmp_path / "c.kv")
    assert os.listdir(tmp_path) == []


def test_a_failed_kv_save_keeps_the_old_file_and_names_the_target(tmp_path, monkeypatch):
    path = tmp_path / "c.kv"
    orvatensors.save_kv_file(kv_entries(1), path)
    before = path.read_bytes()

    def full_disk(target, entries, metadata, alignment):
        with open(target, "wb") as f:
            f.write(b"OVKV half")
        raise RuntimeError(f"{target}: failed to write DIDIRE file")

    monkeypatch.setattr(cpp, "write_kv_file", full_disk)
    with pytest.raises(orvatensors.WriteError) as failure:
        orvatensors.save_kv_file(kv_entries(2), path, compression="zstd")
    # The disk is not full: the reason stays unknown, and the module's text is given.
    assert str(failure.value) == f"{path}: failed to write the DIDIRE file ({path}: failed to write DIDIRE file)"
    assert str(failure.value.__cause__).endswith(": failed to write DIDIRE file")
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["c.kv"]
