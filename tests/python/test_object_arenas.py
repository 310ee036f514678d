"""Large parse results are built on arenas carved from huge-page mappings
when the interpreter's own arena allocator is installed, and only then: an
arena allocator that someone else installed keeps serving every arena, and
never gets one back that it did not give out."""
import json
import os
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SANITIZED, run_python
from orva_bytes import ARRAY, STRING, container, tensor

COUNTER = BUILD_DIR / "doubles" / "arena-counter" / "libarena_counter.so"

# Parses the file three times, keeping the results; prints what share of the
# results' objects lie in mappings advised to use huge pages (the fewest of
# the three), whether the arena allocator after the parses is the one before,
# and, with the counting allocator preloaded, its books once the results are
# dropped.
PARSES = """
import bisect, ctypes, gc, json, os, re
from orvatensors import cpp

def allocator():
    current = (ctypes.c_void_p * 3)()
    ctypes.pythonapi.PyObject_GetArenaAllocator(current)
    return tuple(current)

def advised_spans():
    spans, span = [], None
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            if (mapping := re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)):
                span = (int(mapping[1], 16), int(mapping[2], 16))
            elif line.startswith("VmFlags:") and "hg" in line.split()[1:]:
                spans.append(span)
    return sorted(spans)

def advised_share(objects):
    spans = advised_spans()
    def advised(address):
        at = bisect.bisect_right(spans, (address, float("inf"))) - 1
        return at >= 0 and spans[at][0] <= address < spans[at][1]
    return sum(advised(id(o)) for o in objects) / len(objects)

counter = ctypes.CDLL({counter!r}) if {counter!r} else None
if counter:
    for name in ("given", "returned", "foreign"):
        getattr(counter, "arena_counter_" + name).restype = ctypes.c_uint64
gc.collect()
before = allocator()
given = counter.arena_counter_given() if counter else 0
results, shares = [], []
fd = os.open({path!r}, os.O_RDONLY)
for _ in range(3):
    result = cpp.parse_metadata_fd(fd, "t", os.fstat(fd).st_size)
    objects = result["tensor_records"] + result["metadata"].get("tokens", [])
    shares.append(advised_share(objects))
    results.append(result)
os.close(fd)
out = {{"advised": min(shares), "same_allocator": allocator() == before}}
if counter:
    out["given"] = counter.arena_counter_given() - given
    returned = counter.arena_counter_returned()
    del results, result, objects
    gc.collect()
    out["returned"] = counter.arena_counter_returned() - returned
    out["foreign"] = counter.arena_counter_foreign()
    out["installed"] = bool(counter.arena_counter_installed())
print(json.dumps(out))
"""

TOKENS = [f"token-{i}" for i in range(100_000)]
RECORDS = [tensor(f"model.layers.{i // 8}.w{i % 8}.weight", "F16", [1 + i % 5], offset=16 * i) for i in range(30_000)]


@pytest.fixture(params=["records", "array", "array within records"])
def large_header(request, tmp_path):
    tensors = RECORDS if "records" in request.param else []
    metadata = [("tokens", ARRAY, (STRING, TOKENS))] if "array" in request.param else []
    path = tmp_path / "large.orva"
    path.write_bytes(container(tensors=tensors, metadata=metadata, payload=bytes(16 * len(tensors))).data)
    return path


def parse_in_fresh_interpreter(path: Path, counter: Path | None) -> dict:
    # The sanitized runs use the system allocator, which has no arenas.
    env = {"PYTHONMALLOC": "pymalloc"}
    if counter is not None:
        env["LD_PRELOAD"] = f"{os.environ.get('LD_PRELOAD', '')} {counter}".strip()
    if SANITIZED:  # the sanitizer does not see into arenas
        env["ASAN_OPTIONS"] = f"{os.environ.get('ASAN_OPTIONS', '')}:detect_leaks=0".lstrip(":")
    proc = run_python(PARSES.format(path=str(path), counter=str(counter or "")), env=env, timeout=300)
    return json.loads(proc.stdout)


@pytest.mark.skipif(not Path("/sys/kernel/mm/transparent_hugepage").is_dir(),
                    reason="the kernel has no huge pages to advise")
def test_large_parses_build_on_huge_page_arenas_with_the_interpreters_allocator(large_header):
    measured = parse_in_fresh_interpreter(large_header, None)
    # Most: the first objects may fill pools that arenas from before have free.
    assert measured["advised"] >= 0.75
    assert measured["same_allocator"]


def test_large_parses_leave_an_installed_arena_allocator_alone(large_header):
    measured = parse_in_fresh_interpreter(large_header, COUNTER)
    assert measured["installed"] and measured["same_allocator"]
    # It served the results' arenas (three results of megabytes each),
    # none of them from huge-page mappings of the module's.
    assert measured["given"] >= 6
    assert measured["advised"] == 0
    # The dropped results gave their arenas back to it, and only its own.
    assert measured["returned"] >= 6
    assert measured["foreign"] == 0
