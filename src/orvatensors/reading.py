"""Moving tensor bytes from an open container into their destinations.

Raw tensors (stored as their logical bytes, without a checksum) go through
the module's readers: one request per piece of at most PIECE_BYTES, several
worker threads, each reading straight into the tensor's fresh memory (or
through the storage driver or a pinned bounce buffer into device memory);
host tensors under SMALL_BYTES are read by positioned reads on a pool of
Python threads instead, where a worker thread would cost more to start.
Everything else (compressed, byte-shuffled, chunked or checksummed payloads,
DIDIRE entries) goes through the decoders, which verify checksums and
release the interpreter lock, on a pool of as many Python threads."""
from __future__ import annotations

import os
import threading
from collections import deque
from collections.abc import Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from orvatensors import admission, cpp, native
from orvatensors.container import RAW_FORMAT, Container, TensorRecord, chunk_dicts
from orvatensors.escaping import printable

PIECE_BYTES = 64 << 20
# Below this a tensor costs less to read with one positioned read on a pooled
# thread than a reader's worker thread costs to start.
SMALL_BYTES = 1 << 20
BOUNCE_KIB = 16 * 1024
Progress = Callable[[int], None]

_gds_lock = threading.Lock()
_gds_state: list[bool] = []  # once: whether the storage driver opened


def default_threads() -> int:
    return max(2, min(os.cpu_count() or 2, 8))


def _storage_driver_ready() -> bool:
    with _gds_lock:
        if not _gds_state:
            _gds_state.append(bool(cpp.is_cufile_found()) and cpp.init_gds() == 0)
        return _gds_state[0]


def _same_file(container: Container) -> str:
    """A name that opens the very file the container parsed, even if its path
    was replaced since: the descriptor's entry in /proc, else the path once it
    is seen to name the same file."""
    by_descriptor = f"/proc/self/fd/{container.fd}"
    if os.path.exists(by_descriptor):
        return by_descriptor
    held, named = os.fstat(container.fd), os.stat(container.path)
    if (held.st_dev, held.st_ino) != (named.st_dev, named.st_ino):
        raise RuntimeError(f"{container.label}: the file was replaced while it was being loaded")
    return container.path


def needs_decoder(record: TensorRecord) -> bool:
    return not record.is_raw or record.checksum_type != 0


class RawReader:
    """The module's readers over one container file, and the requests in flight."""

    def __init__(self, container: Container, is_gpu: bool, device: int, threads: int):
        self.container = container
        self.is_gpu = is_gpu
        self.direct = not is_gpu or _storage_driver_ready()
        if self.direct:
            self.handle = cpp.gds_file_handle(_same_file(container), False, is_gpu)
            self.reader = cpp.gds_file_reader(threads, is_gpu, device)
        else:
            self.reader = cpp.nogds_file_reader(False, BOUNCE_KIB, threads, True, device)
        self.pending: deque[tuple[int, int, str, int]] = deque()  # (request, expected result, tensor, bytes)

    def read_here(self, name: str, target: Any, file_offset: int, nbytes: int) -> None:
        """Reads a small tensor with positioned reads on the calling thread, into host memory."""
        view = memoryview(target).cast("B")
        done = 0
        while done < nbytes:
            got = os.preadv(self.container.fd, [view[done:]], file_offset + done)
            if got <= 0:
                raise RuntimeError(f"{self.container.label}: failed to read tensor {printable(name)} "
                                   "(the file ended early)")
            done += got

    def submit(self, name: str, address: int, file_offset: int, nbytes: int) -> None:
        target = cpp.gds_device_buffer(address, nbytes, self.is_gpu)
        for offset in range(0, nbytes, PIECE_BYTES):
            length = min(PIECE_BYTES, nbytes - offset)
            if self.direct:
                request = self.reader.submit_read(self.handle, target, file_offset + offset, length, offset,
                                                  self.container.size)
                expected = length
            else:
                request = self.reader.submit_read(self.container.fd, target, file_offset + offset, length, offset)
                expected = address + offset
            self.pending.append((request, expected, name, length))

    def wait(self, progress: Progress | None = None) -> None:
        """Collects every request; the first tensor that fell short fails the load."""
        failed = None
        while self.pending:
            request, expected, name, length = self.pending.popleft()
            if self.reader.wait_read(request) != expected and failed is None:
                failed = name
            elif progress:
                progress(length)
        if failed is not None:
            raise RuntimeError(f"{self.container.label}: failed to read tensor {printable(failed)} "
                               "(the file ended early or a read failed)")

    def drain(self) -> None:
        """Waits for requests in flight without judging them (their memory must
        outlive the workers)."""
        while self.pending:
            self.reader.wait_read(self.pending.popleft()[0])


