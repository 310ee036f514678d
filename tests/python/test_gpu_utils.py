"""Memory and device utilities, over the host fallbacks and over the doubles."""
import ctypes
import os
import re

import pytest

from conftest import SANITIZED, run_python
from gpu_doubles import run_with_doubles
from orvatensors import cpp

pytestmark = pytest.mark.usefixtures("no_vendor_libraries")


def test_cpu_malloc_blocks_are_aligned_and_readable():
    assert cpp.get_alignment_size() == 4096
    for size in (1, 4095, 4096, 1 << 20):
        address = cpp.cpu_malloc(size)
        assert address != 0 and address % 4096 == 0
        pattern = bytes(range(256)) * (size // 256) + bytes(size % 256)
        ctypes.memmove(address, pattern, size)
        assert cpp.read_buffer(address, size) == pattern
        assert cpp.read_buffer(address + 1, 0) == b""
        cpp.cpu_free(address)
    empty = cpp.cpu_malloc(0)
    assert empty % 4096 == 0
    cpp.cpu_free(empty)
    cpp.cpu_free(0)


def test_cpu_malloc_that_cannot_be_had_returns_zero():
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"} if SANITIZED else {}
    proc = run_python("from orvatensors import cpp; print(cpp.cpu_malloc(2**63))", env=env)
    assert proc.stdout.strip() == "0"


def test_read_buffer_refusals():
    assert cpp.read_buffer(0, 0) == b""
    with pytest.raises(RuntimeError, match="read_buffer: address 0 holds no memory"):
        cpp.read_buffer(0, 16)
    # Lengths the interpreter cannot hold.
    for length in (2**63 - 1, 2**64 - 1):
        with pytest.raises(RuntimeError, match="^Could not allocate bytes object!$"):
            cpp.read_buffer(4096, length)


# Without a runtime (loader not run, or every runtime refused) nothing may
# crash: each utility gives its failure value, and the driver calls succeed.
WITHOUT_RUNTIME = """
    from orvatensors import cpp
    {load}
    print(cpp.gpu_malloc(4096), cpp.memcpy_h2d_async(4096, 8192, 16), repr(cpp.get_device_pci_bus(0)),
          cpp.init_gds(), cpp.close_gds(), cpp.set_numa_node(-1), cpp.is_gds_supported(0))
    cpp.gpu_free(4096)
"""


@pytest.mark.parametrize("load", ["", "cpp.load_library_functions()"], ids=["before-loading", "after-fallback"])
def test_utilities_without_a_runtime(load):
    proc = run_with_doubles(WITHOUT_RUNTIME.format(load=load))
    assert proc.stdout.split() == ["0", "-1", "''", "0", "0", "0", "-1"]
    assert proc.stderr == "is_gds_supported: no GPU runtime is loaded, deviceId=0\n"


def test_device_memory_and_copies_through_the_runtime(tmp_path):
    log = tmp_path / "calls.log"
    proc = run_with_doubles("""
        import ctypes
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        cudart = double_library("libcudart.so")
        device = cpp.gpu_malloc(1 << 16)
        host = cpp.cpu_malloc(1 << 16)
        ctypes.memmove(host, b"orva" * (1 << 14), 1 << 16)
        assert cpp.memcpy_h2d_async(device, host, 1 << 16) == 0
        # The double's device memory is host memory: the bytes can be looked at.
        assert cpp.read_buffer(device, 1 << 16) == b"orva" * (1 << 14)
        cudart.fail("cudaMemcpyAsync", 700)
        print(cpp.memcpy_h2d_async(device, host, 4))
        print(cudart.live("device"), cudart.calls("cudaMalloc"))
        cpp.gpu_free(device)
        cpp.cpu_free(host)
        print(cudart.live("device"), cudart.calls("cudaFree"))
        cudart.fail("cudaMalloc", 2)
        print(cpp.gpu_malloc(16))
    """, "cudart", env={"ORVATENSORS_DOUBLE_LOG": str(log)})
    assert proc.stdout.split() == ["700", "1", "1", "0", "1", "0"]
    copies = [line for line in log.read_text().splitlines() if line.startswith("cudaMemcpyAsync")]
    assert re.fullmatch(r"cudaMemcpyAsync dst=0x\w+ src=0x\w+ count=65536 kind=1 stream=\(nil\) -> 0", copies[0])


def test_async_copy_absent_from_the_runtime():
    proc = run_with_doubles("""
        from orvatensors import cpp
        cpp.load_library_functions()
        address = cpp.gpu_malloc(16)
        print(cpp.is_cuda_found(), cpp.memcpy_h2d_async(address, address, 16))
        cpp.gpu_free(address)
    """, "cudart-minimal")
    assert proc.stdout.split() == ["True", "-1"]


def test_device_pci_bus():
    proc = run_with_doubles("""
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        print(repr(cpp.get_device_pci_bus(0)), repr(cpp.get_device_pci_bus(3)))
    """, "cudart")
    assert proc.stdout.split() == ["'0000:01:00.0'", "''"]
    assert proc.stderr == "get_device_pci_bus: cudaDeviceGetPCIBusId failed, deviceId=3, err=101\n"


def test_init_and_close_gds_through_the_driver():
    proc = run_with_doubles("""
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        cufile = double_library("libcufile.so.0")
        print(cpp.init_gds(), cpp.close_gds(), cufile.calls("cuFileDriverOpen"), cufile.calls("cuFileDriverClose"))
        cpp.set_debug_log(True)
        print(cpp.init_gds(), cpp.close_gds())
        cpp.set_debug_log(False)
        cufile.fail("cuFileDriverOpen", 5011)
        cufile.fail("cuFileDriverClose", 5012)
        print(cpp.init_gds(), cpp.close_gds())
    """, "cudart", "cufile")
    # The module's lines and the interpreter's reach the pipe through separate buffers.
    debug = [line for line in proc.stdout.splitlines() if line.startswith("[DEBUG]")]
    assert [line for line in proc.stdout.splitlines() if line not in debug] == ["0 0 1 1", "0 0", "-1 -1"]
    assert len(debug) == 2
    assert re.fullmatch(r"\[DEBUG\] init_gds: cuFileDriverOpen=\d+ us", debug[0])
    assert re.fullmatch(r"\[DEBUG\] close_gds: cuFileDriverClose, elapsed=\d+ us", debug[1])
    assert proc.stderr == ("init_gds: cuFileDriverOpen returned an error = 5011\n"
                           "close_gds: cuFileDriverClose returned an error = 5012\n")


def test_storage_fallback_never_calls_an_incomplete_driver():
    proc = run_with_doubles("""
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        print(cpp.is_cufile_found(), cpp.init_gds(), cpp.close_gds(),
              double_library("libcufile.so.0").calls("cuFileDriverOpen"))
    """, "cudart", "cufile-incomplete")
    assert proc.stdout.split() == ["False", "0", "0", "0"]


# (driver version, GPUDirect attribute, failing symbol, expected, attribute queries)
CUDA_GDS_CASES = [
    (11030, 0, None, 1, 0),     # 11.3 and older: no question asked of the device
    (11031, 0, None, 0, 1),
    (11031, 1, None, 1, 1),
    (12040, 1, "cudaDeviceGetAttribute", -1, 1),
    (12040, 1, "cudaDriverGetVersion", -1, 0),
]


@pytest.mark.parametrize("variants", [["cudart", "cufile"], ["cudart"]], ids=["with-cufile", "without-cufile"])
def test_is_gds_supported_on_cuda(variants):
    proc = run_with_doubles(f"""
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        cudart = double_library("libcudart.so")
        for version, gpudirect, failing, expected, queries in {CUDA_GDS_CASES!r}:
            cudart.set("driver_version", version)
            cudart.set("gpudirect", gpudirect)
            cudart.reset()
            if failing:
                cudart.fail(failing, 35)
            assert cpp.is_gds_supported(0) == expected, version
            assert cudart.calls("cudaDeviceGetAttribute") == queries, version
            if failing:
                cudart.fail(failing, 0)
        print(cpp.is_gds_supported(7))
    """, *variants)
    assert proc.stdout.split() == ["-1"]
    assert proc.stderr.splitlines() == [
        "is_gds_supported: cudaDeviceGetAttribute failed, deviceId=0, err=35",
        "is_gds_supported: cudaDriverGetVersion failed, deviceId=0, err=35",
        "is_gds_supported: cudaDeviceGetAttribute failed, deviceId=7, err=101",
    ]


@pytest.mark.parametrize("variants, expected", [
    (["hip", "hipfile"], ["1", "0", "-1"]),
    (["hip"], ["0", "0", "-1"]),       # without hipFile, never supported
], ids=["with-hipfile", "without-hipfile"])
def test_is_gds_supported_on_hip(variants, expected):
    proc = run_with_doubles("""
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        hip = double_library("libamdhip64.so")
        results = []
        for version in (70200000, 70199999):
            hip.set("driver_version", version)
            results.append(cpp.is_gds_supported(0))
        hip.fail("hipDriverGetVersion", 100)
        results.append(cpp.is_gds_supported(2))
        print(*results, hip.calls("hipDeviceGetAttribute"))
    """, *variants)
    assert proc.stdout.split() == expected + ["0"]
    assert proc.stderr == "is_gds_supported: hipDriverGetVersion failed, deviceId=2, err=100\n"


def test_set_numa_node():
    assert cpp.set_numa_node(-1) == 0
    # The real libnuma refuses a node that cannot exist; the fallback accepts anything.
    real = run_with_doubles("""
        from orvatensors import cpp
        print(cpp.set_numa_node(4096))
        cpp.load_library_functions()
        print(cpp.set_numa_node(-3), cpp.set_numa_node(4096))
    """)
    assert real.stdout.split() == ["0", "0", "-1"]
    assert real.stderr.splitlines()[-1] == "set_numa_node: numa_run_on_node(numa_node=4096) failed"
    fallback = run_with_doubles("""
        from orvatensors import cpp
        cpp.load_library_functions()
        print(cpp.set_numa_node(4096))
    """, "numa-incomplete")
    assert fallback.stdout.split() == ["0"]
    assert fallback.stderr == ""
