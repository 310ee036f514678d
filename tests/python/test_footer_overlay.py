"""Footer overlays: found, checked and merged by both parse entries, and
appended by append_footer_overlay_file, which writes nothing unless the file
and the new overlay pass the parse's rules, and undoes a write that failed."""
import hashlib
import os
import struct

import pytest

from conftest import run_python
from orva_bytes import ARRAY, STRING, U8, U32, container, tensor
from orva_directory_bytes import expert, overlay_body, with_directories, with_overlay
from orvatensors import cpp
from test_container_parse import parse_both

BASE_METADATA = [("general.alignment", U32, 32), ("name", STRING, "base"), ("n", U8, 1)]


def base_container():
    return bytes(container(tensors=[tensor("w", "U8", [4], 0)], metadata=BASE_METADATA, payload=b"wxyz").data)


def test_overlay_entries_merge_and_the_area_is_hidden():
    base = base_container()
    data = with_overlay(base, [("n", U32, 7), ("added", ARRAY, (STRING, ["x"]))], generation=5).data
    result = parse_both(data)
    assert list(result["metadata"].items()) == [("general.alignment", 32), ("name", "base"), ("n", 7),
                                                ("added", ["x"])]
    assert result["payload_end"] == len(base)
    body = bytes(data[len(base):-68])
    assert result["footer_overlay"] == dict(present=True, generation=5, overlay_offset=len(base),
                                            overlay_size=len(body), base_size=len(base),
                                            checksum=hashlib.sha256(body).digest())


def test_payload_ranges_are_checked_against_the_base_size():
    base = bytes(container(tensors=[tensor("w", "U8", [4], 0)], payload=b"wxy").data)  # one payload byte short
    with pytest.raises(RuntimeError, match="t.orva: tensor payload range exceeds file size"):
        parse_both(with_overlay(base, [("k", U8, 1)]).data)


def test_an_overlay_may_change_the_expert_bound():
    b = with_directories([tensor("e", "U8", [1], 0)], [("orva.moe.n_experts", U32, 8)], experts=[expert(0, 5)],
                         payload=b"e")
    parse_both(with_overlay(b, [("orva.moe.n_experts", U32, 6)]).data)
    with pytest.raises(RuntimeError, match="t.orva: MoE expert_id exceeds orva.moe.n_experts"):
        parse_both(with_overlay(b, [("orva.moe.n_experts", U32, 5)]).data)


def test_what_is_no_overlay():
    parse_both(base_container() + b"OVTF")  # too short a tail to hold a trailer: plain padding
    parse_both(with_overlay(base_container(), [], magic=b"OVTG").data)  # wrong magic: no overlay, no error
    tiny = b"OVTF" + bytes(63)
    with pytest.raises(RuntimeError, match="invalid ORVA magic"):  # 67 bytes never hold an overlay
        parse_both(tiny)


def overlay_case(**trailer):
    return lambda base: with_overlay(base, [("k", U8, 1)], **trailer).data


@pytest.mark.parametrize("build, message", [
    (overlay_case(generation=0), "t.orva: ORVA footer overlay generation must be non-zero"),
    (overlay_case(base_size=0), "t.orva: ORVA footer overlay base size is invalid"),
    (overlay_case(base_size=10**6), "t.orva: ORVA footer overlay base size is invalid"),
    (overlay_case(overlay_size=0), "t.orva: ORVA footer overlay is empty"),
    (overlay_case(overlay_offset=10), "t.orva: ORVA footer overlay range is invalid"),
    (overlay_case(overlay_size=2**64 - 1), "t.orva: ORVA footer overlay range is invalid"),
    (overlay_case(overlay_offset=2**64 - 8), "t.orva: ORVA footer overlay range is invalid"),
    (overlay_case(overlay_size=27), "t.orva: ORVA footer overlay range is invalid"),  # into the trailer
    (lambda base: with_overlay(base, [], body=overlay_body([]), base_size=len(base) + 12).data,
     "t.orva: ORVA footer overlay range is invalid"),  # base size at the trailer: no room
    (overlay_case(checksum=bytes(32)), "t.orva: ORVA footer overlay checksum mismatch"),
    (lambda base: with_overlay(base, body=overlay_body([], magic=b"OVTX")).data,
     "t.orva: invalid ORVA footer overlay magic"),
    (lambda base: with_overlay(base, body=overlay_body([("k", U8, 1)], extra=b"\0")).data,
     "t.orva: ORVA footer overlay has trailing bytes"),
    (lambda base: with_overlay(base, body=overlay_body([("k", U8, 1)], count=2)).data,
     "t.orva: unexpected EOF while parsing ORVA footer overlay"),
    (lambda base: with_overlay(base, body=overlay_body([("k", 13, 1)])).data,
     "t.orva: unknown ORVA footer overlay value type"),
    (lambda base: with_overlay(base, [("k", U8, 1), ("k", U8, 2)]).data,
     "t.orva: duplicate footer overlay metadata key: k"),
    (lambda base: with_overlay(base, [("general.alignment", U32, 32)]).data,
     "ORVA footer overlay cannot override structural key: general.alignment"),
    (lambda base: with_overlay(base, [("orva.chunk_directory.count", U8, 0)]).data,
     "ORVA footer overlay cannot override structural key: orva.chunk_directory.count"),
])
def test_overlay_failures(build, message):
    with pytest.raises(RuntimeError) as error:
        parse_both(build(base_container()))
    assert str(error.value) == message


# Appending


@pytest.fixture
def orva_file(tmp_path):
    path = tmp_path / "m.orva"
    path.write_bytes(base_container())
    return path


