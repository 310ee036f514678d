"""The memory strategy of host loads: the choice from what the machine shows,
ORVATENSORS_MEMORY over it, and loads made under each setting."""
import json
import mmap

import numpy as np
import pytest

import orvatensors
from conftest import run_python
from orvatensors.loading.memory import Machine, Strategy, choose, decide, huge_page_extent, needs_probe

FREED, IDLE, SMALL = 0.2e-3, 3.6e-3, 1.1e-3  # seconds per 2 MiB as the probe saw them on one machine


def strategy(huge, threads, ahead, keep=False):
    return Strategy(huge_pages=huge, threads=threads, fault_ahead=ahead, keep_released=keep)


GIB = 1 << 30


@pytest.mark.parametrize("machine, expected", [
    # Huge pages just freed fault in faster than small ones: huge, up to 8 readers.
    (Machine("madvise", "madvise", 15, FREED, SMALL, free_huge_bytes=4 * GIB), strategy(True, 8, False)),
    (Machine("always", "defer", 15, FREED, SMALL), strategy(True, 8, False)),
    (Machine("madvise", "madvise", 2, FREED, SMALL), strategy(True, 2, False)),
    # Somewhat slower ones still pay for their fewer faults, where there are cores to spread them over.
    (Machine("madvise", "madvise", 15, 3e-3, SMALL), strategy(True, 8, False)),
    (Machine("madvise", "madvise", 4, 3e-3, SMALL), strategy(True, 4, False)),
    (Machine("madvise", "madvise", 2, 1.5e-3, SMALL), strategy(True, 2, False)),
    (Machine("madvise", "madvise", 2, 3e-3, SMALL), strategy(False, 2, True)),
    # Huge pages the host took back, a compaction that stalled, or too few free to load without
    # compacting: small pages, a reader per core.
    (Machine("madvise", "madvise", 15, IDLE, SMALL), strategy(False, 15, False)),
    (Machine("madvise", "madvise", 15, FREED, SMALL, compact_stalls=3), strategy(False, 15, False)),
    (Machine("madvise", "madvise", 15, FREED, SMALL, free_huge_bytes=100 << 20), strategy(False, 15, False)),
    (Machine("madvise", "defer+madvise", 15, FREED, SMALL, free_huge_bytes=100 << 20), strategy(False, 15, False)),
    (Machine("madvise", "madvise", 2, IDLE, SMALL), strategy(False, 2, True)),
    (Machine("madvise", "madvise", 64, IDLE, SMALL), strategy(False, 16, False)),
    (Machine("madvise", "madvise", 1, IDLE, SMALL), strategy(False, 2, True)),
    # A host that takes free huge pieces back leaves only those it took: small pages, whatever the probe
    # met among the few just freed.
    (Machine("madvise", "madvise", 15, FREED, SMALL, host_takes_free_huge_pages=True),
     Strategy(False, 15, False, False, recycled_huge=True)),
    (Machine("always", "defer", 2, FREED, SMALL, host_takes_free_huge_pages=True),
     Strategy(False, 2, True, False, recycled_huge=True)),
    # Few free huge pages do not matter where faults never compact for them.
    (Machine("madvise", "defer", 15, FREED, SMALL, free_huge_bytes=0), strategy(True, 8, False)),
    (Machine("always", "never", 4, FREED, SMALL, free_huge_bytes=0), strategy(True, 4, False)),
    # Every fresh page slow: small pages, and a released load's memory kept for the next.
    (Machine("madvise", "madvise", 15, 10e-3, 3e-3), strategy(False, 15, False, keep=True)),
    # No huge pages to be had, or no probe figures: small pages.
    (Machine("never", "madvise", 15), strategy(False, 15, False)),
    (Machine(None, None, 4), strategy(False, 4, False)),
    (Machine("madvise", "madvise", 15, None, SMALL), strategy(False, 15, False)),
])
def test_the_strategy_follows_the_machine(machine, expected):
    assert choose(machine) == expected


HUGE, SMALL_PAGES = strategy(True, 8, False), strategy(False, 15, False)


