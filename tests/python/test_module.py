import sys

import pytest

from conftest import run_python
from orvatensors import cpp

FUNCTIONS = [
    "is_cuda_found", "is_hip_found", "is_cufile_found", "cufile_version", "set_debug_log",
    "get_alignment_size", "is_gds_supported", "init_gds", "close_gds", "get_device_pci_bus",
    "set_numa_node", "read_buffer", "parse_metadata_fd", "parse_metadata_buffer", "parse_kv_fd",
    "encode_file_tensors", "write_file", "write_kv_file", "append_footer_overlay_file",
    "payload_crc32_fd", "payload_sha256_fd", "verify_x509_signature", "verify_x509_signature_fd",
    "decode_payload_fd", "decode_kv_entry_fd", "decode_chunks_fd", "cpu_malloc", "cpu_free", "gpu_malloc",
    "gpu_free", "load_library_functions", "memcpy_h2d_async", "get_cpp_metrics", "set_gil_release",
    "get_gil_release", "read_storage_fd", "read_checked_payload_fd", "verify_payload_fd", "pages_in_cache_fd",
    "verify_payload_buffer",
]
CLASSES = ["gds_device_buffer", "nogds_file_reader", "gds_file_handle", "gds_file_reader", "cpp_metrics",
           "sha256_stream"]


def test_entries_are_registered_in_table_order():
    names = [n for n in vars(cpp) if not n.startswith("__")]
    expected = [n for n in FUNCTIONS + CLASSES if n in names]
    assert names == expected
    # What this build provides at the least.
    for name in ("set_debug_log", "payload_crc32_fd", "payload_sha256_fd", "verify_x509_signature",
                 "get_cpp_metrics", "set_gil_release", "get_gil_release", "cpp_metrics"):
        assert name in names
    assert all(callable(getattr(cpp, n)) for n in names)


def test_module_has_no_docstring_and_declares_no_free_threading():
    assert cpp.__doc__ is None
    assert cpp.__name__ == "orvatensors.cpp"
    if hasattr(sys, "_is_gil_enabled"):
        assert sys._is_gil_enabled()


MISSING = object()


def decode_args(**changed):
    """Arguments of decode_payload_fd that convert, some replaced (MISSING: left out)."""
    args = dict(fd=0, label="f", name="w", offset=0, stored=0, logical=0, flags=0, codec=0, elem=0, ctype=0,
                field=bytes(32), dst=0, gpu=False)
    args.update(changed)
    return [value for value in args.values() if value is not MISSING]


# Arguments the binding layer cannot convert to an entry's declared types
# (negative or too wide for the integer, a float, text for bytes or bool, a
# missing or unknown argument): refused with TypeError before any work.
@pytest.mark.parametrize("call", [
    pytest.param(lambda: cpp.payload_crc32_fd(0, "x", -1, 0), id="negative-u64"),
    pytest.param(lambda: cpp.payload_crc32_fd(0, "x", 1.5, 2), id="float-for-u64"),
    pytest.param(lambda: cpp.payload_crc32_fd(2**31, "x", 0, 0), id="fd-past-int"),
    pytest.param(lambda: cpp.payload_sha256_fd(0, "x", 0, 2**64), id="u64-overflow"),
    pytest.param(lambda: cpp.set_gil_release("yes", 1), id="extra-argument"),
    pytest.param(lambda: cpp.cpu_malloc(-1), id="cpu_malloc-negative"),
    pytest.param(lambda: cpp.read_buffer(1.0, 1), id="read_buffer-float-address"),
    pytest.param(lambda: cpp.gpu_malloc(2**64), id="gpu_malloc-overflow"),
    pytest.param(lambda: cpp.set_numa_node(2**31), id="set_numa_node-past-int"),
    pytest.param(lambda: cpp.memcpy_h2d_async(0, 0, -1), id="memcpy_h2d_async-negative-length"),
    pytest.param(lambda: cpp.decode_payload_fd(*decode_args(offset=-1)), id="decode-negative-offset"),
    pytest.param(lambda: cpp.decode_payload_fd(*decode_args(flags=2**32)), id="decode-flags-past-u32"),
    pytest.param(lambda: cpp.decode_payload_fd(*decode_args(field="0" * 32)), id="decode-text-checksum"),
    pytest.param(lambda: cpp.decode_payload_fd(*decode_args(gpu=MISSING)), id="decode-missing-argument"),
    pytest.param(lambda: cpp.load_library_functions(name="libcudart.so"), id="unknown-keyword"),
    *[pytest.param(lambda bad=bad: setattr(cpp.cpp_metrics(), "bounce_buffer_bytes", bad), id=f"metrics-{bad!r}")
      for bad in (-1, 2**64, 1.0)],
])
def test_arguments_that_do_not_convert_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_second_creation_returns_the_finished_module_without_registering_again():
    proc = run_python("""
        import sys
        from orvatensors import cpp
        first = cpp
        print(cpp.get_gil_release())
        cpp.set_gil_release(False)
        del sys.modules["orvatensors.cpp"]
        import orvatensors
        del orvatensors.cpp
        from orvatensors import cpp
        print(cpp.get_gil_release(), cpp is first)
    """, env={"ORVATENSORS_ENABLE_GIL_RELEASE": "1"})
    # The environment is read by the registration only; it did not run again.
    assert proc.stdout.split() == ["True", "False", "True"]


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(Exception):
            interp.exec("from orvatensors import cpp")
    finally:
        interp.close()
