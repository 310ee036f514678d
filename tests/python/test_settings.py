import ctypes

import pytest

from conftest import run_python
from orvatensors import cpp

TRUE_VALUES = ["1", "true", "TRUE", "True", "yes", "YeS", "on", "ON"]
FALSE_VALUES = ["0", "false", "enable", " 1", "1 ", "", "no", "tru"]


def test_gil_release_from_environment():
    # One subprocess per value: the switch is read once, at import.
    for value in TRUE_VALUES + FALSE_VALUES:
        proc = run_python("from orvatensors import cpp; print(cpp.get_gil_release())",
                          env={"ORVATENSORS_ENABLE_GIL_RELEASE": value})
        assert proc.stdout.strip() == str(value in TRUE_VALUES), value
        assert "[DEBUG]" not in proc.stdout


def test_gil_release_unset_then_set():
    proc = run_python("""
        from orvatensors import cpp
        print(cpp.get_gil_release())
        cpp.set_gil_release(True)
        print(cpp.get_gil_release())
        cpp.set_gil_release(False)
        print(cpp.get_gil_release())
    """)
    assert proc.stdout.split() == ["False", "True", "False"]


def test_metrics_are_copies():
    fresh = cpp.cpp_metrics()
    assert fresh.bounce_buffer_bytes == 0
    first, second = cpp.get_cpp_metrics(), cpp.get_cpp_metrics()
    assert first is not second
    before = first.bounce_buffer_bytes
    first.bounce_buffer_bytes = 12345
    assert second.bounce_buffer_bytes == before
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == before
    fresh.bounce_buffer_bytes = 2**64 - 1
    assert fresh.bounce_buffer_bytes == 2**64 - 1


@pytest.mark.parametrize("value, on", [(True, True), (1, True), (None, False), (0, False), (False, False)])
def test_set_debug_log_accepts_bool_like_values(value, on, capfd):
    region = ctypes.create_string_buffer(64)
    buffer = cpp.gds_device_buffer(ctypes.addressof(region), 64, False)
    cpp.set_debug_log(value)
    try:
        buffer.cufile_register(0, 16)  # prints a debug line while the switch is on
    finally:
        cpp.set_debug_log(False)
    ctypes.CDLL(None).fflush(None)
    captured = capfd.readouterr()
    assert ("[DEBUG] gds_device_buffer.cufile_register:" in captured.out + captured.err) == on
