"""Chunk, segment and expert directories in the container parse: the values
returned and every check with its message, through both parse entries."""
import pytest

from orva_bytes import STRING, U32, tensor
from orva_directory_bytes import NO_SEGMENT, chunk, expert, segment, with_directories
from test_container_parse import parse_both

CRC_FIELD = bytes([0x26, 0x39, 0xF4, 0xCB]) + bytes(28)
TOP = 2**64 - 1


def tensors(shuffle=4):
    extra = {"shuffle_elem_size": shuffle} if shuffle else {}
    return [tensor("a", "U8", [200], 0, storage_format="chunked_raw_dense", **extra), tensor("b", "U8", [10], 200)]


def good_chunks():
    return [chunk(0, 1, 100, 100, 100, 100, flags=2, checksum_type=1, checksum=CRC_FIELD),
            chunk(0, 0, 0, 100, 0, 100, codec=1, flags=1)]


def parse(chunks=None, segments=None, experts=None, shuffle=4, metadata=(), payload=210, **kwargs):
    chunks = good_chunks() if chunks is None else chunks
    b = with_directories(tensors(shuffle), metadata, chunks=chunks, segments=segments, experts=experts,
                         payload=bytes(payload), **kwargs)
    return parse_both(b.data)


def test_records_come_back_checked_and_in_order():
    result = parse(segments=[segment(1, layer_start=1, layer_end=3, expert_end=7, payload_size=210, tensor_count=2,
                                     prefetch_group=4, device_hint=5, cache_policy=6, kind=8, priority=9, flags=10),
                             segment(2, first_tensor_id=2, tensor_count=0)],
                   experts=[expert(1, 5, layer_id=3, segment_id=2, expert_role=1, prefetch_group=2, cache_policy=3),
                            expert(0, 7)],
                   metadata=[("orva.moe.n_experts", U32, 8)])
    a, b = result["tensor_records"]
    assert a[13] == [(0, 0, 0, 100, 0, 100, 1, 1, 0, bytes(32)), (0, 1, 100, 100, 100, 100, 0, 2, 1, CRC_FIELD)]
    assert b[13] == []
    first = result["segments"][0]
    assert list(first) == ["segment_id", "kind", "priority", "flags", "layer_start", "layer_end", "expert_start",
                           "expert_end", "payload_offset", "payload_size", "first_tensor_id", "tensor_count",
                           "prefetch_group", "device_hint", "cache_policy"]
    assert list(first.values()) == [1, 8, 9, 10, 1, 3, 0, 7, 0, 210, 0, 2, 4, 5, 6]
    assert result["segments"][1]["first_tensor_id"] == 2
    assert result["moe_experts"] == [
        dict(tensor_id=1, tensor_name="b", layer_id=3, expert_id=5, expert_role=1, segment_id=2, prefetch_group=2,
             cache_policy=3),
        dict(tensor_id=0, tensor_name="a", layer_id=0, expert_id=7, expert_role=0, segment_id=NO_SEGMENT,
             prefetch_group=0, cache_policy=0),
    ]


@pytest.mark.parametrize("experts, segments", [
    ([expert(0, 99)], None),                              # no n_experts: any expert id
    ([expert(0, 1, segment_id=7)], None),                 # no segments: any segment id
    ([expert(0, 1, segment_id=NO_SEGMENT)], [segment(1)]),
    ([], [segment(1, first_tensor_id=2, tensor_count=0), segment(2, payload_size=210), segment(3, payload_size=5)]),
])
def test_optional_references_that_parse(experts, segments):
    parse(experts=experts, segments=segments)


def test_empty_chunked_tensor_and_announced_empty_directory():
    empty = [tensor("z", "U8", [0], 5, storage_format="chunked_raw_dense")]
    assert parse_both(with_directories(empty, chunks=[]).data)["tensor_records"][0][13] == []


def chunk_case(**changes):
    """The good chunk list with the second chunk (logical offset 100) changed."""
    chunks = good_chunks()
    chunks[0].update(changes)
    return chunks