def decode_record(container: Container, record: TensorRecord, address: int, is_gpu: bool) -> None:
    if record.is_chunked:
        decode_chunks = native.entry("decode_chunks_fd",
                                     f"{container.label}: loading chunked tensor {printable(record.name)}")
        decode_chunks(container.fd, container.label, record.name, container.payload_start, chunk_dicts(record),
                      record.logical_nbytes, record.shuffle_elem_size, address, is_gpu)
    elif record.storage_format == RAW_FORMAT:
        cpp.decode_payload_fd(container.fd, container.label, record.name,
                              admission.payload_offset(container.payload_start, record.payload_offset,
                                                       record.stored_nbytes), record.stored_nbytes,
                              record.logical_nbytes, record.tensor_flags, record.compression_codec,
                              record.shuffle_elem_size, record.checksum_type, record.checksum, address, is_gpu)
    else:
        raise ValueError(f"{container.label}: tensor {printable(record.name)} uses storage format "
                         f"{record.storage_format!r}, "
                         "which this version cannot load")


def decode_entry(container: Container, entry: dict[str, Any], address: int, is_gpu: bool) -> None:
    decode = native.entry("decode_kv_entry_fd", f"{container.label}: loading DIDIRE entries")
    decode(container.fd, container.label, entry["name"],
           admission.payload_offset(container.payload_start, entry["payload_offset"], entry["stored_nbytes"]),
           entry["stored_nbytes"], entry["logical_nbytes"], entry["flags"], entry["codec"],
           entry["shuffle_elem_size"], entry["checksum_type"], entry["checksum"], address, is_gpu)


class JobPool:
    """Jobs (each returns the bytes it produced) on a pool of Python threads;
    the decoders and positioned reads release the interpreter lock."""

    def __init__(self, jobs: Iterable[Callable[[], int]], threads: int):
        self.pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="orvatensors-load")
        self.futures = [self.pool.submit(job) for job in jobs]

    def finish(self, progress: Progress | None = None) -> None:
        """Waits for every job; the first failure is raised once all have ended."""
        try:
            for future in self.futures:
                done = future.result()
                if progress:
                    progress(done)
        finally:
            self.pool.shutdown(wait=True, cancel_futures=True)


def run_decodes(jobs: Iterable[Callable[[], int]], threads: int, progress: Progress | None = None) -> None:
    JobPool(jobs, threads).finish(progress)


def _groups(items: list[Any], count: int) -> list[list[Any]]:
    """count contiguous runs of about equal length."""
    step = max(1, -(-len(items) // max(count, 1)))
    return [items[i:i + step] for i in range(0, len(items), step)]


def load_records(container: Container, records: list[TensorRecord], destination: Any, threads: int,
                 progress: Progress | None = None) -> dict[str, Any]:
    """Loads the records into fresh destination memory, returned in record order.

    Small raw host tensors are read in a few runs and the decodes run, all on
    a pool of threads, while this thread feeds the large raw tensors to the
    readers."""
    admission.check_records(container, records)
    if not destination.is_gpu:
        admission.check_empty_shapes(container.label, [(r.name, r.dtype, r.shape, r.logical_nbytes) for r in records],
                                     destination.framework)
    owners: dict[str, Any] = {}
    addresses: dict[str, int] = {}
    if hasattr(destination, "reserve"):
        destination.reserve([record.logical_nbytes for record in records])
    for record in records:
        owners[record.name], addresses[record.name] = destination.allocate(record.dtype, record.shape)

    raw = [r for r in records if not needs_decoder(r) and r.logical_nbytes]
    small = [r for r in raw if r.logical_nbytes < SMALL_BYTES and not destination.is_gpu]
    large = [r for r in raw if r.logical_nbytes >= SMALL_BYTES or destination.is_gpu]
    reader = RawReader(container, destination.is_gpu, destination.device, threads) if raw else None

    def read_run(run: list[TensorRecord]) -> Callable[[], int]:
        def read() -> int:
            for record in run:
                reader.read_here(record.name, destination.byte_view(owners[record.name]),
                                 container.payload_start + record.payload_offset, record.logical_nbytes)
            return sum(record.logical_nbytes for record in run)
        return read

    def decode(record: TensorRecord) -> Callable[[], int]:
        def run() -> int:
            decode_record(container, record, addresses[record.name], destination.is_gpu)
            return record.logical_nbytes
        return run

    jobs = JobPool([read_run(run) for run in _groups(small, threads)]
                   + [decode(r) for r in records if needs_decoder(r)], threads)
    try:
        if large:
            try:
                for record in large:
                    reader.submit(record.name, addresses[record.name], container.payload_start + record.payload_offset,
                                  record.logical_nbytes)
                reader.wait(progress)
            except BaseException:
                reader.drain()
                raise
    finally:
        jobs.finish(progress)
    return {r.name: destination.finish(owners[r.name], r.dtype, r.shape) for r in records}
