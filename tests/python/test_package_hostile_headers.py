"""Hostile safetensors headers, checkpoint indexes and paths: tensors must
cover the data back to back as the safetensors library requires (it is the
oracle here), a huge nested header or index is refused at a cost near its
size, a deep index names its file, and a FIFO named by an index is refused
at once instead of blocking the reader."""
import json
import os
import struct

import numpy as np
import pytest
import safetensors.numpy

import orvatensors
from conftest import run_python


def safetensors_bytes(entries, data_size, prefix=b""):
    header = {name: {"dtype": "U8", "shape": [abs(end - begin)], "data_offsets": [begin, end]}
              for name, (begin, end) in entries}
    text = prefix + json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + bytes(range(256))[:data_size]


LAYOUTS = {
    "back to back": ([("a", (0, 4)), ("b", (4, 8))], 8, b"", None),
    "keys out of data order": ([("b", (4, 8)), ("a", (0, 4))], 8, b"", None),
    "zero-size tensors at the boundaries": ([("z", (0, 0)), ("a", (0, 4)), ("y", (4, 4))], 4, b"", None),
    "leading whitespace": ([("a", (0, 4))], 4, b" \n\t\r ", None),
    "overlap": ([("a", (0, 4)), ("b", (2, 6))], 6, b"", "tensor b: its data at offset 2 overlaps that of tensor a"),
    "two tensors naming the same bytes": ([("a", (0, 4)), ("b", (0, 4))], 4, b"",
                                          "tensor b: its data at offset 0 overlaps that of tensor a"),
    "gap": ([("a", (0, 4)), ("b", (5, 9))], 9, b"", "tensor b: its data at offset 5 leaves 1 bytes unused"),
    "first tensor after 0": ([("a", (2, 6))], 6, b"", "tensor a: its data begins at offset 2, not at 0"),
    "bytes after the last tensor": ([("a", (0, 4))], 6, b"", "2 bytes after the data of tensor a belong to no"),
    "end before begin": ([("a", (4, 0))], 4, b"", r"tensor a: data_offsets \[4, 0\] outside the data region"),
}


@pytest.mark.parametrize("case", LAYOUTS)
def test_tensors_cover_the_data_back_to_back_as_the_library_requires(tmp_path, case):
    entries, data_size, prefix, message = LAYOUTS[case]
    path = tmp_path / "t.safetensors"
    path.write_bytes(safetensors_bytes(entries, data_size, prefix))
    if message is None:
        expected = safetensors.numpy.load_file(path)
        for mmap in (False, True):
            loaded = orvatensors.load_file(path, mmap=mmap)
            assert sorted(loaded) == sorted(expected)
            assert all(loaded[name].tobytes() == expected[name].tobytes() for name in expected)
        return
    with pytest.raises(Exception):
        safetensors.numpy.load_file(path)
    for attempt in (lambda: orvatensors.load_file(path), lambda: orvatensors.load_file(path, mmap=True),
                    lambda: orvatensors.open(path)):
        with pytest.raises(ValueError, match=f"{path}: .*{message}"):
            attempt()


def large_header_file(path, metadata, names, **dumps):
    """A safetensors file whose header passes 64 KiB, so that its layout is checked."""
    header = {"__metadata__": {**metadata, "padding": "p" * (70 << 10)}}
    for index, name in enumerate(names):
        header[name] = {"dtype": "U8", "shape": [2], "data_offsets": [2 * index, 2 * index + 2]}
    text = json.dumps(header, **dumps).encode()
    path.write_bytes(struct.pack("<Q", len(text)) + text + bytes(range(2 * len(names))))
    return str(path)


QUOTED = 'a"__metadata__":{"b":[{'
LARGE_HEADERS = {
    "strings holding JSON, escapes and brackets": (
        {"config": json.dumps({"a": [1, {"b": 'c"d\\'}], "e": "}]"}), "q": '\\"', "m": '"__metadata__"'},
        ["t{", "u]", QUOTED, "w\\", 'x\\"']),
    "names that are keys elsewhere": ({"dtype": "shape", "__metadata__": "__metadata__"},
                                      ["dtype", "shape", "data_offsets", "__metadata__x"]),
    "unicode": ({"ключ": "значение ☃ \U0001f600"}, ["слой.0", "\U0001f600"]),
}


@pytest.mark.parametrize("dumps", [{}, {"indent": 2, "ensure_ascii": False}, {"separators": (",", ":")}],
                         ids=["spaced", "indented", "compact"])
@pytest.mark.parametrize("case", LARGE_HEADERS)
def test_large_headers_of_any_text_load_like_the_library(tmp_path, case, dumps):
    metadata, names = LARGE_HEADERS[case]
    path = large_header_file(tmp_path / "t.safetensors", metadata, names, **dumps)
    expected = safetensors.numpy.load_file(path)
    loaded = orvatensors.load_file(path)
    assert sorted(loaded) == sorted(expected) == sorted(names)
    assert all(loaded[name].tobytes() == expected[name].tobytes() for name in names)
    with orvatensors.open(path) as handle:
        assert {key: value for key, value in handle.metadata().items() if key in metadata} == metadata


LARGE_REFUSED = {
    "a number in the metadata": ('{"__metadata__":{"a":1}', "__metadata__ must map strings to strings"),
    "a list in the metadata": ('{"__metadata__":{"a":[]}', "__metadata__ must map strings to strings"),
    "a list of lists in a tensor": ('{"t":{"shape":[[1]]}', "not the layout of one"),
    "a string in a list": ('{"t":{"shape":["1"]}', "not the layout of one"),
    "an object in a tensor": ('{"t":{"shape":{}}', "not the layout of one"),
    "a string for a tensor": ('{"t":"x"', "not the layout of one"),
}


