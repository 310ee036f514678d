import os
import struct
import threading

import pytest

from conftest import SANITIZED, run_python
from orva_bytes import (ARRAY, BOOL, F32, F64, I8, I16, I32, I64, STRING, U8, U16, U32, U64, container,
                        outcome, parse_buffer, parse_fd, tensor)
from orvatensors import cpp

CRC = (1, bytes([0x26, 0x39, 0xF4, 0xCB]) + bytes(28))
SHA = (2, bytes(range(32)))


def parse_both(data, **kwargs):
    """Parses through memory and through a descriptor; both must agree."""
    results = []
    for parse in (parse_buffer, parse_fd):
        try:
            results.append((parse(cpp, data, **kwargs), None))
        except Exception as error:  # noqa: BLE001 - compared, then raised again
            results.append(((type(error), str(error)), error))
    assert results[0][0] == results[1][0]
    if results[0][1] is not None:
        raise results[0][1]
    return results[0][0]


def test_every_value_tag_decodes_in_file_order():
    entries = [
        ("u8", U8, 255), ("i8", I8, -1), ("u16", U16, 65535), ("i16", I16, -2),
        ("u32", U32, 4294967295), ("i32", I32, -2**31), ("u64", U64, 2**64 - 1), ("i64", I64, -2**63),
        ("f32", F32, 0.1), ("f64", F64, -2.5), ("bool", BOOL, 2), ("false", BOOL, 0),
        ("str", STRING, "héllo"), ("", STRING, ""),
        ("strings", ARRAY, (STRING, ["a", "bc"])),
        ("nested", ARRAY, (ARRAY, [(U16, [1, 2]), (STRING, []), (ARRAY, [(I8, [-3])])])),
        ("empty", ARRAY, (99, [])),  # no element is decoded, so the tag is never judged
    ]
    result = parse_both(container(metadata=entries).data)
    assert list(result["metadata"].items()) == [
        ("u8", 255), ("i8", -1), ("u16", 65535), ("i16", -2),
        ("u32", 4294967295), ("i32", -2**31), ("u64", 2**64 - 1), ("i64", -2**63),
        ("f32", 0.10000000149011612), ("f64", -2.5), ("bool", True), ("false", False),
        ("str", "héllo"), ("", ""),
        ("strings", ["a", "bc"]),
        ("nested", [[1, 2], [], [[-3]]]),
        ("empty", []),
    ]
    assert type(result["metadata"]["bool"]) is bool


def test_result_layout_defaults_and_optional_fields():
    tensors = [
        tensor("plain", "F32", [2, 3, 4], offset=0),
        tensor("packed", "F16", [5], offset=96, storage_format="custom", stored_nbytes=7,
               tensor_flags=3, compression_codec=1, shuffle_elem_size=2, checksum=SHA),
        tensor("crc", "F4", [3], offset=103, checksum=CRC),
    ]
    b = container(tensors=tensors, metadata=[("general.alignment", U64, 16)], alignment=16, payload=bytes(105))
    result = parse_both(b.data)
    header_length = len(b.data) - 105
    assert list(result) == ["version", "metadata", "tensor_records", "segments", "moe_experts",
                            "header_length", "payload_end", "footer_overlay"]
    assert result["version"] == 1
    assert result["header_length"] == header_length and header_length % 16 == 0
    assert result["payload_end"] == len(b.data)
    assert result["segments"] == [] and result["moe_experts"] == []
    assert result["footer_overlay"] == {"present": False, "generation": 0, "overlay_offset": 0,
                                        "overlay_size": 0, "base_size": 0, "checksum": b""}
    assert result["tensor_records"] == [
        ("plain", 0, "F32", [2, 3, 4], 0, 96, 96, 0, 0, 0, 0, bytes(32), "raw_dense", []),
        ("packed", 1, "F16", [5], 96, 10, 7, 3, 1, 2, 2, SHA[1], "custom", []),
        ("crc", 2, "F4", [3], 103, 2, 2, 0, 0, 0, 1, CRC[1], "raw_dense", []),
    ]