@pytest.mark.parametrize("defrag, chosen, free_now, expected", [
    ("madvise", HUGE, 4 * GIB, GIB),  # plenty free: all of it
    ("madvise", HUGE, GIB, GIB // 2),  # half of what is free, no more
    ("always", HUGE, (3 << 20) - 1, 0),
    ("madvise", HUGE, None, GIB),  # unknown: as chosen
    ("defer", HUGE, 0, GIB),  # faults never compact: all of it
    ("madvise", SMALL_PAGES, 4 * GIB, 0),
])
def test_huge_pages_cover_what_is_free_where_faults_would_compact(defrag, chosen, free_now, expected):
    assert huge_page_extent(Machine("madvise", defrag, 15), chosen, GIB, free_now) == expected


@pytest.mark.parametrize("devices, expected", [
    ({"virtio0": ("0x0005", "0110010100000000"), "virtio1": ("0x0002", "0010001001100100")}, True),
    ({"virtio0": ("0x0005", "0110000000000000")}, False),  # a balloon without free page reporting
    ({"virtio1": ("0x0002", "0110010100000000")}, False),  # the bit of another kind of device
    ({}, False),
])
def test_free_page_reporting_is_read_from_the_balloon(tmp_path, monkeypatch, devices, expected):
    from orvatensors.loading import memory

    for name, (device, features) in devices.items():
        (tmp_path / name).mkdir()
        (tmp_path / name / "device").write_text(device + "\n")
        (tmp_path / name / "features").write_text(features + "\n")
    monkeypatch.setattr(memory, "VIRTIO_DEVICES", str(tmp_path))
    assert memory.host_takes_free_huge_pages() is expected
    monkeypatch.setattr(memory, "VIRTIO_DEVICES", str(tmp_path / "absent"))
    assert memory.host_takes_free_huge_pages() is False


@pytest.mark.parametrize("enabled, probed", [("always", True), ("madvise", True), ("never", False), (None, False)])
def test_only_machines_that_can_have_huge_pages_are_probed(enabled, probed):
    assert needs_probe(Machine(enabled, "madvise", 8)) is probed


IDLE_MACHINE = Machine("madvise", "madvise", 15, IDLE, SMALL)  # small pages chosen, 15 threads


@pytest.mark.parametrize("value, expected", [
    ("", strategy(False, 15, False)),
    (" AUTO ", strategy(False, 15, False)),
    ("huge", strategy(True, 8, False)),
    ("pages=huge", strategy(True, 8, False)),
    ("small", strategy(False, 15, False)),
    ("pages=huge,threads=3,ahead=on", strategy(True, 3, True)),
    ("Small, keep=on", strategy(False, 15, False, keep=True)),
    ("threads=1,ahead=on", strategy(False, 1, True)),
])
def test_the_variable_overrides_the_choice(value, expected):
    assert decide(IDLE_MACHINE, value) == expected


@pytest.mark.parametrize("value, complaint", [
    ("fast", "unknown setting 'fast'"),
    ("huge,pages", "unknown setting 'pages'"),
    ("size=4", "unknown setting 'size=4'"),
    ("pages=large", "pages must be huge or small, not 'large'"),
    ("threads=0", "threads must be a whole number of at least 1, not '0'"),
    ("threads=two", "threads must be a whole number of at least 1, not 'two'"),
    ("keep=yes", "keep must be on or off, not 'yes'"),
])
def test_settings_the_variable_does_not_know_are_refused_by_name(value, complaint):
    with pytest.raises(ValueError, match="ORVATENSORS_MEMORY=") as caught:
        decide(IDLE_MACHINE, value)
    assert complaint in str(caught.value)


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """Tensors of awkward sizes, so that pieces and blocks start and end inside pages."""
    rng = np.random.default_rng(7)
    arrays = {f"t{i}": rng.integers(0, 2**16, size, dtype=np.uint16).view(np.float16)
              for i, size in enumerate([3, 700_001, 1_500_000, 5, 4_194_305, 2048, 333_333])}
    path = tmp_path_factory.mktemp("memory") / "model.orva"
    orvatensors.save_file(arrays, str(path), checksum=None)
    return path, {name: array.tobytes() for name, array in arrays.items()}


# Loads the model three times in a fresh interpreter, checking every byte;
# prints the strategy, the advice on the second load's memory (its VmFlags
# in smaps), what it gives back once its tensors are dropped, and the page
# faults of the third load.
# The huge-page advice of the mapping that holds an address, as /proc/self/smaps tells it (child scripts).
ADVICE = """
def advice(address):
    inside, flags = False, []
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                low, high = (int(part, 16) for part in head.split("-"))
                inside = low <= address < high
            elif head == "VmFlags:" and inside:
                flags = line.split()[1:]
    return "hg" if "hg" in flags else "nh" if "nh" in flags else "none"
"""

LOAD_AGAIN = ADVICE + """
import gc, hashlib, json, os, resource, sys
import orvatensors
from orvatensors.loading import memory
path, digests, framework = sys.argv[1:4]
digests = json.loads(digests)

def load():
    loaded = orvatensors.load_file(path, framework=framework)
    for name, tensor in loaded.items():
        data = (tensor.numpy() if framework == "torch" else tensor).reshape(-1).view("u1")  # no copy
        assert hashlib.sha256(data).hexdigest() == digests[name], name
    first = loaded["t2"]
    return loaded, first.data_ptr() if framework == "torch" else first.ctypes.data

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

loaded = load()  # what a first load leaves behind (imports, caches) is not the load's
del loaded
gc.collect()
loaded, address = load()
pages, holding = advice(address), resident()
del loaded
gc.collect()
given_back = holding - resident()
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
again = load()
print(json.dumps({"strategy": memory.strategy().describe(), "advice": pages, "given_back": given_back,
                  "faults": resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults}))
"""


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("setting, advice, keeps", [
    ("huge,ahead=off", "hg", False),
    ("huge,ahead=on", "hg", False),
    ("small,ahead=on,threads=3,keep=off", "nh", False),  # keep named: a slow probe would choose it
    ("small,ahead=off,threads=1,keep=off", "nh", False),
    ("small,keep=on", "nh", True),
])
def test_loads_follow_the_setting_and_land_every_byte(model, framework, setting, advice, keeps):
    import hashlib

    path, data = model
    digests = json.dumps({name: hashlib.sha256(raw).hexdigest() for name, raw in data.items()})
    out = run_python(f"import sys; sys.argv[1:] = {[str(path), digests, framework]!r}\n" + LOAD_AGAIN,
                     env={"ORVATENSORS_MEMORY": setting})
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    assert figures["advice"] == advice
    assert all(item in figures["strategy"] for item in setting.split(",") if "=" in item)
    nbytes = sum(len(raw) for raw in data.values())
    if keeps:  # the memory stays once the tensors go, and the next load faults almost none of it in again
        assert figures["given_back"] < nbytes // 4 and figures["faults"] < nbytes // 4096 // 4
    else:
        assert figures["given_back"] > nbytes * 3 // 4


def test_a_setting_the_variable_does_not_know_fails_the_load_by_name(model):
    out = run_python(f"import orvatensors; orvatensors.load_file({str(model[0])!r})", check=False,
                     env={"ORVATENSORS_MEMORY": "pages=enormous"})
    assert out.returncode != 0
    assert "ValueError: ORVATENSORS_MEMORY='pages=enormous': pages must be huge or small, not 'enormous'" in out.stderr


def test_without_the_variable_the_process_decides_once_from_the_machine():
    out = run_python("""
        import json, os
        from orvatensors.loading import memory
        machine, chosen = memory.decision()
        print(json.dumps([memory.decision()[1] is chosen, chosen == memory.choose(machine),
                          machine.cores == len(os.sched_getaffinity(0))]))
    """, env={"ORVATENSORS_MEMORY": "auto"})
    assert json.loads(out.stdout) == [True, True, True]


def test_memory_kept_for_the_next_load_is_never_given_back_under_it(model):
    """Each load takes the memory of the one before, whose blocks the background
    thread is still giving back a tenth of a second after they went."""
    import hashlib

    path, data = model
    digests = {name: hashlib.sha256(raw).hexdigest() for name, raw in data.items()}
    out = run_python(f"""
        import hashlib, time
        import orvatensors
        digests = {digests!r}
        for round_ in range(12):
            loaded = orvatensors.load_file({str(path)!r})
            time.sleep(0.03 * (round_ % 5))
            kept = loaded.pop("t1") if round_ % 3 == 0 else None  # a tensor that outlives its load now and then
            time.sleep(0.15)
            for name, array in loaded.items():
                assert hashlib.sha256(array.reshape(-1).view("u1")).hexdigest() == digests[name], (round_, name)
            del loaded
            if kept is not None:
                time.sleep(0.15)
                assert hashlib.sha256(kept.reshape(-1).view("u1")).hexdigest() == digests["t1"], round_
                del kept
        print("sound")
    """, env={"ORVATENSORS_MEMORY": "small,keep=on"})
    assert out.stdout.strip() == "sound"


def test_recycled_memory_is_taken_once_in_huge_pages_while_recent(monkeypatch):
    from orvatensors.loading import memory

    clock = [100.0]
    monkeypatch.setattr(memory.time, "monotonic", lambda: clock[0])
    recycled = memory.Recycled()
    monkeypatch.setattr(memory, "recycled", recycled)
    balloon = Machine("madvise", "madvise", 2, host_takes_free_huge_pages=True)
    small, huge = Strategy(False, 2, True, False, recycled_huge=True), strategy(True, 2, False)
    assert memory.recycled_huge_extent(balloon, strategy(False, 2, True), 4 * HUGE) == 0  # small pages named
    recycled.add(10 * HUGE + 5)
    assert memory.recycled_huge_extent(balloon, huge, 4 * HUGE) == 0  # huge pages chosen anyway
    assert memory.recycled_huge_extent(Machine("never", "madvise", 2, host_takes_free_huge_pages=True), small,
                                       4 * HUGE) == 0
    assert memory.recycled_huge_extent(balloon, small, 4 * HUGE + 7) == 4 * HUGE
    assert memory.recycled_huge_extent(balloon, small, 8 * HUGE) == 6 * HUGE  # what is left of it
    assert memory.recycled_huge_extent(balloon, small, 8 * HUGE) == 0
    recycled.add(8 * HUGE)
    clock[0] += memory.RECYCLED_SECONDS + 0.01  # the host has it now
    assert memory.recycled_huge_extent(balloon, small, 8 * HUGE) == 0


HUGE = 2 << 20

RELOAD = ADVICE + """
import gc, sys, time
import orvatensors
from orvatensors.loading import memory
memory._decided.append((memory.Machine("madvise", "madvise", 2, host_takes_free_huge_pages=True),
                        memory.Strategy(huge_pages=False, threads=2, fault_ahead=False, keep_released=False,
                                        recycled_huge=True)))

def load_advice():
    loaded = orvatensors.load_file(sys.argv[1])  # held while smaps is read
    return advice(loaded["t4"].ctypes.data)

seen = [load_advice()]  # nothing unmapped yet: small pages
gc.collect()
seen.append(load_advice())  # right after the first load's memory went: huge pages
gc.collect()
time.sleep(memory.RECYCLED_SECONDS + 0.3)
seen.append(load_advice())  # the host has taken it back by now: small pages
print(" ".join(seen))
"""


def test_a_load_right_after_one_is_dropped_takes_its_memory_on_huge_pages(model):
    path, _ = model
    out = run_python(f"import sys; sys.argv[1:] = [{str(path)!r}]\n" + RELOAD)
    assert out.stdout.split() == ["nh", "hg", "nh"]


# Which huge pages on trial fault in slowly (2.5 ms against 0.1 ms, the limit
# being 1.5 ms), and the one whose window of costs ends the trial.
@pytest.mark.parametrize("slow, ends_at", [
    (set(), None),
    (set(range(100)), 1),  # two slow ones at the start suffice
    ({2}, None),  # one slow page among cheap ones: one the host had taken
    ({1, 2}, 2),
])
def test_huge_pages_on_trial_end_once_they_fault_in_slowly(model, monkeypatch, slow, ends_at):
    from orvatensors.loading import destinations, memory

    path, expected = model
    balloon = Machine("madvise", "madvise", 2, small_fault=1e-3, host_takes_free_huge_pages=True)
    monkeypatch.setattr(memory, "_decided", [(balloon, Strategy(False, 2, True, False, recycled_huge=True))])
    monkeypatch.setattr(memory, "TRIAL_BYTES", 0)
    monkeypatch.setattr(memory, "recycled", memory.Recycled())  # no credit from loads before
    clock, calls = [0.0], []

    def madvise(address, length, advice):
        if advice == memory.MADV_POPULATE_WRITE and length == HUGE:
            tried = sum(1 for _, n, a in calls if a == advice and n == HUGE)
            clock[0] += 2.5e-3 if tried in slow else 1e-4
        calls.append((address, length, advice))
        return 0

    monkeypatch.setattr(destinations, "_libc_madvise", lambda: madvise)
    monkeypatch.setattr(destinations.time, "perf_counter", lambda: clock[0])
    loaded = orvatensors.load_file(path, threads=1)
    assert {name: array.tobytes() for name, array in loaded.items()} == expected
    populates = [(address, n) for address, n, advice in calls if advice == memory.MADV_POPULATE_WRITE]
    advised = [(address, n) for address, n, advice in calls if advice == mmap.MADV_HUGEPAGE]
    tried = [(address, n) for address, n in populates if n == HUGE]
    assert all(n == HUGE for _, n in advised)  # a huge page at a time, each just before it faults in
    if ends_at is None:
        assert advised == tried and all(n <= HUGE for _, n in populates) and len(populates) >= 7
    else:
        assert advised == tried[:ends_at + 1]  # then no more: the rest of the mapping keeps small pages
        assert all(n <= HUGE for _, n in populates[:populates.index(tried[ends_at])])


BALLOON = Machine("madvise", "madvise", 2, small_fault=1e-3, host_takes_free_huge_pages=True)


@pytest.mark.parametrize("machine, chosen, nbytes, limit", [
    (BALLOON, Strategy(False, 2, True, False, recycled_huge=True), GIB, 1.5e-3),
    (BALLOON, Strategy(False, 2, True, False, recycled_huge=True), 32 << 20, None),  # too small to matter
    (BALLOON, Strategy(False, 15, False, False, recycled_huge=True), GIB, None),  # faults in the reads: unseen
    (BALLOON, strategy(False, 2, True), GIB, None),  # small pages named
    (BALLOON, strategy(True, 2, False), GIB, None),  # huge pages chosen anyway
    (Machine("never", "madvise", 2, host_takes_free_huge_pages=True),
     Strategy(False, 2, True, False, recycled_huge=True), GIB, None),
])
def test_huge_pages_go_on_trial_only_where_small_ones_were_chosen_for_the_host(machine, chosen, nbytes, limit):
    from orvatensors.loading import memory

    got = memory.huge_trial_limit(machine, chosen, nbytes)
    assert (got is None) if limit is None else got == pytest.approx(limit)


def test_loads_in_a_row_keep_the_newest_trials_and_end_the_oldest(monkeypatch):
    from orvatensors.loading import destinations

    class OnTrial:
        def __init__(self):
            self.trial_limit, self.trial_from, self.ended = 1e-3, 7, None

        def end_trial(self):
            self.trial_limit, self.ended = None, True

    monkeypatch.setattr(destinations, "_trials", [])
    arenas = [OnTrial() for _ in range(destinations.MOST_TRIALS + 2)]
    for arena in arenas:
        destinations._put_on_trial(arena)
    assert [held() for held in destinations._trials] == arenas[-destinations.MOST_TRIALS:]
    assert [arena.ended for arena in arenas] == [True, True] + [None] * destinations.MOST_TRIALS
