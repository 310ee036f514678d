import sys

import pytest

from conftest import run_python
from orvatensors import cpp

FUNCTIONS = [
    "is_cuda_found", "is_hip_found", "is_cufile_found", "cufile_version", "set_debug_log",
    "get_alignment_size", "is_gds_supported", "init_gds", "close_gds", "get_device_pci_bus",
    "set_numa_node", "read_buffer", "parse_metadata_fd", "parse_metadata_buffer", "parse_kv_fd",
    "encode_file_tensors", "write_file", "write_kv_file", "append_footer_overlay_file",
    "payload_crc32_fd", "payload_sha256_fd", "verify_x509_signature", "decode_payload_fd",
    "decode_kv_entry_fd", "decode_chunks_fd", "cpu_malloc", "cpu_free", "gpu_malloc", "gpu_free",
    "load_library_functions", "memcpy_h2d_async", "get_cpp_metrics", "set_gil_release",
    "get_gil_release",
]
CLASSES = ["gds_device_buffer", "nogds_file_reader", "gds_file_handle", "gds_file_reader", "cpp_metrics"]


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


@pytest.mark.parametrize("call", [
    lambda: cpp.payload_crc32_fd(0, "x", -1, 0),
    lambda: cpp.payload_crc32_fd(0, "x", 1.5, 2),
    lambda: cpp.payload_crc32_fd(2**31, "x", 0, 0),
    lambda: cpp.payload_sha256_fd(0, "x", 0, 2**64),
    lambda: cpp.set_gil_release("yes", 1),
])
def test_arguments_that_do_not_convert_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_second_creation_returns_the_finished_module_without_registering_again():
    run_python("""
        import sys
        from orvatensors import cpp
        first = cpp
        cpp.set_gil_release(False)
        del sys.modules["orvatensors.cpp"]
        import orvatensors
        del orvatensors.cpp
        from orvatensors import cpp
        # The environment is read by the registration only; it did not run again.
        assert cpp.get_gil_release() is False
        assert cpp is first
    """, env={"ORVATENSORS_ENABLE_GIL_RELEASE": "1"})


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(Exception):
            interp.exec("from orvatensors import cpp")
    finally:
        interp.close()
