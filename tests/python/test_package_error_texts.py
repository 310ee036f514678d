"""What a user is told when a file, an argument or the disk is not what a
load, an edit or a save needs: the right error type, naming the file and
the object, and never the package's own internals."""
import os
import stat
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from safetensors.numpy import save_file as st_save

import orvatensors
from conftest import BUILD_DIR, run_python


def tensors(count=3, size=1000):
    return {f"t{i}": np.full(size, i, dtype=np.float32) for i in range(count)}


def cut(path, nbytes):
    data = path.read_bytes()
    path.write_bytes(data[:-nbytes])


@pytest.mark.parametrize("suffix, options, error, text", [
    (".orva", {}, RuntimeError, "tensor payload range exceeds file size: tensor t2 ends at byte {end}, past the "
                                "file's end at {size} (the file is cut off)"),
    # Chunks compressed to a few bytes each: the cut reaches into t1 as well.
    (".orva", {"compression": "zstd", "chunk_size": 1024}, RuntimeError, "tensor payload range exceeds file size: "
                                                                         "tensor t1 ends at byte "),
    (".safetensors", {}, ValueError, "tensor t2: data_offsets [8000, 12000] outside the data region of 11900 bytes"),
])
@pytest.mark.parametrize("as_checkpoint", [False, True])
def test_a_cut_off_file_names_itself_and_the_tensor_past_its_end(tmp_path, suffix, options, error, text,
                                                                 as_checkpoint):
    folder = tmp_path / "ck"
    folder.mkdir()
    path = folder / f"model{suffix}"
    if suffix == ".orva":
        orvatensors.save_file(tensors(), path, **options)
    else:
        st_save(tensors(), path)
    end = os.path.getsize(path)
    cut(path, 100)
    expected = f"{path}: " + text.format(end=end, size=end - 100)
    for load in (orvatensors.load_file, orvatensors.open):
        with pytest.raises(error) as raised:
            load(folder if as_checkpoint else path)
        assert str(raised.value).startswith(expected), (load, str(raised.value))


def test_a_cut_off_file_with_a_long_header_names_the_tensors_past_its_end(tmp_path):
    # A header of several MiB: read again in growing steps until its records fit.
    path = tmp_path / "m.orva"
    orvatensors.save_file({f"{'n' * 200}{i:05}": np.full(1, i % 100, np.int8) for i in range(20_000)}, path,
                          checksum=None)
    cut(path, 3)
    with pytest.raises(RuntimeError) as raised:
        orvatensors.load_file(path)
    assert str(raised.value).startswith(f"{path}: tensor payload range exceeds file size: tensor {'n' * 200}19997 ")
    assert str(raised.value).endswith("; 2 more tensors past it too")


BYTES = [b"ORVA\x01\x00\x00\x00" + bytes(100), b"x" * 5000]


@pytest.mark.parametrize("call", [
    orvatensors.load_file, orvatensors.open, lambda data: orvatensors.convert_file(data, "out.orva")],
    ids=["load_file", "open", "convert_file"])
@pytest.mark.parametrize("data", BYTES, ids=["nul", "long"])
def test_the_bytes_of_a_file_passed_for_its_path_are_refused_as_such(call, data):
    with pytest.raises(TypeError, match="^expected the path of a file, got .* bytes that .*: pass the file's path, "
                                        "not its contents$"):
        call(data)


def test_bytes_that_can_be_a_path_still_name_the_file(tmp_path):
    path = tmp_path / "m.orva"
    orvatensors.save_file(tensors(1), path)
    assert list(orvatensors.load_file(os.fsencode(path))) == ["t0"]


EDIT_AS_ANOTHER_USER = """
import os, sys
import orvatensors
os.setgroups([]); os.setgid(65534); os.setuid(65534)
try:
    orvatensors.edit_metadata(sys.argv[1], {"name": "m2"})
except OSError as error:
    print(type(error).__name__, error.errno, error.filename)
    print(error)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="runs the edit as another user, which needs root")
def test_an_edit_of_a_file_the_user_may_not_write_raises_permission_error():
    folder = tempfile.mkdtemp(prefix="orvatensors-edit-")  # one another user can enter, unlike tmp_path
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "m.orva")
        orvatensors.save_file(tensors(1), path)
        os.chmod(path, 0o644)
        before = open(path, "rb").read()
        proc = subprocess.run([sys.executable, "-c", EDIT_AS_ANOTHER_USER, path], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python")))
        assert proc.stdout.splitlines() == [f"PermissionError 13 {path}",
                                            f"[Errno 13] Permission denied: a metadata edit appends to the file: "
                                            f"'{path}'"], proc.stderr
        assert open(path, "rb").read() == before and os.listdir(folder) == ["m.orva"]
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


@pytest.mark.parametrize("save", [
    "orvatensors.save_file(big, target)",
    "orvatensors.save_file(big, target, compression='zstd', level=1)",
    "orvatensors.save_file(big, target, chunk_size=1 << 16)",
    "orvatensors.convert_file(source, target)",
    "orvatensors.save_file(small, target); orvatensors.edit_metadata(target, {'note': 'n' * 200_000})",
])
def test_a_full_disk_names_the_target_and_its_format_all_down_the_chain(tmp_path, save):
    proc = run_python(f"""
        import resource, traceback
        import numpy as np
        import orvatensors
        from safetensors.numpy import save_file as st_save
        big = {{"w": np.random.default_rng(1).standard_normal(40_000)}}
        small = {{"w": np.ones(4)}}
        source, target = {str(tmp_path / "m.safetensors")!r}, {str(tmp_path / "m.orva")!r}
        st_save(big, source)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        try:
            {save}
        except orvatensors.WriteError as error:
            print(type(error.__cause__).__name__, error.__cause__)
            traceback.print_exception(error)
    """)
    target = tmp_path / "m.orva"
    assert proc.stdout.splitlines()[0] == f"RuntimeError {target}: failed to write ORVA file"
    assert f"WriteError: {target}: failed to write the ORVA file: File too large" in proc.stderr
    assert "/proc/self/fd" not in proc.stderr and "DIDIRE" not in proc.stderr, proc.stderr
