"""Reads of raw tensors from storage: around the page cache (O_DIRECT) for
the pages it lacks, through it for those it holds, exact to the byte at
every alignment of file offset, size and destination, at the end of the
file, and where the file system refuses such reads."""
import ctypes
import mmap
import os
import tempfile
from pathlib import Path

import numpy as np
import pytest

import orvatensors
from conftest import BUILD_DIR, run_python
from orvatensors import cpp
from orvatensors.loading import execute
from orvatensors.storage import residency

NEVER, AUTO, ALWAYS = 0, 1, 2
BLOCK = 4096
GUARD = 3 * BLOCK
FILE_BYTES = 3 * (1 << 20) + 1234  # not a whole block: the last one is short
LIBC = ctypes.CDLL(None, use_errno=True)


@pytest.fixture
def disk_dir():
    """A directory on a disk (the build tree), where O_DIRECT reads reach a device."""
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=BUILD_DIR, prefix="storage-reads-") as folder:
        yield Path(folder)


def use_mode(monkeypatch, mode):
    """Loads of this test read as ORVATENSORS_DIRECT_READS=mode would have them."""
    monkeypatch.setattr(execute, "_direct_reads", [execute.DIRECT_READS_MODES[mode]])


def drop_cache(path):
    """Drops the file's pages from the page cache; whether that worked."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    return not any(resident_pages(path))


def resident_pages(path):
    """Whether the page cache holds each page of the file (asked of a mapping never touched)."""
    size = os.path.getsize(path)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ) as mapping:
        pages = (ctypes.c_ubyte * (-(-size // mmap.PAGESIZE)))()
        address = np.frombuffer(mapping, dtype=np.uint8).ctypes.data
        assert LIBC.mincore(ctypes.c_void_p(address), ctypes.c_size_t(size), pages) == 0
        return [bool(page & 1) for page in pages]


def read_without_read_ahead(path, ranges):
    """Reads the ranges through the page cache, and only them."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
        for offset, nbytes in ranges:
            os.preadv(fd, [bytearray(nbytes)], offset)
    finally:
        os.close(fd)


@pytest.fixture
def data_file(disk_dir):
    data = np.random.default_rng(5).integers(0, 256, FILE_BYTES, dtype=np.uint8)
    path = disk_dir / "data.bin"
    path.write_bytes(data.tobytes())
    return path, data


def read_back(path, offset, nbytes, shift, mode, direct_fd=None):
    """read_storage_fd of the range into a buffer at `shift` bytes past a
    block boundary, with guard bytes on both sides; (got, error, bytes, guards intact)."""
    fd = os.open(path, os.O_RDONLY)
    own_direct = direct_fd is None
    if own_direct:
        direct_fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    try:
        whole = np.full(GUARD + shift + nbytes + GUARD + BLOCK, 0xA5, dtype=np.uint8)
        start = GUARD + shift - whole.ctypes.data % BLOCK
        target = whole[start:start + nbytes]
        got, error = cpp.read_storage_fd(fd, direct_fd, offset, nbytes, target.ctypes.data, mode)
        intact = bool((whole[:start] == 0xA5).all() and (whole[start + nbytes:] == 0xA5).all())
        return got, error, target[:got].copy(), intact
    finally:
        os.close(fd)
        if own_direct:
            os.close(direct_fd)


# (file offset, bytes, destination's distance past a block boundary)
RANGES = [
    (0, 1 << 20, 0),  # all aligned
    (0, FILE_BYTES, 0),  # the whole file, its short last block
    (1, (1 << 20) + 3, 1),  # head and tail unaligned, addresses alike
    (BLOCK - 1, 600_000, BLOCK - 1),
    (12_345, 700_001, 7),  # addresses unlike: every byte through the aligned block
    (5 * BLOCK, 300_000, 100),
    (FILE_BYTES - 1_000_001, 1_000_001, 3),  # ends at the end of the file
    (FILE_BYTES - 700_000, 700_000, 0),
    (7, 1, 0),  # a single byte
]


@pytest.mark.parametrize("mode", [AUTO, ALWAYS, NEVER])
@pytest.mark.parametrize("offset,nbytes,shift", RANGES)
def test_ranges_arrive_exactly_and_nothing_past_them_is_written(data_file, mode, offset, nbytes, shift):
    path, data = data_file
    drop_cache(path)
    got, error, landed, intact = read_back(path, offset, nbytes, shift, mode)
    assert (got, error) == (nbytes, 0)
    assert np.array_equal(landed, data[offset:offset + nbytes]) and intact


@pytest.mark.parametrize("mode", [AUTO, ALWAYS])
@pytest.mark.parametrize("offset,nbytes,expected", [
    (FILE_BYTES - 5000, 10_000, 5000),  # the file ends inside the range
    (FILE_BYTES - 300_000, 1 << 20, 300_000),
    (FILE_BYTES, 4096, 0),  # at the end
    (FILE_BYTES + 10 * BLOCK, 8192, 0),  # past it
])
def test_a_range_past_the_end_of_the_file_stops_there(data_file, mode, offset, nbytes, expected):
    path, data = data_file
    drop_cache(path)
    got, error, landed, intact = read_back(path, offset, nbytes, 5, mode)
    assert (got, error) == (expected, 0)
    assert np.array_equal(landed, data[offset:offset + expected]) and intact