def test_alignment_and_header_length():
    # The 24-byte header alone rounds up to 32 and so runs past the file.
    with pytest.raises(RuntimeError, match="^t.orva: metadata extends beyond file size$"):
        parse_both(container(alignment=None).data)
    assert parse_both(container().data)["header_length"] == 32
    exact = container(tensors=[tensor("t")], metadata=[("general.alignment", U32, 1)], alignment=None)
    assert len(exact.data) % 32 != 0
    assert parse_both(exact.data + b"x")["header_length"] == len(exact.data)
    with pytest.raises(RuntimeError, match="^t.orva: general.alignment must be non-zero$"):
        parse_both(container(metadata=[("general.alignment", U8, 0)]).data)
    with pytest.raises(RuntimeError, match="^t.orva: metadata extends beyond file size$"):
        parse_both(container(metadata=[("general.alignment", U64, 2**64 - 1)]).data)
    # Not a non-negative integer: the binding library's conversion error.
    for value in [(STRING, "32"), (I8, -1), (F64, 32.0)]:
        with pytest.raises(RuntimeError):
            parse_both(container(metadata=[("general.alignment", *value)]).data)


def ranges(*spans, storage=None, size=32):
    tensors = []
    for i, (start, end) in enumerate(spans):
        extra = {"storage_format": storage} if storage else {}
        tensors.append(tensor(f"t{i}", "U8", [end - start], offset=start, **extra))
    return container(tensors=tensors, payload=bytes(size)).data


@pytest.mark.parametrize("data, message", [
    (ranges((0, 10), (10, 20)), None),
    (ranges((10, 20), (0, 10)), None),
    (ranges((0, 10), (9, 20)), "tensor payload ranges overlap"),
    (ranges((9, 20), (0, 10)), "tensor payload ranges overlap"),
    (ranges((0, 10), (0, 10)), "tensor payload ranges overlap"),
    (ranges((0, 32)), None),
    (ranges((1, 33)), "tensor payload range exceeds file size"),
    (ranges((1, 33), storage="fp8_blocks"), "tensor payload range exceeds file size"),
    (ranges((30, 30), (30, 30), (0, 32)), None),  # empty payloads occupy no range
    (container(tensors=[tensor("e", shape=[0], offset=2**64 - 1)]).data, None),
    (container(tensors=[tensor("c", shape=[0], offset=99, storage_format="chunked_raw_dense")]).data, None),
])
def test_payload_ranges(data, message):
    if message is None:
        parse_both(data)
    else:
        with pytest.raises(RuntimeError, match=f"^t.orva: {message}$"):
            parse_both(data)


def truncated_after_second_name():
    b = container(tensors=[tensor("w"), tensor("w")], alignment=None)
    return bytes(b.data[:b.data.rindex(b"w") + 1])


