"""The project's stand-ins for the GPU runtimes, storage drivers and NUMA
library, and how to run code against them.

The build puts each variant in its own directory, <build>/doubles/<variant>/,
under the vendor's file name (see VARIANTS). The loader's state lives for the
whole process, so every scenario runs in a fresh interpreter whose
LD_LIBRARY_PATH holds exactly the variants it names:

    proc = run_with_doubles('''
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        cudart = double_library("libcudart.so")
        ...
        print(cudart.calls("cudaMemcpy"))
    ''', "cudart", "cufile", init_log=True)

Inside such a subprocess, double_library(name) opens the very library the
loader found (same search path) and reads its counters and sets its knobs.
"""
import ctypes
import os
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[2]
_BUILD = Path(os.environ.get("ORVATENSORS_BUILD_DIR", _ROOT / "build" / "release"))
DOUBLES_DIR = (_BUILD if _BUILD.is_absolute() else _ROOT / _BUILD) / "doubles"
VENDOR_NAMES = ["libcudart.so", "libamdhip64.so", "libcufile.so.0", "libhipfile.so"]

# variant -> the file it holds
VARIANTS = {
    "cudart": "libcudart.so",                # CUDA runtime, 1 device
    "cudart-no-devices": "libcudart.so",     # device count 0
    "cudart-incomplete": "libcudart.so",     # no cudaMalloc (a required symbol)
    "cudart-minimal": "libcudart.so",        # no cudaMemcpyAsync, no external-memory symbols
    "cufile": "libcufile.so.0",              # cuFile, version 1140
    "cufile-no-version": "libcufile.so.0",   # no cuFileGetVersion
    "cufile-incomplete": "libcufile.so.0",   # no cuFileDriverSetMaxPinnedMemSize
    "hip": "libamdhip64.so",                 # HIP runtime, 1 device
    "hip-no-devices": "libamdhip64.so",      # device count 0
    "hipfile": "libhipfile.so",              # hipFile
    "numa-incomplete": "libnuma.so.1",       # a libnuma without numa_run_on_node
}


def double_dir(variant):
    """The directory of one variant."""
    if variant not in VARIANTS:
        raise KeyError(f"unknown double variant {variant!r}; known: {', '.join(VARIANTS)}")
    path = DOUBLES_DIR / variant
    if not (path / VARIANTS[variant]).exists():
        raise FileNotFoundError(f"{path / VARIANTS[variant]} is missing: build with ORVATENSORS_TESTS=ON")
    return path


def double_path(variant):
    """The library file of one variant (for load_library_functions by path)."""
    return double_dir(variant) / VARIANTS[variant]


def doubles_env(*variants, init_log=False, env=None):
    """Environment for a subprocess that sees exactly these variants."""
    result = {
        "LD_LIBRARY_PATH": os.pathsep.join(str(double_dir(v)) for v in variants),
        "PYTHONPATH": os.pathsep.join([str(Path(__file__).resolve().parent), os.environ.get("PYTHONPATH", "")]),
    }
    if init_log:
        result["ORVATENSORS_ENABLE_INIT_LOG"] = "1"
    result.update(env or {})
    return result


def run_with_doubles(code, *variants, init_log=False, env=None, check=True, timeout=120):
    """run_python with LD_LIBRARY_PATH holding only the named variants (none:
    no vendor library at all), and this module importable."""
    from conftest import run_python
    return run_python(code, env=doubles_env(*variants, init_log=init_log, env=env), check=check, timeout=timeout)


def system_vendor_libraries():
    """Vendor libraries the dynamic loader finds without any doubles; the
    scenarios assume there are none (a machine without a GPU stack)."""
    proc = run_with_doubles(f"""
        import ctypes
        for name in {VENDOR_NAMES!r}:
            try:
                ctypes.CDLL(name)
                print(name)
            except OSError:
                pass
    """)
    return proc.stdout.split()


def skip_if_vendor_libraries_installed():
    found = system_vendor_libraries()
    if found:
        import pytest
        pytest.skip(f"vendor libraries installed on this machine ({', '.join(found)}) would shadow the doubles")


class double_library:
    """Counters, failures and knobs of one loaded double (by file name or path)."""

    def __init__(self, name):
        self.lib = ctypes.CDLL(str(name))
        self.lib.orva_double_calls.restype = ctypes.c_ulonglong
        self.lib.orva_double_calls.argtypes = [ctypes.c_char_p]
        self.lib.orva_double_reset.argtypes = []
        self.lib.orva_double_fail.argtypes = [ctypes.c_char_p, ctypes.c_longlong, ctypes.c_ulonglong]
        self.lib.orva_double_set.argtypes = [ctypes.c_char_p, ctypes.c_longlong]
        self.lib.orva_double_live.restype = ctypes.c_ulonglong
        self.lib.orva_double_live.argtypes = [ctypes.c_char_p]
        self.lib.orva_double_hold.argtypes = [ctypes.c_char_p, ctypes.c_int]

    def calls(self, symbol):
        """Calls of symbol since load or the last reset()."""
        return self.lib.orva_double_calls(symbol.encode())

    def reset(self):
        self.lib.orva_double_reset()

    def fail(self, symbol, status, from_call=1):
        """symbol returns status from its from_call-th call on; 0 removes the failure."""
        self.lib.orva_double_fail(symbol.encode(), status, from_call)

    def hold(self, symbol):
        """Calls of symbol block, once counted, until release(symbol)."""
        self.lib.orva_double_hold(symbol.encode(), 1)

    def release(self, symbol):
        self.lib.orva_double_hold(symbol.encode(), 0)

    def set(self, knob, value):
        self.lib.orva_double_set(knob.encode(), value)

    def live(self, kind):
        """Live "device" or "host" blocks (runtime), "handles" or "buffers" (driver)."""
        return self.lib.orva_double_live(kind.encode())
