"""load_file onto a device, through the GPU runtime and storage driver
doubles (each case in a fresh interpreter: the loader's tables are
process-wide)."""
import numpy as np
import pytest

import orvatensors
from gpu_doubles import doubles_env, run_with_doubles, skip_if_vendor_libraries_installed
from package_support import cli

pytestmark = pytest.mark.usefixtures("no_vendor_libraries")


@pytest.fixture(scope="module")
def no_vendor_libraries():
    skip_if_vendor_libraries_installed()


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "m.orva"
    noise = np.random.default_rng(1).integers(0, 2**32, 300_000, dtype=np.uint32)  # stays uncompressed
    arrays = {"raw": noise, "packed": np.zeros((64, 64), np.float16), "empty": np.zeros(0, np.int8)}
    orvatensors.save_file(arrays, path, compression="zstd", checksum=None)  # "raw" goes by the raw path
    return path


LOAD = """
    import gc
    import numpy as np
    import orvatensors
    from orvatensors import cpp
    from gpu_doubles import double_library
    loaded = orvatensors.load_file({path!r}, device="cuda:0")
    cudart = double_library("libcudart.so")
    for name, array in loaded.items():
        host = np.frombuffer(cpp.read_buffer(array.address, array.nbytes), np.uint8)
        print(name, type(array).__name__, array.shape, array.__cuda_array_interface__["typestr"],
              host.tobytes() == orvatensors.load_file({path!r})[name].tobytes())
    print("malloc", cudart.calls("cudaMalloc"), "live", cudart.live("device"))
    del loaded, array
    gc.collect()
    print("after", cudart.live("device"))
"""


@pytest.mark.parametrize("variants, raw_path_symbol", [
    (["cudart"], "cudaHostAlloc"),            # a pinned bounce buffer and runtime copies
    (["cudart", "cufile"], "cuFileRead"),     # the storage driver reads into device memory
])
def test_tensors_land_in_device_memory(model, variants, raw_path_symbol):
    script = LOAD.format(path=str(model)) + f"""
    lib = double_library({"libcufile.so.0" if raw_path_symbol == "cuFileRead" else "libcudart.so"!r})
    print("raw path", lib.calls({raw_path_symbol!r}) > 0)
    """
    proc = run_with_doubles(script, *variants)
    lines = proc.stdout.splitlines()
    assert lines[:3] == ["raw DeviceArray (300000,) <u4 True", "packed DeviceArray (64, 64) <f2 True",
                         "empty DeviceArray (0,) |i1 True"]
    assert lines[3] == "malloc 2 live 2" and lines[4] == "after 0" and lines[5] == "raw path True"


@pytest.mark.parametrize("code, message", [
    ("orvatensors.load_file(path, device='cuda:1')", "cannot load onto cuda:1: device memory comes from the current"),
    ("orvatensors.load_file(path, device='cuda', framework='torch')", "need a CUDA build of torch"),
])
def test_device_requests_that_cannot_be_met(model, code, message):
    proc = run_with_doubles(f"""
        import orvatensors
        path = {str(model)!r}
        try:
            {code}
        except (ValueError, RuntimeError) as error:
            print(error)
    """, "cudart")
    assert message in proc.stdout


def test_command_line_load_onto_a_device(model):
    proc = cli("load", model, "--device", "cuda:0", env=doubles_env("cudart", "cufile"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("loaded 3 tensors") and "into cuda:0" in proc.stdout