CASES = [
    (b"ORV", "t.orva: unexpected EOF while parsing ORVA metadata"),
    (b"ORVB" + bytes(28), "t.orva: invalid ORVA magic"),
    (container(version=2).data[:8], "t.orva: unsupported ORVA format version; regenerate the artifact"),
    (container(metadata=[("k", U8, 1), ("k", 99, 0)]).data, "t.orva: duplicate metadata key: k"),
    (container(metadata=[("k", 13, 0)]).data, "t.orva: unknown ORVA metadata value type"),
    (container(metadata=[("k", ARRAY, (13, [0]))]).data, "t.orva: unknown ORVA metadata value type"),
    (container(metadata=[("k", STRING, "abc")]).data[:24 + 8 + 1 + 4 + 8 + 2],
     "t.orva: unexpected EOF while parsing ORVA metadata"),
    (truncated_after_second_name(), "t.orva: duplicate tensor name: w"),
    # The first failure in directory order stands, a repeated name included.
    (container(tensors=[tensor("a"), tensor("b"), tensor("a"), tensor("c", "f32")]).data,
     "t.orva: duplicate tensor name: a"),
    (container(tensors=[tensor("a"), tensor("b"), tensor("b", directory_flags=64), tensor("a")]).data,
     "t.orva: duplicate tensor name: b"),
    (container(tensors=[tensor("a"), tensor("b", directory_flags=64), tensor("a")]).data,
     "t.orva: tensor b has unknown directory flags"),
    (container(tensors=[tensor("b"), tensor("a"), tensor("c"), tensor("a"), tensor("b")]).data,
     "t.orva: duplicate tensor name: a"),
    (container(tensors=[tensor("w", directory_flags=64)]).data, "t.orva: tensor w has unknown directory flags"),
    (container(tensors=[tensor("w", "f32")]).data, "ORVA tensor uses unknown dtype: f32"),
    (container(tensors=[tensor("w", "")]).data, "ORVA tensor uses unknown dtype: "),
    (container(tensors=[tensor("w", "X", [2**32, 2**32])]).data, "ORVA tensor element count overflows"),
    (container(tensors=[tensor("w", "F16", [2**63])]).data, "ORVA tensor byte size overflows"),
    (container(tensors=[tensor("w", checksum=(1, bytes(4) + b"\1" + bytes(27)))]).data,
     "t.orva: CRC32 tensor w checksum must use only the first 4 bytes"),
    (container(tensors=[tensor("w", checksum=(0, bytes(31) + b"\1"))]).data,
     "t.orva: checksum-less tensor w must use a zero checksum field"),
    (container(tensors=[tensor("w", checksum=(3, bytes(32)))]).data, "t.orva: tensor w uses unknown checksum type"),
    (container(tensors=[tensor("w", tensor_flags=4)]).data, "t.orva: tensor w has unknown tensor flags"),
    (container(tensors=[tensor("w", compression_codec=2)]).data, "t.orva: tensor w has unknown compression codec"),
    (container(tensors=[tensor("w", storage_format="")]).data, "t.orva: tensor w has empty dtype or storage format"),
    (container(tensors=[tensor("w", compression_codec=1)]).data, "t.orva: uncompressed tensor w has non-NONE codec"),
    (container(tensors=[tensor("w", stored_nbytes=2)]).data,
     "t.orva: raw_dense tensor w stored_nbytes != logical_nbytes"),
    (container(tensors=[tensor("w", tensor_flags=1)]).data, "t.orva: compressed tensor w has NONE codec"),
    (container(tensors=[tensor("w", tensor_flags=2)]).data, "t.orva: byte-shuffled tensor w has zero shuffle size"),
    (container(tensors=[tensor("w", "U8", [3], tensor_flags=2, shuffle_elem_size=2)]).data,
     "t.orva: byte-shuffled tensor w has incompatible logical size"),
    (container(tensors=[tensor("w", offset=2**64 - 1)]).data, "t.orva: tensor w payload range overflows"),
    (container(tensors=[tensor("w", offset=2**64 - 1, storage_format="chunked_raw_dense")]).data,
     "t.orva: tensor w payload range overflows"),
    (container(tensors=[tensor("w", storage_format="chunked_raw_dense")]).data,
     "t.orva: chunked_raw_dense tensor has no chunks"),
    (container(metadata=[("orva.chunk_directory.count", U8, 0)]).data,
     "t.orva: chunk directory requires orva.chunk_directory.format=v1"),
    (container(metadata=[("orva.chunk_directory.count", U8, 0), ("orva.chunk_directory.format", STRING, "V1")]).data,
     "t.orva: chunk directory requires orva.chunk_directory.format=v1"),
    (container(metadata=[("orva.segment_directory.count", U8, 0)]).data,
     "t.orva: segment directory requires orva.segment_directory.format=v1"),
    (container(metadata=[("orva.moe.expert_table.count", U8, 0)]).data,
     "t.orva: MoE expert table requires orva.moe.expert_table.format=v1"),
]


@pytest.mark.parametrize("data, message", CASES)
def test_failures_carry_their_message(data, message):
    if message is None:
        parse_both(data)
        return
    with pytest.raises(RuntimeError) as error:
        parse_both(data)
    assert str(error.value) == message


def test_announced_empty_directories_parse():
    formats = [("orva.chunk_directory.count", U8, 0), ("orva.chunk_directory.format", STRING, "v1"),
               ("orva.segment_directory.count", U32, 0), ("orva.segment_directory.format", STRING, "v1"),
               ("orva.moe.expert_table.count", U64, 0), ("orva.moe.expert_table.format", STRING, "v1"),
               ("orva.moe.n_experts", U32, 8)]
    result = parse_both(container(metadata=formats).data)
    assert result["segments"] == [] and result["moe_experts"] == []
    with pytest.raises(RuntimeError):  # a format that is no string
        parse_both(container(metadata=[("orva.chunk_directory.count", U8, 0),
                                       ("orva.chunk_directory.format", ARRAY, (STRING, ["v1"]))]).data)


