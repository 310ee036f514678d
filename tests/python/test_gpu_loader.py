"""The runtime loader: every scenario in a fresh interpreter that sees only the
named doubles (the loader's state is process-wide and never reset)."""
import shutil

import pytest

from conftest import needs_the_package
from gpu_doubles import double_path, run_with_doubles

pytestmark = pytest.mark.usefixtures("no_vendor_libraries")


QUERIES = "print(cpp.is_cuda_found(), cpp.is_hip_found(), cpp.is_cufile_found(), cpp.cufile_version())"

NUMA = "[DEBUG] loaded: libnuma.so.1"
NO_CUDA = "[DEBUG] libcudart.so is not installed. fallback"
NO_HIP = "[DEBUG] libamdhip64.so is not installed. fallback"
CUDA = ["[DEBUG] libcudart.so: device count=1", "[DEBUG] loaded: libcudart.so (hip=0)"]
HIP = ["[DEBUG] libamdhip64.so: device count=1", "[DEBUG] loaded: libamdhip64.so (hip=1)"]
WARN = "[WARN] libcufile.so.0 is loaded but its version is unknown"

# (id, variants, call, extra environment, init-log lines, queries after loading)
SCENARIOS = [
    ("nothing", [], "cpp.load_library_functions()", {}, [NUMA, NO_CUDA, NO_HIP], "False False False 0"),
    ("nothing-keyword", [], "cpp.load_library_functions(cudart_lib_name='')", {}, [NUMA, NO_CUDA, NO_HIP],
     "False False False 0"),
    ("cuda-cufile", ["cudart", "cufile"], "cpp.load_library_functions()", {},
     [NUMA, *CUDA, "[DEBUG] loaded: libcufile.so.0 (ver: 1.14.0)"], "True False True 1140"),
    ("cuda-without-cufile", ["cudart"], "cpp.load_library_functions()", {},
     [NUMA, *CUDA, "[DEBUG] libcufile.so.0 is not installed. fallback"], "True False False 0"),
    ("cufile-without-version", ["cudart", "cufile-no-version"], "cpp.load_library_functions()", {},
     [NUMA, *CUDA, WARN + "[DEBUG] loaded: libcufile.so.0 (ver: 0.0.0)"], "True False True 0"),
    ("cufile-version-fails", ["cudart", "cufile"], "cpp.load_library_functions()",
     {"ORVATENSORS_DOUBLE_FAIL": "cuFileGetVersion=5001"},
     [NUMA, *CUDA, WARN + "[DEBUG] loaded: libcufile.so.0 (ver: 0.0.0)"], "True False True 0"),
    ("cufile-version-digits", ["cudart", "cufile"], "cpp.load_library_functions()",
     {"ORVATENSORS_DOUBLE_CUFILE_VERSION": "12345"},
     [NUMA, *CUDA, "[DEBUG] loaded: libcufile.so.0 (ver: 12.34.5)"], "True False True 12345"),
    # The version was read before the driver was refused, and stays.
    ("cufile-incomplete", ["cudart", "cufile-incomplete"], "cpp.load_library_functions()", {},
     [NUMA, *CUDA, "[DEBUG] libcufile.so.0 does not contain required GDS functions. fallback"],
     "True False False 1140"),
    ("cuda-optional-symbols-missing", ["cudart-minimal", "cufile"], "cpp.load_library_functions()", {},
     [NUMA, *CUDA, "[DEBUG] loaded: libcufile.so.0 (ver: 1.14.0)"], "True False True 1140"),
    ("cuda-zero-devices-then-hip", ["cudart-no-devices", "hip", "hipfile"], "cpp.load_library_functions()", {},
     [NUMA, "[DEBUG] libcudart.so: device count=0", *HIP, "[DEBUG] loaded: libhipfile.so"], "False True True 0"),
    ("cuda-device-count-fails", ["cudart"], "cpp.load_library_functions()",
     {"ORVATENSORS_DOUBLE_FAIL": "cudaGetDeviceCount=3"},
     [NUMA, "[DEBUG] libcudart.so: device count=0", NO_HIP], "False False False 0"),
    ("cuda-missing-required-symbol", ["cudart-incomplete", "cufile"], "cpp.load_library_functions()", {},
     [NUMA, "[DEBUG] libcudart.so: device count=1", "[DEBUG] libcudart.so missing required GPU functions. fallback",
      NO_HIP], "False False False 0"),
    ("hip-without-hipfile", ["hip", "cufile"], "cpp.load_library_functions()", {},
     [NUMA, NO_CUDA, *HIP, "[DEBUG] libhipfile.so is not installed. fallback"], "False True False 0"),
    ("hip-zero-devices", ["hip-no-devices"], "cpp.load_library_functions()", {},
     [NUMA, NO_CUDA, "[DEBUG] libamdhip64.so: device count=0"], "False False False 0"),
    ("hip-by-name", ["cudart", "hip", "hipfile"], "cpp.load_library_functions(cudart_lib_name='libamdhip64.so')", {},
     [NUMA, *HIP, "[DEBUG] loaded: libhipfile.so"], "False True True 0"),
    ("hip-by-path", ["hipfile"], "cpp.load_library_functions('{hip}')", {},
     [NUMA, "[DEBUG] {hip}: device count=1", "[DEBUG] loaded: {hip} (hip=1)", "[DEBUG] loaded: libhipfile.so"],
     "False True True 0"),
    # A CUDA runtime in a directory whose name says "hip" is taken for HIP and refused.
    ("cuda-in-hip-directory", ["cufile"], "cpp.load_library_functions('{tmp}/hipdir/libcudart.so')", {},
     [NUMA, "[DEBUG] No hipGetDeviceCount in {tmp}/hipdir/libcudart.so, fallback!"], "False False False 0"),
    ("cuda-versioned-name", ["cufile"], "cpp.load_library_functions('libcudart.so.12')", {"LD_LIBRARY_PATH": "{tmp}/cuda12:{cufile}"},
     [NUMA, "[DEBUG] libcudart.so.12: device count=1", "[DEBUG] loaded: libcudart.so.12 (hip=0)",
      "[DEBUG] loaded: libcufile.so.0 (ver: 1.14.0)"], "True False True 1140"),
    ("unknown-name", ["cudart"], "cpp.load_library_functions('libnothing.so')", {},
     [NUMA, "[DEBUG] libnothing.so is not installed. fallback"], "False False False 0"),
    ("numa-without-function", ["numa-incomplete"], "cpp.load_library_functions()", {},
     ["[DEBUG] libnuma.so.1 is not installed. fallback", NO_CUDA, NO_HIP], "False False False 0"),
]


