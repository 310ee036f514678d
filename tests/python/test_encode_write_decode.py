"""Tensors encoded, written into a container, parsed and decoded back."""
import ctypes
import os
import random
import struct
import textwrap

import pytest

from conftest import byte_shuffle, crc_field
from gpu_doubles import run_with_doubles
from orvatensors import cpp


def build_container(tmp_path):
    rng = random.Random(5)
    sources = {
        "compressible": b"".join(struct.pack("<H", rng.randrange(4)) * 8 for _ in range(4096)),  # F16 [4096, 8]
        "noise": rng.randbytes(3000),                                                            # U8 [3000]
        "empty": b"",                                                                            # F32 [0, 7]
    }
    src = tmp_path / "sources.bin"
    src.write_bytes(b"".join(sources.values()))
    shapes = {"compressible": ("F16", [4096, 8]), "noise": ("U8", [3000]), "empty": ("F32", [0, 7])}
    described, offset = [], 0
    for name, data in sources.items():
        dtype, shape = shapes[name]
        described.append({"name": name, "logical_dtype": dtype, "shape": shape, "logical_nbytes": len(data),
                          "stored_nbytes": 0, "src_filename": str(src), "src_offset": offset})
        offset += len(data)
    encoded = cpp.encode_file_tensors(str(tmp_path / "payload.bin"), described, 1, 3, 0.9)

    # A hand-made byte-shuffled tensor with a CRC-32 over its stored planes.
    shuffled_logical = rng.randbytes(4 * 257)
    planes = byte_shuffle(shuffled_logical, 4)
    planes_path = tmp_path / "planes.bin"
    planes_path.write_bytes(planes)
    payload_end = sum(t["stored_nbytes"] for t in encoded)
    encoded.append({"name": "shuffled", "logical_dtype": "I32", "shape": [257], "payload_offset": payload_end,
                    "tensor_flags": 2, "shuffle_elem_size": 4, "checksum_type": 1,
                    "checksum": crc_field(planes),
                    "src_filename": str(planes_path), "src_offset": 0})
    sources["shuffled"] = shuffled_logical
    path = tmp_path / "model.orva"
    cpp.write_file(str(path), encoded, {"general.alignment": 32}, 32)
    return path, sources, encoded


def load_all(path, destination):
    """Decodes every tensor of the container to destination(nbytes) -> address."""
    fd = os.open(path, os.O_RDONLY)
    try:
        parsed = cpp.parse_metadata_fd(fd, path.name, os.fstat(fd).st_size)
        out = {}
        for (name, _id, _dtype, _shape, offset, logical, stored, flags, codec, shuffle, ctype, field,
             _storage, _chunks) in parsed["tensor_records"]:
            address = destination(logical)
            cpp.decode_payload_fd(fd, path.name, name, parsed["header_length"] + offset, stored, logical, flags,
                                  codec, shuffle, ctype, field, address, False)
            out[name] = (address, logical, flags)
        return parsed, out
    finally:
        os.close(fd)


def test_round_trip_into_host_memory(tmp_path):
    path, sources, encoded = build_container(tmp_path)
    keep = []

    def host(nbytes):
        buffer = ctypes.create_string_buffer(max(nbytes, 1))
        keep.append(buffer)
        return ctypes.addressof(buffer)

    parsed, loaded = load_all(path, host)
    assert [r[0] for r in parsed["tensor_records"]] == list(sources)
    for name, (address, logical, flags) in loaded.items():
        assert ctypes.string_at(address, logical) == sources[name], name
    assert loaded["compressible"][2] == 1 and loaded["noise"][2] == 0 and loaded["shuffled"][2] == 2
    assert encoded[0]["stored_nbytes"] < len(sources["compressible"]) // 10


@pytest.mark.usefixtures("no_vendor_libraries")
def test_round_trip_into_device_memory(tmp_path):
    path, sources, _ = build_container(tmp_path)
    proc = run_with_doubles(textwrap.dedent(f"""
        import os
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        assert cpp.is_cuda_found()
        fd = os.open({str(path)!r}, os.O_RDONLY)
        parsed = cpp.parse_metadata_fd(fd, "model.orva", os.fstat(fd).st_size)
        cudart = double_library("libcudart.so")
        for (name, _i, _d, _s, offset, logical, stored, flags, codec, shuffle, ctype, field, _f, _c) in \\
                parsed["tensor_records"]:
            dst = cpp.gpu_malloc(max(logical, 1))
            cpp.decode_payload_fd(fd, "model.orva", name, parsed["header_length"] + offset, stored, logical,
                                  flags, codec, shuffle, ctype, field, dst, True)
            print(name, cpp.read_buffer(dst, logical).hex())
            cpp.gpu_free(dst)
        print("copies", cudart.calls("cudaMemcpy"))
    """), "cudart")
    lines = proc.stdout.splitlines()
    got = dict(line.split(" ", 1) for line in lines[:-1])
    assert {name: bytes.fromhex(value.strip()) for name, value in got.items()} == sources
    assert lines[-1] == "copies 3"  # an empty tensor copies nothing