def nested(depth):
    """An entry holding `depth` arrays, each the only element of the one outside it."""
    b = container(metadata=[("deep", ARRAY, (STRING, []))], alignment=None)
    inner = b.data[-12:]
    b.data[-12:] = (struct.pack("<IQ", ARRAY, 1) * (depth - 1)) + inner
    return bytes(b.data + bytes(-len(b.data) % 32))


def test_array_nesting_is_limited():
    result = parse_both(nested(64))["metadata"]["deep"]
    for _ in range(63):
        (result,) = result
    assert result == []
    with pytest.raises(RuntimeError, match="^t.orva: ORVA metadata arrays are nested deeper than 64 levels$"):
        parse_both(nested(65))
    with pytest.raises(RuntimeError, match="nested deeper"):
        parse_both(nested(100_000))


def test_invalid_utf8():
    with pytest.raises(UnicodeDecodeError):
        parse_both(container(metadata=[(b"\xff", U8, 1)]).data)
    with pytest.raises(UnicodeDecodeError):
        parse_both(container(metadata=[("k", STRING, b"\xc3")]).data)
    with pytest.raises(UnicodeDecodeError):
        parse_both(container(tensors=[tensor(b"\xff", shape=[0])]).data)
    # Names are decoded when the result is built, after every check.
    overlap = container(tensors=[tensor(b"\xff", shape=[4]), tensor("b", offset=2)], payload=bytes(8)).data
    with pytest.raises(RuntimeError, match="overlap"):
        parse_both(overlap)


@pytest.mark.parametrize("field, value", [
    ("tensor_count", 2**60), ("tensor_count", 2**64 - 1), ("metadata_count", 2**64 - 1),
])
def test_huge_counts_end_in_truncation_not_memory_error(field, value):
    data = container(tensors=[tensor("w")], metadata=[("k", U8, 1)], alignment=None, **{field: value}).data
    with pytest.raises(RuntimeError, match="^t.orva: unexpected EOF while parsing ORVA metadata$"):
        parse_both(data)


@pytest.mark.parametrize("entry", [
    ("k", ARRAY, (U64, [])), ("k", ARRAY, (STRING, [])), ("k", ARRAY, (ARRAY, [])), ("k", STRING, ""),
])
def test_huge_lengths_end_in_truncation_not_memory_error(entry):
    b = container(metadata=[entry], alignment=None)
    offset, width = b.fields[-1]
    for huge in (2**31, 2**63, 2**64 - 1):
        data = bytearray(b.data)
        data[offset:offset + width] = huge.to_bytes(width, "little")
        with pytest.raises(RuntimeError, match="^t.orva: unexpected EOF while parsing ORVA metadata$"):
            parse_both(bytes(data))
        if huge < 2**64 - 1:
            # A stated size far beyond the real file: the reads run out first,
            # and memory stays in proportion to the bytes that exist.
            with pytest.raises(RuntimeError, match="^t.orva: failed to read ORVA metadata$"):
                parse_fd(cpp, bytes(data), size=2**64 - 1)


def test_descriptor_reads_match_the_stated_size(tmp_path, open_fd):
    data = container(tensors=[tensor("w", shape=[4])], payload=b"abcd").data
    path = tmp_path / "c.orva"
    path.write_bytes(data)
    fd = open_fd(path)
    os.lseek(fd, 5, os.SEEK_SET)
    assert cpp.parse_metadata_fd(fd, "c", len(data)) == parse_buffer(cpp, data)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 5  # positioned reads only
    # The file is shorter than stated: the read fails, it is not an EOF.
    short = data[:30]
    with pytest.raises(RuntimeError, match="^c: failed to read ORVA metadata$"):
        parse_fd(cpp, short, label="c", size=len(data))
    # Stated smaller than the file: nothing past the stated size is read.
    with pytest.raises(RuntimeError, match="^c: unexpected EOF while parsing ORVA metadata$"):
        parse_fd(cpp, data, label="c", size=30)
    with pytest.raises(RuntimeError, match="^c: failed to read ORVA metadata$"):
        cpp.parse_metadata_fd(-1, "c", len(data))
    with pytest.raises(RuntimeError, match="^c: failed to read ORVA metadata$"):
        cpp.parse_metadata_buffer(0, len(data), "c")
    with pytest.raises(RuntimeError, match="^c: unexpected EOF while parsing ORVA metadata$"):
        cpp.parse_metadata_buffer(0, 3, "c")