@pytest.mark.parametrize("case", LARGE_REFUSED)
def test_large_headers_out_of_layout_are_refused_before_parsing(tmp_path, case):
    start, message = LARGE_REFUSED[case]
    text = (start + "," + json.dumps({f"k{i}": {"dtype": "U8"} for i in range(5000)})[1:-1]
            + "}").encode()
    path = tmp_path / "t.safetensors"
    path.write_bytes(struct.pack("<Q", len(text)) + text)
    with pytest.raises(ValueError, match=f"{path}: .*{message}"):
        orvatensors.load_file(path)


def test_a_large_index_of_any_names_loads(tmp_path):
    names = [f'layer.{i}.w{{"[\\' for i in range(3000)]
    orvatensors.save_file({name: np.full(1, i % 256, np.uint8) for i, name in enumerate(names)}, tmp_path / "a.orva")
    index = tmp_path / "model.orva.index.json"
    index.write_text(json.dumps({"metadata": {"total_size": 3000, "format": "pt", "sharded": True},
                                 "weight_map": dict.fromkeys(names, "a.orva")}, indent=2))
    assert os.path.getsize(index) > 64 << 10
    loaded = orvatensors.load_file(tmp_path)
    assert list(loaded) == names and [int(array[0]) for array in loaded.values()] == [i % 256 for i in range(3000)]


HUGE = 24 << 20
NESTED_OBJECTS = b"{}," * (HUGE // 3) + b"{}"
MEASURED = {
    "header with nested metadata": ("t.safetensors", b'{"__metadata__":{"a":[' + NESTED_OBJECTS + b"]}}",
                                    "__metadata__ must map strings to strings"),
    "header with nested tensor fields": ("t.safetensors", b'{"t":{"shape":[' + b"[]," * (HUGE // 3) + b"[]]}}",
                                         "invalid safetensors header: not the layout of one"),
    "index with nested weight map": ("model.safetensors.index.json",
                                     b'{"weight_map":{"a":[' + NESTED_OBJECTS + b"]}}",
                                     "invalid checkpoint index: not the layout of one"),
}

MEASURE = r"""
import resource, sys
import orvatensors
path, expected = sys.argv[1], sys.argv[2]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
try:
    orvatensors.load_file(path)
except ValueError as error:
    assert path in str(error) and expected in str(error), str(error)
else:
    raise AssertionError("loaded")
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10) - before)
"""


@pytest.mark.parametrize("case", MEASURED)
def test_huge_nested_documents_are_refused_within_a_bound_of_their_size(tmp_path, case):
    name, text, expected = MEASURED[case]
    path = tmp_path / name
    if name.endswith(".safetensors"):
        text = struct.pack("<Q", len(text)) + text
    path.write_bytes(text)
    script = tmp_path / "measure.py"
    script.write_text(MEASURE)
    proc = run_python(f"import runpy, sys; sys.argv = ['m', {str(path)!r}, {expected!r}]; "
                      f"runpy.run_path({str(script)!r}, run_name='__main__')", timeout=120)
    grown = int(proc.stdout.split()[-1])
    assert grown <= 4 * len(text) + (16 << 20), f"peak grew by {grown >> 20} MiB for {len(text) >> 20} MiB"


def test_a_deep_index_is_refused_naming_the_file(tmp_path):
    index = tmp_path / "model.orva.index.json"
    index.write_text('{"weight_map":' + '{"a":' * 100_000 + '"x"' + "}" * 100_001)
    for attempt in (lambda: orvatensors.load_file(index), lambda: orvatensors.open(tmp_path)):
        with pytest.raises(ValueError, match=f"{index}: invalid checkpoint index"):
            attempt()


def test_small_documents_keep_the_parse_messages(tmp_path):
    index = tmp_path / "model.orva.index.json"
    index.write_text('{"weight_map":' + '{"a":' * 5_000 + '"x"' + "}" * 5_001)
    with pytest.raises(ValueError, match=f"{index}: tensor a: a JSON dict is not the name of a file beside"):
        orvatensors.load_file(index)
    path = tmp_path / "t.safetensors"
    text = b'{"__metadata__":{"a":1}}'
    path.write_bytes(struct.pack("<Q", len(text)) + text)
    with pytest.raises(ValueError, match="__metadata__ must map strings to strings"):
        orvatensors.load_file(path)


@pytest.mark.parametrize("fifo", ["shard", "index"])
def test_a_fifo_named_by_an_index_is_refused_at_once(tmp_path, fifo):
    directory = tmp_path / "ck"
    directory.mkdir()
    orvatensors.save_file({"x": np.arange(4, dtype=np.float32)}, directory / "a.orva")
    index = directory / "model.orva.index.json"
    if fifo == "shard":
        os.mkfifo(directory / "b.orva")
        index.write_text(json.dumps({"weight_map": {"x": "a.orva", "y": "b.orva"}}))
        target, named = directory, directory / "b.orva"
    else:
        os.mkfifo(index)
        target = named = index
    # A fresh interpreter: a reader that blocked would hang the suite otherwise.
    proc = run_python(f"""
        import orvatensors
        for call in (orvatensors.load_file, orvatensors.open):
            try:
                call({str(target)!r})
            except OSError as error:
                print(error)
            else:
                raise AssertionError("opened")
        """, timeout=60)
    assert proc.stdout.splitlines() == [f"[Errno 22] a FIFO, not a regular file: {str(named)!r}"] * 2
