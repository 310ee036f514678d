import ctypes
import os
import struct
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("ORVATENSORS_BUILD_DIR", ROOT / "build" / "release"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = ROOT / BUILD_DIR
SANITIZED = os.environ.get("ORVATENSORS_SANITIZED") == "1"

# File contents that the reader tests read back.
DATA = os.urandom(300_000)

# The package's tests need NumPy, ml_dtypes and torch in the test process,
# which the sanitizers' preloaded runtimes do not host; the native code they
# reach is exercised by the module's own suites there.
collect_ignore_glob = ["test_package_*.py", "test_cli.py", "test_kv_main.py"] if SANITIZED else []
# The command line imports the package, NumPy included.
needs_the_package = pytest.mark.skipif(SANITIZED, reason="the sanitized runs leave NumPy and the package out")


def run_python(code, env=None, check=True, timeout=120):
    """Runs code in a fresh interpreter (process-wide state starts anew)."""
    full_env = dict(os.environ)
    for name in ("ORVATENSORS_ENABLE_GIL_RELEASE", "ORVATENSORS_ENABLE_INIT_LOG"):
        full_env.pop(name, None)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def write_bytes(tmp_path):
    def make(data, name="data.bin"):
        path = tmp_path / name
        path.write_bytes(data)
        return path
    return make


@pytest.fixture
def open_fd():
    fds = []

    def opener(path, flags=os.O_RDONLY):
        fd = os.open(path, flags)
        fds.append(fd)
        return fd
    yield opener
    for fd in fds:
        os.close(fd)


def longest_stall(work):
    """Runs work() on a second thread and returns (its duration, the longest
    pause of this thread meanwhile). A call that holds the interpreter lock
    stalls this thread for about its whole duration; one that releases it
    does not."""
    import threading
    import time

    result = {}

    def runner():
        t0 = time.perf_counter()
        try:
            work()
        finally:
            result["duration"] = time.perf_counter() - t0

    thread = threading.Thread(target=runner)
    longest = 0.0
    last = time.perf_counter()
    thread.start()
    while thread.is_alive():
        now = time.perf_counter()
        longest = max(longest, now - last)
        last = now
    thread.join()
    return result["duration"], longest


class HostMemory:
    """Host memory that a call writes into, filled with a marker so that
    untouched bytes show."""

    def __init__(self, size, fill=0xEE):
        self.memory = ctypes.create_string_buffer(bytes([fill]) * max(size, 1), max(size, 1))
        self.size = size
        self.address = ctypes.addressof(self.memory)

    def bytes(self):
        return self.memory.raw[: self.size]


def crc_field(data, big_endian=False):
    """The 32-byte checksum field of a CRC-32 (big-endian: the wrong byte order)."""
    return struct.pack(">I" if big_endian else "<I", zlib.crc32(data)) + bytes(28)


def byte_shuffle(data, e):
    """The byte planes of elements of e bytes: every element's first byte, then every second byte..."""
    m = len(data) // e
    return bytes(data[j * e + i] for i in range(e) for j in range(m))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.fixture
def data_path(write_bytes):
    return str(write_bytes(DATA))


@pytest.fixture(scope="session")
def no_vendor_libraries():
    """Skips where vendor libraries installed on the machine would shadow the doubles."""
    from gpu_doubles import skip_if_vendor_libraries_installed
    skip_if_vendor_libraries_installed()


# Runs `call` (a statement) in a fresh interpreter and prints the message it
# raised (or "ok") and the resident memory it added at its peak, in MiB.
PEAK_MEMORY = """
import os, threading, time
from orvatensors import cpp
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
{setup}
baseline = peak = rss()
done = threading.Event()
def sample():
    global peak
    while not done.is_set():
        peak = max(peak, rss())
        time.sleep(0.0005)
sampler = threading.Thread(target=sample)
sampler.start()
try:
    {call}
    print("ok")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
done.set()
sampler.join()
print((peak - baseline) >> 20)
"""


def peak_memory(setup, call):
    """(the message raised or "ok", MiB of resident memory added at the peak)."""
    proc = run_python(PEAK_MEMORY.format(setup=textwrap.dedent(setup), call=call))
    message, grown_mib = proc.stdout.splitlines()[:2]
    return message, int(grown_mib)
