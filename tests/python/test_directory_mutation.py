"""Hostile directory records, footer overlays and chunk lists: damaged
containers go through both parse entries, which must agree and raise only the
parse's own errors; hostile chunk lists go through decode_chunks_fd, which
must refuse them cleanly and never write outside the tensor's bytes."""
import ctypes
import os
import random
import zlib

import pytest
import zstandard

from orva_bytes import STRING, U32, tensor
from orva_directory_bytes import CHUNK_KEYS, chunk, chunk_dicts, expert, segment, with_directories, with_overlay
from orvatensors import cpp
from test_container_mutation import EXTREME_U64, Parser, variants


def chunked_seed():
    frame = zstandard.ZstdCompressor().compress(bytes(range(64)) * 2)
    raw = bytes(range(40))
    payload = frame + raw + bytes(24)
    chunks = [chunk(0, 1, 128, 40, len(frame), 40, flags=2, checksum_type=1,
                    checksum=zlib.crc32(raw).to_bytes(4, "little") + bytes(28)),
              chunk(0, 0, 0, 128, 0, len(frame), codec=1, flags=1)]
    tensors = [tensor("c", "U8", [168], 0, storage_format="chunked_raw_dense", shuffle_elem_size=4),
               tensor("r", "U8", [24], len(frame) + 40)]
    return with_directories(tensors, [("orva.moe.n_experts", U32, 4)], chunks=chunks,
                            segments=[segment(1, payload_size=len(payload), tensor_count=2), segment(2)],
                            experts=[expert(1, 3, segment_id=2), expert(0, 1)], payload=payload)


def overlay_seed():
    base = with_directories([tensor("w", "U8", [4], 0)], [("name", STRING, "x")], payload=b"abcd")
    older = with_overlay(base, [("name", STRING, "old")])
    return with_overlay(older, [("name", STRING, "new"), ("n", U32, 5)], generation=2, base_size=len(base.data))


def written_seed(tmp_path):
    source = tmp_path / "src.bin"
    source.write_bytes(bytes(range(200)) * 30)
    described = [dict(name="t", logical_dtype="U8", shape=[6000], logical_nbytes=6000, stored_nbytes=0,
                      src_filename=str(source), src_offset=0, chunk_size=2048, chunk_checksum_type=2)]
    tensors = cpp.encode_file_tensors(str(tmp_path / "payload.bin"), described, 1, 3, 1.0)
    tensors[0]["moe_expert"] = dict(layer_id=0, expert_id=1)
    tensors[0]["segments"] = [dict(segment_id=9)]
    path = tmp_path / "w.orva"
    cpp.write_file(str(path), tensors, {"k": "v"}, 32)
    cpp.append_footer_overlay_file(str(path), {"k": "w"}, 1)
    cpp.append_footer_overlay_file(str(path), {"k": "x"}, 2)
    return path.read_bytes(), []


@pytest.mark.parametrize("seed", ["chunked", "overlay", "written"])
def test_damaged_directories_and_overlays_fail_cleanly(tmp_path, seed):
    if seed == "written":
        data, fields = written_seed(tmp_path)
    else:
        b = chunked_seed() if seed == "chunked" else overlay_seed()
        data, fields = bytes(b.data), b.fields
    parser = Parser(len(data) + 68)  # room for the tails below
    try:
        assert isinstance(parser.check(data), dict)
        for cut in range(len(data)):
            parser.check(data[:cut], real_size=len(data))
        for changed in variants(data, fields):
            parser.check(changed)
        # Bytes added after the end: padding, or a trailer that is not one.
        for tail in (b"\0", b"OVTF" + bytes(64), data[-68:]):
            parser.check(data + tail)
    finally:
        parser.close()


@pytest.mark.parametrize("trailer", [
    dict(overlay_offset="at trailer", overlay_size=68),                      # the trailer itself
    dict(overlay_offset="at trailer", overlay_size=1),
    dict(overlay_offset=0, overlay_size="whole file"),                       # the whole file
    dict(base_size="file size"),                                             # a base that holds the overlay
    dict(overlay_offset=2**64 - 1), dict(overlay_size=2**64 - 1), dict(base_size=2**64 - 1),
])
def test_trailers_that_point_at_themselves_or_outside(trailer):
    base = with_directories([tensor("w", "U8", [4], 0)], payload=b"abcd")
    plain = with_overlay(base, [("k", U32, 1)])
    size = len(plain.data)
    resolved = {key: {"at trailer": size - 68, "whole file": size, "file size": size}.get(value, value)
                for key, value in trailer.items()}
    data = with_overlay(base, [("k", U32, 1)], **resolved).data
    parser = Parser(len(data))
    try:
        outcome = parser.check(bytes(data))
    finally:
        parser.close()
    assert outcome == (RuntimeError, "m: ORVA footer overlay " + ("base size is invalid" if "base_size" in trailer
                                                                  else "range is invalid"))


def hostile_values(rng, logical_nbytes, file_size):
    edges = EXTREME_U64 + [logical_nbytes, logical_nbytes - 1, logical_nbytes + 1, file_size, file_size + 1]
    return rng.choice(edges) if rng.random() < 0.5 else rng.randrange(0, 2 * max(logical_nbytes, file_size))


@pytest.mark.parametrize("seed", range(4))
def test_hostile_chunk_lists_never_write_outside_the_tensor(tmp_path, seed):
    data, _ = written_seed(tmp_path)
    fd = os.open(tmp_path / "w.orva", os.O_RDONLY)
    parsed = cpp.parse_metadata_fd(fd, "w", len(data))
    good = chunk_dicts(parsed["tensor_records"][0])
    n, guard = 6000, 4096
    buffer = ctypes.create_string_buffer(b"\xa5" * (n + 2 * guard), n + 2 * guard)
    dst = ctypes.addressof(buffer) + guard
    rng = random.Random(seed)
    try:
        for _ in range(1500):
            chunks = [dict(c) for c in good]
            for _ in range(rng.randint(1, 3)):
                victim = rng.choice(chunks)
                key = rng.choice(CHUNK_KEYS[:9])
                victim[key] = hostile_values(rng, n, len(data)) % (2**32 if key in ("tensor_id", "chunk_id", "codec",
                                                                                   "flags", "checksum_type") else 2**64)
            if rng.random() < 0.2:
                rng.shuffle(chunks)
            if rng.random() < 0.1:
                chunks.append(dict(rng.choice(good)))
            try:
                cpp.decode_chunks_fd(fd, "w", "t", parsed["header_length"], chunks, n, 0, dst, False)
            except RuntimeError:
                pass
            assert buffer.raw[:guard] == b"\xa5" * guard and buffer.raw[guard + n:] == b"\xa5" * guard
    finally:
        os.close(fd)