def test_reads_the_file_system_refuses_go_through_the_cache(data_file):
    """A descriptor whose reads fail (here a pipe, which takes no positioned
    read) stands for a file system that refuses O_DIRECT reads."""
    path, data = data_file
    drop_cache(path)
    refusing, writer = os.pipe()
    try:
        for offset, nbytes, shift in RANGES:
            got, error, landed, intact = read_back(path, offset, nbytes, shift, ALWAYS, direct_fd=refusing)
            assert (got, error) == (nbytes, 0) and np.array_equal(landed, data[offset:offset + nbytes]) and intact
    finally:
        os.close(refusing)
        os.close(writer)


def test_uncached_pages_are_read_around_the_cache_and_cached_ones_from_it(data_file):
    path, data = data_file
    if not drop_cache(path):
        pytest.skip("this file system keeps its pages in the page cache")
    read_without_read_ahead(path, [(0, 400_000), (1_500_000, 300_000)])
    before = resident_pages(path)
    got, error, landed, intact = read_back(path, 0, FILE_BYTES, 0, AUTO)
    assert (got, error) == (FILE_BYTES, 0) and np.array_equal(landed, data) and intact
    assert resident_pages(path) == before  # the rest came around the cache, which stays as it was
    assert before[0] and before[1_600_000 // mmap.PAGESIZE] and not before[1_000_000 // mmap.PAGESIZE]


def test_residency_sees_files_in_the_page_cache_and_files_out_of_it(data_file, disk_dir):
    path, _ = data_file
    empty = disk_dir / "empty.bin"
    empty.write_bytes(b"")
    path.read_bytes()
    assert residency.in_page_cache([str(path), str(empty)]) is True
    if not drop_cache(path):
        pytest.skip("this file system keeps its pages in the page cache")
    assert residency.in_page_cache([str(path)]) is False
    read_without_read_ahead(path, [(0, FILE_BYTES // 2)])  # half of it read: still not in the cache
    assert residency.in_page_cache([str(empty), str(path)]) is False
    assert residency.in_page_cache([str(disk_dir / "no-such-file")]) is False


def test_errors_of_the_file_itself_are_reported(data_file):
    path, _ = data_file
    got, error = cpp.read_storage_fd(-1, -1, 0, 10, np.zeros(10, np.uint8).ctypes.data, AUTO)
    assert (got, error) == (0, 9)  # EBADF
    with pytest.raises(ValueError, match="mode must be 0, 1 or 2"):
        cpp.read_storage_fd(0, -1, 0, 0, 0, 3)


def odd_tensors():
    """U8 and F16 tensors at odd offsets and sizes; the last ends at the end of the file."""
    rng = np.random.default_rng(11)
    sizes = [1, 4097, 3 * (1 << 20) + 5, 333, 2 * (1 << 20) + 4093, 9 * (1 << 20) + 1]
    tensors = {f"u8_{i}": rng.integers(0, 256, n, dtype=np.uint8) for i, n in enumerate(sizes)}
    tensors["half"] = rng.standard_normal(1_500_001).astype(np.float16)
    tensors["last"] = rng.integers(0, 256, 5 * (1 << 20) + 3, dtype=np.uint8)
    return tensors


@pytest.fixture(params=["orva", "orva-crc32", "safetensors"])
def odd_file(request, disk_dir):
    """The tensors in a file: raw ORVA, ORVA with checksums (read by the decoders), safetensors."""
    tensors = odd_tensors()
    if request.param.startswith("orva"):
        path = disk_dir / "odd.orva"
        orvatensors.save_file(tensors, path, checksum="crc32" if request.param == "orva-crc32" else None)
    else:
        from safetensors.numpy import save_file

        path = disk_dir / "odd.safetensors"
        save_file(tensors, str(path))
    return path, tensors


@pytest.mark.parametrize("mode", ["auto", "always", "never"])
@pytest.mark.parametrize("state", ["uncached", "mixed", "cached"])
def test_loads_are_exact_in_every_cache_state(odd_file, monkeypatch, mode, state):
    path, tensors = odd_file
    use_mode(monkeypatch, mode)
    drop_cache(path)
    if state != "uncached":  # every other MiB, or all of it
        step = 2 << 20 if state == "mixed" else 1 << 20
        read_without_read_ahead(path, [(offset, 1 << 20) for offset in range(0, os.path.getsize(path), step)])
    loaded = orvatensors.load_file(path)
    assert sorted(loaded) == sorted(tensors)
    for name, array in tensors.items():
        assert loaded[name].dtype == array.dtype and np.array_equal(loaded[name].view(np.uint8),
                                                                    array.view(np.uint8)), name


def test_torch_loads_and_dtype_casts_read_from_storage_exactly(odd_file, monkeypatch):
    torch = pytest.importorskip("torch")
    path, tensors = odd_file
    use_mode(monkeypatch, "auto")
    drop_cache(path)
    loaded = orvatensors.load_file(path, framework="torch")
    assert all(torch.equal(loaded[name], torch.from_numpy(array)) for name, array in tensors.items())
    drop_cache(path)
    widened = orvatensors.load_file(path, framework="torch", dtype=torch.float32)
    assert widened["half"].dtype == torch.float32
    assert torch.equal(widened["half"], torch.from_numpy(tensors["half"]).float())
    assert torch.equal(widened["last"], torch.from_numpy(tensors["last"]))


@pytest.mark.parametrize("mode", ["auto", "always"])
def test_a_file_cut_short_fails_naming_the_tensor(disk_dir, monkeypatch, mode):
    use_mode(monkeypatch, mode)
    tensors = odd_tensors()
    path = disk_dir / "cut.orva"
    orvatensors.save_file(tensors, path, checksum=None)
    os.truncate(path, os.path.getsize(path) - 1000)
    drop_cache(path)
    with pytest.raises(Exception, match="last"):
        orvatensors.load_file(path)


def test_a_checkpoint_folder_reads_its_shards_from_storage(disk_dir, monkeypatch):
    use_mode(monkeypatch, "auto")
    tensors = odd_tensors()
    folder = disk_dir / "ckpt"
    orvatensors.save_checkpoint(tensors, folder, max_shard_size=4 << 20, checksum=None)
    shards = sorted(p for p in folder.iterdir() if p.suffix == ".orva")
    assert len(shards) > 2
    for shard in shards:
        drop_cache(shard)
    loaded = orvatensors.load_file(folder)
    assert all(np.array_equal(loaded[name], array) for name, array in tensors.items())


@pytest.mark.parametrize("folder", ["/dev/shm", None])
def test_files_on_memory_file_systems_load_in_every_mode(folder, monkeypatch, tmp_path):
    if folder is not None and not os.path.isdir(folder):
        pytest.skip(f"no {folder}")
    tensors = odd_tensors()
    with tempfile.TemporaryDirectory(dir=folder or tmp_path) as where:
        path = Path(where) / "m.orva"
        orvatensors.save_file(tensors, path, checksum=None)
        for mode in ("auto", "always", "never"):
            use_mode(monkeypatch, mode)
            loaded = orvatensors.load_file(path)
            assert all(np.array_equal(loaded[name], array) for name, array in tensors.items()), mode


def test_an_unknown_mode_is_refused(odd_file, monkeypatch):
    monkeypatch.setattr(execute, "_direct_reads", [])
    monkeypatch.setenv(execute.DIRECT_READS_VARIABLE, "sometimes")
    with pytest.raises(ValueError, match="ORVATENSORS_DIRECT_READS='sometimes': use one of 'never', 'auto', 'always'"):
        orvatensors.load_file(odd_file[0])


def block_tensors():
    """Tensors of whole blocks, in a file whose payload starts on a block:
    in a load, each lands where its memory falls on the file's blocks alike."""
    rng = np.random.default_rng(13)
    return {f"w{i}": rng.integers(0, 256, 4 << 20, dtype=np.uint8) for i in range(3)}


@pytest.mark.parametrize("kind", ["orva", "orva-crc32", "safetensors"])
@pytest.mark.parametrize("mode,through_cache", [("never", True), ("auto", False), ("always", False), ("", False)])
def test_the_variable_chooses_how_every_load_reads_from_storage(disk_dir, kind, mode, through_cache):
    """Raw tensors and those the decoders read (checksummed ones) alike: read
    through the page cache they leave it filled, around it as it was."""
    tensors = block_tensors()
    if kind == "safetensors":  # its header puts the tensors off the file's blocks
        from safetensors.numpy import save_file

        path = disk_dir / "blocks.safetensors"
        save_file(tensors, str(path))
    else:
        path = disk_dir / "blocks.orva"
        orvatensors.save_file(tensors, path, metadata={"general.alignment": BLOCK},
                              checksum="crc32" if kind == "orva-crc32" else None)
    expected = disk_dir / "expected.npz"
    np.savez(expected, **tensors)
    if not drop_cache(path):
        pytest.skip("this file system keeps its pages in the page cache")
    run_python(f"""
        import numpy as np, orvatensors
        loaded, expected = orvatensors.load_file({str(path)!r}), np.load({str(expected)!r})
        assert sorted(loaded) == sorted(expected.files)
        assert all(np.array_equal(loaded[name], expected[name]) for name in expected.files)
    """, env={execute.DIRECT_READS_VARIABLE: mode})
    pages = resident_pages(path)
    share = sum(pages) / len(pages)
    assert share > 0.9 if through_cache else share < 0.5  # the header read brings some read-ahead
