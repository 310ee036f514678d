"""Chunked, segmented and expert-tagged containers made by the writers (chunk
lists given by the caller, or made by the encoder from "chunk_size"), parsed
and decoded chunk by chunk to the source bytes, then given footer overlays."""
import ctypes
import hashlib
import os
import zlib

import pytest
import zstandard

from orva_directory_bytes import chunk_dicts
from orvatensors import cpp


def parse(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return cpp.parse_metadata_fd(fd, "c.orva", os.fstat(fd).st_size)
    finally:
        os.close(fd)


def decode_record(path, parsed, record):
    n = record[5]
    out = ctypes.create_string_buffer(max(n, 1))
    fd = os.open(path, os.O_RDONLY)
    try:
        cpp.decode_chunks_fd(fd, "c.orva", record[0], parsed["header_length"], chunk_dicts(record), n, record[9],
                             ctypes.addressof(out), False)
    finally:
        os.close(fd)
    return out.raw[:n]


def planes(data, e):
    return bytes(data[j * e + i] for i in range(e) for j in range(len(data) // e))


def test_caller_made_chunks_segments_and_experts_round_trip(tmp_path):
    weights = bytes((i * 7 // 5) & 0xFF for i in range(6000))
    experts = [bytes((i * 3 + k) & 0xFF for i in range(512)) for k in range(2)]
    pieces = [  # (logical offset, stored bytes, flags, codec, checksum type)
        (0, zstandard.ZstdCompressor().compress(weights[:2000]), 1, 1, 1),
        (2000, weights[2000:2400], 0, 0, 2),
        (2400, planes(weights[2400:4000], 4), 2, 0, 1),
        (4000, zstandard.ZstdCompressor().compress(planes(weights[4000:], 4)), 3, 1, 2),
    ]
    source = tmp_path / "payload.bin"
    chunks, offset = [], 0
    with open(source, "wb") as f:
        for chunk_id, (start, stored, flags, codec, kind) in enumerate(pieces):
            end = pieces[chunk_id + 1][0] if chunk_id + 1 < len(pieces) else len(weights)
            checksum = (zlib.crc32(stored).to_bytes(4, "little") + bytes(28) if kind == 1
                        else hashlib.sha256(stored).digest())
            chunks.append(dict(chunk_id=chunk_id, logical_offset=start, logical_size=end - start,
                               payload_offset=offset, stored_size=len(stored), codec=codec, flags=flags,
                               checksum_type=kind, checksum=checksum))
            f.write(stored)
            offset += len(stored)
        for data in experts:
            f.write(data)
    chunks.reverse()  # the parse returns them in logical order whatever the writer was given
    tensors = [dict(name="w", logical_dtype="F32", shape=[1500], storage_format="chunked_raw_dense",
                    payload_offset=0, stored_nbytes=offset, shuffle_elem_size=4, src_filename=str(source),
                    src_offset=0, chunks=chunks,
                    segments=[dict(segment_id=1, payload_size=offset + 1024, tensor_count=3, layer_end=1)])]
    for k, data in enumerate(experts):
        tensors.append(dict(name=f"expert.{k}", logical_dtype="U8", shape=[512], payload_offset=offset + 512 * k,
                            src_filename=str(source), src_offset=offset + 512 * k,
                            moe_expert=dict(layer_id=1, expert_id=k, segment_id=1, tensor_id=k + 1)))
    path = tmp_path / "c.orva"
    cpp.write_file(str(path), tensors, {"orva.moe.n_experts": 2, "orva.chunk_directory.count": 99}, 32)

    parsed = parse(path)
    assert parsed["metadata"] == {"orva.moe.n_experts": 2, "orva.chunk_directory.count": 4,
                                  "orva.chunk_directory.format": "v1", "orva.segment_directory.count": 1,
                                  "orva.segment_directory.format": "v1", "orva.moe.expert_table.count": 2,
                                  "orva.moe.expert_table.format": "v1"}
    w = parsed["tensor_records"][0]
    assert [c[1] for c in w[13]] == [0, 1, 2, 3] and w[12] == "chunked_raw_dense"
    assert decode_record(path, parsed, w) == weights
    assert [(e["tensor_name"], e["expert_id"], e["segment_id"]) for e in parsed["moe_experts"]] == [
        ("expert.0", 0, 1), ("expert.1", 1, 1)]
    assert parsed["segments"][0]["tensor_count"] == 3

    base = path.read_bytes()
    cpp.append_footer_overlay_file(str(path), {"stage": "first"}, 1)
    cpp.append_footer_overlay_file(str(path), {"stage": "second", "orva.moe.n_experts": 4}, 2)
    data = path.read_bytes()
    assert data.startswith(base)
    again = parse(path)
    assert again["metadata"]["stage"] == "second" and again["metadata"]["orva.moe.n_experts"] == 4
    assert again["footer_overlay"]["generation"] == 2 and again["payload_end"] == len(base)
    assert again["tensor_records"] == parsed["tensor_records"]
    assert decode_record(path, again, again["tensor_records"][0]) == weights


def encode(tmp_path, data, codec=1, **tensor):
    source = tmp_path / "src.bin"
    source.write_bytes(data)
    description = dict(name="t", logical_dtype="U8", shape=[len(data)], logical_nbytes=len(data), stored_nbytes=0,
                       src_filename=str(source), src_offset=0, **tensor)
    return cpp.encode_file_tensors(str(tmp_path / "payload.bin"), [description], codec, 3, 0.9)


@pytest.mark.parametrize("chunk_size, checksum_type", [(4096, 1), (10_000, 2), (1 << 20, 0), (1, 0)])
def test_the_encoder_splits_tensors_into_chunks(tmp_path, chunk_size, checksum_type):
    data = bytes(range(256)) * 32 + os.urandom(4000)  # compressible, then not
    encoded = encode(tmp_path, data, chunk_size=chunk_size, chunk_checksum_type=checksum_type)
    t = encoded[0]
    chunks = t["chunks"]
    assert t["storage_format"] == "chunked_raw_dense" and (t["tensor_flags"], t["compression_codec"]) == (0, 0)
    assert [c["logical_size"] for c in chunks] == [min(chunk_size, len(data) - i)
                                                   for i in range(0, len(data), chunk_size)]
    assert t["stored_nbytes"] == sum(c["stored_size"] for c in chunks) == os.path.getsize(t["src_filename"])
    if chunk_size == 4096:
        assert [c["flags"] for c in chunks] == [1, 1, 0]  # the random tail does not compress
    assert all(c["checksum_type"] == checksum_type for c in chunks)
    path = tmp_path / "c.orva"
    cpp.write_file(str(path), encoded, {}, 32)
    parsed = parse(path)
    assert decode_record(path, parsed, parsed["tensor_records"][0]) == data


def test_encoder_keeps_its_former_output_without_chunk_size(tmp_path):
    t = encode(tmp_path, bytes(5000))[0]
    assert "chunks" not in t and t["storage_format"] == "raw_dense" and t["tensor_flags"] == 1
    empty = encode(tmp_path, b"", chunk_size=64)[0]
    assert empty["chunks"] == [] and empty["stored_nbytes"] == 0
    path = tmp_path / "e.orva"
    cpp.write_file(str(path), [empty], {}, 32)
    assert parse(path)["tensor_records"][0][13] == []


@pytest.mark.parametrize("tensor, message", [
    (dict(chunk_size=0), "ORVA tensor t chunk_size must be non-zero"),
    (dict(chunk_size=1, chunk_checksum_type=3), "ORVA tensor t uses unknown chunk_checksum_type"),
])
def test_encoder_chunking_errors(tmp_path, tensor, message):
    with pytest.raises(RuntimeError) as error:
        encode(tmp_path, b"abc", **tensor)
    assert str(error.value) == message
    assert not (tmp_path / "payload.bin").exists()
    huge = dict(name="h", logical_dtype="U8", shape=[2**40], logical_nbytes=2**40, stored_nbytes=0,
                src_filename="x", src_offset=0, chunk_size=2**8)
    with pytest.raises(RuntimeError, match="^ORVA tensor h would need more than 4294967296 chunks$"):
        cpp.encode_file_tensors(str(tmp_path / "payload.bin"), [huge], 1, 3, 1.0)


@pytest.mark.parametrize("change, message", [
    (dict(tensor_id=3), "ORVA tensor w chunk tensor_id 3 is not the tensor's position 0"),
    (dict(checksum=bytes(31)), "ORVA chunk checksum field must be 32 bytes"),
    (dict(checksum_type=1, checksum=b"\x01" * 32),
     "{path}: CRC32 tensor w chunk 0 checksum must use only the first 4 bytes"),
])
def test_writer_checks_chunk_descriptions_before_the_file_exists(tmp_path, change, message):
    source = tmp_path / "s.bin"
    source.write_bytes(bytes(8))
    chunk = dict(chunk_id=0, logical_offset=0, logical_size=8, payload_offset=0, stored_size=8, codec=0, flags=0,
                 checksum_type=0)
    chunk.update(change)
    path = tmp_path / "c.orva"
    tensor = dict(name="w", logical_dtype="U8", shape=[8], storage_format="chunked_raw_dense", payload_offset=0,
                  src_filename=str(source), src_offset=0, chunks=[chunk])
    with pytest.raises(RuntimeError) as error:
        cpp.write_file(str(path), [tensor], {}, 32)
    assert str(error.value) == message.format(path=path)
    assert not path.exists()
