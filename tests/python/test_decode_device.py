"""Decoding into device memory through the GPU runtime doubles (each case in
a fresh interpreter: the loader's tables are process-wide)."""
import textwrap

import pytest

from gpu_doubles import run_with_doubles

pytestmark = pytest.mark.usefixtures("no_vendor_libraries")

PRELUDE = textwrap.dedent("""
    import os, tempfile, zlib
    import zstandard
    from orvatensors import cpp
    from gpu_doubles import double_library
    logical = bytes(range(256)) * 64
    frame = zstandard.ZstdCompressor().compress(logical)
    path = os.path.join(tempfile.mkdtemp(), "t.bin")
    with open(path, "wb") as f:
        f.write(frame)
    fd = os.open(path, os.O_RDONLY)
    field = zlib.crc32(frame).to_bytes(4, "little") + bytes(28)
    def decode(dst):
        cpp.decode_payload_fd(fd, "t.bin", "w", 0, len(frame), len(logical), 1, 1, 0, 1, field, dst, True)
""")


def script(body):
    return PRELUDE + textwrap.dedent(body)


def test_device_destination_gets_one_copy_and_one_synchronisation():
    proc = run_with_doubles(script("""
        cpp.load_library_functions()
        cudart = double_library("libcudart.so")
        dst = cpp.gpu_malloc(len(logical))
        assert dst
        cudart.reset()
        decode(dst)
        assert cpp.read_buffer(dst, len(logical)) == logical
        print(cudart.calls("cudaMemcpy"), cudart.calls("cudaDeviceSynchronize"))
        cpp.gpu_free(dst)
    """), "cudart")
    assert proc.stdout.split() == ["1", "1"]


@pytest.mark.parametrize("symbol, message", [
    ("cudaMemcpy", "ORVA decode cudaMemcpy HostToDevice failed"),
    ("cudaDeviceSynchronize", "ORVA decode cudaDeviceSynchronize failed"),
])
def test_device_failures(symbol, message):
    proc = run_with_doubles(script(f"""
        cpp.load_library_functions()
        double_library("libcudart.so").fail({symbol!r}, 700)
        dst = cpp.gpu_malloc(len(logical))
        try:
            decode(dst)
        except RuntimeError as e:
            print(e)
        cpp.gpu_free(dst)
    """), "cudart")
    assert proc.stdout.strip() == message


def test_hip_runtime_decodes_too():
    proc = run_with_doubles(script("""
        cpp.load_library_functions()
        assert cpp.is_hip_found()
        dst = cpp.gpu_malloc(len(logical))
        decode(dst)
        print(cpp.read_buffer(dst, len(logical)) == logical)
        cpp.gpu_free(dst)
    """), "hip")
    assert proc.stdout.strip() == "True"


def test_gpu_destination_before_loading_and_after_fallback():
    proc = run_with_doubles(script("""
        import ctypes
        host = ctypes.create_string_buffer(len(logical))
        try:
            decode(ctypes.addressof(host))
        except RuntimeError as e:
            print(e)
        cpp.load_library_functions()  # no runtime here: host fallbacks
        decode(ctypes.addressof(host))
        print(host.raw == logical)
    """))
    assert proc.stdout.splitlines() == ["ORVA decode destination is GPU but GPU runtime is not loaded", "True"]