@pytest.fixture
def runtime_dirs(tmp_path):
    """Copies of the CUDA double under names the build does not make."""
    (tmp_path / "hipdir").mkdir()
    shutil.copy(double_path("cudart"), tmp_path / "hipdir" / "libcudart.so")
    (tmp_path / "cuda12").mkdir()
    shutil.copy(double_path("cudart"), tmp_path / "cuda12" / "libcudart.so.12")
    return {"tmp": str(tmp_path), "hip": str(double_path("hip")), "cufile": str(double_path("cufile").parent)}


@pytest.mark.parametrize("variants, call, env, lines, queries",
                         [s[1:] for s in SCENARIOS], ids=[s[0] for s in SCENARIOS])
def test_loader_scenarios(runtime_dirs, variants, call, env, lines, queries):
    env = {k: v.format(**runtime_dirs) for k, v in env.items()}
    proc = run_with_doubles(f"""
        from orvatensors import cpp
        {QUERIES}
        assert {call.format(**runtime_dirs)} is None
        {QUERIES}
    """, *variants, init_log=True, env=env)
    assert proc.stdout.splitlines() == ["False False False 0", queries]
    assert proc.stderr == "".join(line.format(**runtime_dirs) + "\n" for line in lines)


def test_no_gpu_library_logs_exactly_the_two_fallback_lines():
    # Nothing of the dynamic loader's own reason (its paths and wording) is logged.
    proc = run_with_doubles("from orvatensors import cpp; cpp.load_library_functions()", init_log=True)
    assert [line for line in proc.stderr.splitlines(keepends=True) if line != NUMA + "\n"] == [
        "[DEBUG] libcudart.so is not installed. fallback\n", "[DEBUG] libamdhip64.so is not installed. fallback\n"]


def test_init_log_off_prints_only_the_warning():
    quiet = run_with_doubles("from orvatensors import cpp; cpp.load_library_functions()")
    assert quiet.stdout == quiet.stderr == ""
    warned = run_with_doubles("from orvatensors import cpp; cpp.load_library_functions()", "cudart", "cufile-no-version")
    assert warned.stderr == WARN
    # Any value turns the log on, the empty text included; the debug-log switch plays no part.
    empty = run_with_doubles("from orvatensors import cpp; cpp.set_debug_log(True); cpp.load_library_functions()",
                             env={"ORVATENSORS_ENABLE_INIT_LOG": ""})
    assert empty.stderr == "".join(line + "\n" for line in [NUMA, NO_CUDA, NO_HIP])
    assert empty.stdout == ""


def test_load_library_functions_signature():
    from orvatensors import cpp
    assert "cudart_lib_name: str = ''" in cpp.load_library_functions.__doc__


def test_rejected_runtime_leaves_an_accepted_one_working():
    # The second call refuses a runtime that lacks cudaMalloc; the first
    # runtime's table stays whole.
    proc = run_with_doubles(f"""
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        cpp.load_library_functions("{double_path("cudart-incomplete")}")
        {QUERIES}
        address = cpp.gpu_malloc(64)
        assert address != 0 and cpp.memcpy_h2d_async(address, address, 0) == 0
        cpp.gpu_free(address)
        cudart = double_library("libcudart.so")
        print(cudart.calls("cudaMalloc"), cudart.calls("cudaFree"), cudart.live("device"))
    """, "cudart", "cufile", init_log=True)
    assert proc.stdout.splitlines() == ["True False True 1140", "1 1 0"]
    assert "libcudart.so missing required GPU functions. fallback" in proc.stderr


@pytest.mark.parametrize("variants, runtime, driver", [
    ([], "none (host fallback)", "none (host fallback)"),
    (["cudart", "cufile"], "CUDA", "cuFile 1.14.0"),
    (["cudart", "cufile-no-version"], "CUDA", "cuFile version unknown"),
    (["hip", "hipfile"], "HIP", "hipFile"),
], ids=["nothing", "cuda", "cuda-unknown-version", "hip"])
@needs_the_package
def test_inspect_reports_the_runtime_first(write_bytes, variants, runtime, driver):
    path = write_bytes(b"payload")
    proc = run_with_doubles(f"""
        import sys
        from orvatensors.cli.commands import main
        sys.exit(main(["inspect", {str(path)!r}, "--header-length", "0", "--verbose"]))
    """, *variants)
    assert proc.stdout.splitlines()[:2] == [f"gpu runtime: {runtime}", f"storage driver: {driver}"]