@pytest.mark.parametrize("chunks, shuffle, message", [
    (chunk_case(tensor_id=2), 4, "chunk record references invalid tensor_id"),
    (good_chunks() + [chunk(0, 0, 0, 100, 300, 1)], 4, "duplicate chunk record"),
    (chunk_case(reserved=1), 4, "chunk record has non-zero reserved field"),
    (chunk_case(flags=4), 4, "chunk record has unknown flags"),
    (chunk_case(codec=2), 4, "chunk record has unknown codec"),
    (chunk_case(flags=3), 4, "compressed chunk has NONE codec"),
    (chunk_case(flags=0, codec=1), 4, "uncompressed chunk has non-NONE codec"),
    (chunk_case(logical_size=0), 4, "chunk record has zero size"),
    (chunk_case(stored_size=0), 4, "chunk record has zero size"),
    (chunk_case(tensor_id=1), 4, "chunk record attached to non-chunked tensor"),
    (chunk_case(logical_offset=201), 4, "chunk logical range exceeds tensor logical size"),
    (chunk_case(logical_size=101), 4, "chunk logical range exceeds tensor logical size"),
    (chunk_case(logical_offset=TOP), 4, "chunk logical range exceeds tensor logical size"),
    (chunk_case(logical_size=98), 4, "byte-shuffled chunk has incompatible shuffle size"),
    (good_chunks(), 0, "byte-shuffled chunk has incompatible shuffle size"),
    (chunk_case(payload_offset=TOP - 50), 4, "chunk payload range overflows"),
    (chunk_case(checksum_type=0), 4, "checksum-less chunk record must use a zero checksum field"),
    (chunk_case(checksum=b"\x01" * 32), 4, "CRC32 chunk record checksum must use only the first 4 bytes"),
    (chunk_case(checksum_type=3), 4, "chunk record uses unknown checksum type"),
    ([], 4, "chunked_raw_dense tensor has no chunks"),
    ([good_chunks()[1]], 4, "tensor a chunks do not cover logical tensor bytes"),
    ([good_chunks()[0]], 4, "tensor a has non-contiguous chunk logical ranges"),
    ([chunk(0, 0, 0, 99, 0, 99), good_chunks()[0]], 4, "tensor a has non-contiguous chunk logical ranges"),
    ([chunk(0, 0, 0, 104, 0, 100), good_chunks()[0]], 4, "tensor a has non-contiguous chunk logical ranges"),
    (chunk_case(payload_offset=50), 4, "tensor payload ranges overlap"),
    (chunk_case(payload_offset=195, stored_size=10), 4, "tensor payload ranges overlap"),  # into tensor b
    (chunk_case(payload_offset=210, stored_size=1), 4, "tensor payload range exceeds file size"),
])
def test_chunk_checks(chunks, shuffle, message):
    with pytest.raises(RuntimeError) as error:
        parse(chunks=chunks, shuffle=shuffle)
    assert str(error.value) == "t.orva: " + message


@pytest.mark.parametrize("segments, experts, n_experts, message", [
    ([segment(1), segment(1)], [], None, "duplicate segment_id"),
    ([segment(1, reserved=1)], [], None, "segment record has non-zero reserved field"),
    ([segment(1, layer_start=2, layer_end=1)], [], None, "segment layer range is reversed"),
    ([segment(1, expert_start=2, expert_end=1)], [], None, "segment expert range is reversed"),
    ([segment(1, first_tensor_id=3)], [], None, "segment tensor range exceeds tensor directory"),
    ([segment(1, first_tensor_id=2, tensor_count=1)], [], None, "segment tensor range exceeds tensor directory"),
    ([segment(1, tensor_count=2**32 - 1)], [], None, "segment tensor range exceeds tensor directory"),
    ([segment(1, payload_offset=TOP, payload_size=2)], [], None, "segment payload range overflows"),
    ([segment(1, payload_offset=200, payload_size=11)], [], None, "segment payload range exceeds file size"),
    ([], [expert(0, 1, reserved=1)], None, "MoE expert record has non-zero reserved field"),
    ([], [expert(2, 1)], None, "MoE expert record references invalid tensor_id"),
    ([], [expert(0, 1), expert(0, 2)], None, "duplicate MoE expert tensor_id"),
    ([], [expert(0, 8)], 8, "MoE expert_id exceeds orva.moe.n_experts"),
    ([segment(1), segment(2)], [expert(0, 1, segment_id=7)], None, "MoE expert record references unknown segment_id"),
])
def test_segment_and_expert_checks(segments, experts, n_experts, message):
    metadata = [] if n_experts is None else [("orva.moe.n_experts", U32, n_experts)]
    with pytest.raises(RuntimeError) as error:
        parse(segments=segments, experts=experts, metadata=metadata)
    assert str(error.value) == "t.orva: " + message


@pytest.mark.parametrize("metadata, message", [
    ([("orva.chunk_directory.count", U32, 2)], "chunk directory requires orva.chunk_directory.format=v1"),
    ([("orva.chunk_directory.count", U32, 2), ("orva.chunk_directory.format", STRING, "V1")],
     "chunk directory requires orva.chunk_directory.format=v1"),
])
def test_records_need_their_announcement(metadata, message):
    with pytest.raises(RuntimeError) as error:
        parse(metadata=metadata, announce=False)
    assert str(error.value) == "t.orva: " + message
    # Records nobody announced are padding to the parse: the chunked tensor
    # then has no chunks.
    with pytest.raises(RuntimeError, match="chunked_raw_dense tensor has no chunks"):
        parse(announce=False, alignment=None, payload=0)


def test_truncated_directory_fails_with_the_eof_message():
    b = with_directories(tensors(), chunks=good_chunks(), alignment=None)
    with pytest.raises(RuntimeError) as error:
        parse_both(bytes(b.data[:-1]))
    assert str(error.value) == "t.orva: unexpected EOF while parsing ORVA metadata"