def parse_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return cpp.parse_metadata_fd(fd, str(path), os.fstat(fd).st_size)
    finally:
        os.close(fd)


def trailer_of(data):
    magic, generation, offset, size, base = struct.unpack_from("<4sQQQQ", data, len(data) - 68)
    return magic, generation, offset, size, base, data[-32:]


def test_appends_supersede_and_leave_the_base_untouched(orva_file):
    base = orva_file.read_bytes()
    cpp.append_footer_overlay_file(str(orva_file), {}, 1)
    first = orva_file.read_bytes()
    assert len(first) == len(base) + 12 + 68
    assert first[len(base):len(base) + 12] == b"OVTF" + bytes(8)

    cpp.append_footer_overlay_file(str(orva_file), {"n": 9, "name": "second", "t": True, "l": [1, 2]}, 2)
    data = orva_file.read_bytes()
    assert data.startswith(first)
    magic, generation, offset, size, base_size, digest = trailer_of(data)
    assert (magic, generation, offset, base_size) == (b"OVTF", 2, len(first), len(base))
    assert offset + size == len(data) - 68
    assert hashlib.sha256(data[offset:offset + size]).digest() == digest
    result = parse_path(orva_file)
    assert result["metadata"] == {"general.alignment": 32, "name": "second", "n": 9, "t": True, "l": [1, 2]}
    assert result["footer_overlay"]["generation"] == 2 and result["payload_end"] == len(base)


@pytest.mark.parametrize("overlay, generation, message", [
    ({}, 0, "ORVA footer overlay generation must be non-zero"),
    ({"k": 1.5}, 1, "unsupported DIDIRE metadata value type"),
    ({"general.alignment": 32}, 1, "ORVA footer overlay cannot override structural key: general.alignment"),
    ({"orva.moe.expert_table.format": "v1"}, 1,
     "ORVA footer overlay cannot override structural key: orva.moe.expert_table.format"),
    ({"k": 1, b"k": 2}, 1, "{path}: duplicate footer overlay metadata key: k"),
    ({"orva.moe.n_experts": "many"}, 1, "Unable to cast"),
])
def test_overlays_the_parse_would_refuse_are_not_written(orva_file, overlay, generation, message):
    before = orva_file.read_bytes()
    with pytest.raises(RuntimeError) as error:
        cpp.append_footer_overlay_file(str(orva_file), overlay, generation)
    assert str(error.value).startswith(message.format(path=orva_file))
    assert orva_file.read_bytes() == before
    with pytest.raises(UnicodeDecodeError):
        cpp.append_footer_overlay_file(str(orva_file), {b"\xff": 1}, 1)
    assert orva_file.read_bytes() == before


def test_an_expert_bound_the_records_break_is_not_written(tmp_path):
    path = tmp_path / "e.orva"
    path.write_bytes(bytes(with_directories([tensor("e", "U8", [1], 0)], experts=[expert(0, 5)], payload=b"e").data))
    before = path.read_bytes()
    with pytest.raises(RuntimeError) as error:
        cpp.append_footer_overlay_file(str(path), {"orva.moe.n_experts": 5}, 1)
    assert str(error.value) == f"{path}: MoE expert_id exceeds orva.moe.n_experts"
    assert path.read_bytes() == before
    cpp.append_footer_overlay_file(str(path), {"orva.moe.n_experts": 6}, 1)
    assert parse_path(path)["metadata"]["orva.moe.n_experts"] == 6


def test_files_that_do_not_parse_are_left_alone(tmp_path, orva_file):
    missing = tmp_path / "missing.orva"
    with pytest.raises(RuntimeError) as error:
        cpp.append_footer_overlay_file(str(missing), {}, 1)
    assert str(error.value) == f"{missing}: failed to open ORVA file for footer overlay"
    cpp.append_footer_overlay_file(str(orva_file), {"n": 2}, 1)
    damaged = bytearray(orva_file.read_bytes())
    damaged[-69] ^= 1  # last byte of the overlay body
    orva_file.write_bytes(damaged)
    with pytest.raises(RuntimeError) as error:
        cpp.append_footer_overlay_file(str(orva_file), {"n": 3}, 2)
    assert str(error.value) == f"{orva_file}: ORVA footer overlay checksum mismatch"
    assert orva_file.read_bytes() == damaged


# A file size limit makes the write fail part way; SIGXFSZ is ignored so
# that write() reports EFBIG instead of ending the process.
FAILED_WRITE = """
import os, resource, signal
from orvatensors import cpp
path, room = os.environ["ORVA_PATH"], int(os.environ["ORVA_ROOM"])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
size = os.path.getsize(path)
resource.setrlimit(resource.RLIMIT_FSIZE, (size + room, resource.RLIM_INFINITY))
try:
    cpp.append_footer_overlay_file(path, {"padding": "x" * 100}, 3)
except RuntimeError as error:
    print(error)
"""


@pytest.mark.parametrize("room", [5, 150])  # the body, then the trailer fails part way
def test_a_failed_write_is_cut_back_so_the_previous_overlay_survives(orva_file, room):
    cpp.append_footer_overlay_file(str(orva_file), {"n": 2}, 1)
    before = orva_file.read_bytes()
    proc = run_python(FAILED_WRITE, env={"ORVA_PATH": str(orva_file), "ORVA_ROOM": str(room)})
    assert proc.stdout.strip() == f"{orva_file}: failed to write DIDIRE file"
    assert orva_file.read_bytes() == before
    assert parse_path(orva_file)["metadata"]["n"] == 2
