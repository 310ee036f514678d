"""A conversion's progress: the command's bar gets the bytes of the source's
tensors as its total, and every direction reports each tensor's bytes once,
as they reach the target, whatever the encoding on the way."""
import os
import threading
import time

import numpy as np
import pytest
from safetensors.numpy import save_file as st_save

import orvatensors
from orvatensors.cli import commands
from orvatensors.cli import progress as cli_progress
from orvatensors.saving import container_writer

TENSORS = {"a": np.arange(50_000, dtype=np.float32), "b": np.ones((300, 7), dtype=np.float16),
           "c": np.zeros(0, dtype=np.int8), "d": np.arange(999, dtype=np.int64)}
TOTAL = sum(t.nbytes for t in TENSORS.values())


class FakeProgress:
    """Stands for the command's bar: keeps its total and what was reported."""

    made: list["FakeProgress"] = []

    def __init__(self, description, total=None):
        self.description, self.total, self.stages = description, total, []
        FakeProgress.made.append(self)

    def stage(self, name, nbytes=0):
        self.stages.append((name, nbytes))

    def advance(self, nbytes):
        self.stages.append((None, nbytes))

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


@pytest.fixture
def sources(tmp_path):
    st_save(TENSORS, tmp_path / "m.safetensors")
    orvatensors.convert_file(tmp_path / "m.safetensors", tmp_path / "m.orva", compression="zstd")
    folder = tmp_path / "ck"
    folder.mkdir()
    st_save(dict(list(TENSORS.items())[:2]), folder / "model-00001-of-00002.safetensors", metadata={"format": "pt"})
    st_save(dict(list(TENSORS.items())[2:]), folder / "model-00002-of-00002.safetensors", metadata={"format": "pt"})
    (folder / "model.safetensors.index.json").write_text(
        '{"metadata": {}, "weight_map": {"a": "model-00001-of-00002.safetensors", '
        '"b": "model-00001-of-00002.safetensors", "c": "model-00002-of-00002.safetensors", '
        '"d": "model-00002-of-00002.safetensors"}}')
    return tmp_path


@pytest.mark.parametrize("src, dst, options", [
    ("m.safetensors", "out.orva", []),
    ("m.safetensors", "out.orva", ["--compress", "zstd", "--shuffle", "on"]),
    ("m.safetensors", "out.orva", ["--chunk-size", "4096"]),
    ("m.orva", "out.orva", ["--checksum", "sha256"]),
    ("m.orva", "out.safetensors", []),
    ("ck", "ck-orva", ["--compress", "zstd"]),
])
def test_the_convert_bar_has_the_tensor_bytes_for_total_and_reaches_it(sources, monkeypatch, src, dst, options):
    monkeypatch.setattr(cli_progress, "Progress", FakeProgress)
    FakeProgress.made.clear()
    assert commands.main(["convert", str(sources / src), str(sources / dst), *options]) == 0
    (bar,) = FakeProgress.made
    assert bar.total == TOTAL
    assert sum(nbytes for _, nbytes in bar.stages) == TOTAL
    assert {name for name, _ in bar.stages} <= {"stage", "decode", "encode", "write", "copy"}


def test_the_bar_has_no_total_for_a_source_that_does_not_convert(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(cli_progress, "Progress", FakeProgress)
    FakeProgress.made.clear()
    (tmp_path / "x.orva").write_bytes(b"not a container")
    assert commands.main(["convert", str(tmp_path / "x.orva"), str(tmp_path / "y.orva")]) == 1
    assert "neither an ORVA container nor a safetensors file" in capsys.readouterr().err
    assert [bar.total for bar in FakeProgress.made] in ([], [None])


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.005)


def test_a_write_reports_the_file_growing_and_the_rest_at_its_end(tmp_path):
    # 1000 payload bytes stand for 4000 tensor bytes (compressed 4:1), written a quarter at a time.
    reported = []
    with open(tmp_path / "f", "wb") as f:
        with container_writer._growth_reported(f.fileno(), 1000, 4000, reported.append):
            for quarter in range(1, 4):
                os.pwrite(f.fileno(), b"x" * 250, (quarter - 1) * 250)
                wait_for(lambda: sum(reported) == quarter * 1000)
        assert sum(reported) == 4000 and len(reported) == 4


def test_a_report_that_fails_fails_the_write(tmp_path):
    called = threading.Event()

    def report(nbytes):
        if threading.current_thread() is not threading.main_thread():
            called.set()
            raise KeyboardInterrupt

    with open(tmp_path / "f", "wb") as f:
        with pytest.raises(KeyboardInterrupt):
            with container_writer._growth_reported(f.fileno(), 10, 10, report):
                os.pwrite(f.fileno(), b"x" * 5, 0)
                assert called.wait(20)