def test_large_headers_read_through_the_descriptor_match_memory():
    # Thousands of records cross many read-ahead windows; a long metadata
    # string is larger than any window.
    tensors = [tensor(f"model.layers.{i}.weight", "BF16", [64, 2], offset=256 * i) for i in range(5000)]
    big = "x" * (9 << 20)
    data = container(tensors=tensors, metadata=[("a", STRING, "v"), ("big", STRING, big), ("z", U8, 1)],
                     payload=bytes(256 * 5000)).data
    result = parse_both(data)
    assert len(result["tensor_records"]) == 5000
    assert result["tensor_records"][4999][:5] == ("model.layers.4999.weight", 4999, "BF16", [64, 2], 256 * 4999)
    assert result["metadata"]["big"] == big
    # Every truncation point inside the first records fails the same way both ways.
    for cut in range(9 << 20, (9 << 20) + 200, 13):
        assert outcome(lambda: parse_buffer(cpp, data[:cut])) == outcome(lambda: parse_fd(cpp, data[:cut]))


# Parses a header of many records again and again, keeping some results past
# later parses, then drops them all; prints the resident memory the results
# held at most and what is left of it, in MiB.
LARGE_RESULTS = """
import gc, os
from orvatensors import cpp
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
data = bytearray(open({path!r}, "rb").read())
import ctypes
address = ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data))
gc.collect()
before = rss()
kept, held = [], 0
for i in range(6):
    result = cpp.parse_metadata_buffer(address, len(data), "t")
    assert len(result["tensor_records"]) == 20000 and result["tensor_records"][-1][1] == 19999
    if i % 2 == 0:
        kept.append(result)
    else:
        kept.append([result["tensor_records"][i]])  # one record keeps its objects alive
    del result
    held = max(held, rss() - before)
kept.reverse()
del kept
gc.collect()
print(held >> 20, (rss() - before) >> 20)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers hold freed memory back")
def test_large_parse_results_outlive_the_parse_and_go_back_whole(tmp_path):
    tensors = [tensor(f"model.layers.{i // 8}.w{i % 8}.weight", "F16", [1 + i % 5], offset=16 * i)
               for i in range(20000)]
    path = tmp_path / "many.orva"
    path.write_bytes(container(tensors=tensors, payload=bytes(16 * 20000)).data)
    held_mib, left_mib = map(int, run_python(LARGE_RESULTS.format(path=str(path))).stdout.split())
    assert held_mib >= 16  # six results of 20000 records, three of them whole
    # What the first parse of a process sets up stays; the results' memory goes.
    assert left_mib <= 8 and left_mib < held_mib / 3


def test_large_parses_on_several_threads_among_other_allocations_agree(tmp_path):
    tensors = [tensor(f"model.layers.{i // 8}.w{i % 8}.weight", "F16", [1 + i % 5], offset=16 * i)
               for i in range(8000)]
    path = tmp_path / "many.orva"
    path.write_bytes(container(tensors=tensors, payload=bytes(16 * 8000)).data)
    expected = parse_fd(cpp, path.read_bytes())
    results, stop = [], threading.Event()

    def parse_again():
        for _ in range(3):
            results.append(parse_fd(cpp, path.read_bytes()))

    def allocate_meanwhile():
        kept = []
        while not stop.is_set():
            kept.append([str(i) for i in range(20000)])
            del kept[:-3]

    churn = threading.Thread(target=allocate_meanwhile)
    churn.start()
    workers = [threading.Thread(target=parse_again) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    stop.set()
    churn.join()
    assert len(results) == 12 and all(result == expected for result in results)
