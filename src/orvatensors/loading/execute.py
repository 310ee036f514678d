"""Moving tensor bytes from an open container into their destinations.

Raw tensors (stored as their logical bytes, without a checksum) bound for
host memory are read by positioned reads straight into their fresh memory,
in pieces of about HOST_PIECE_BYTES that a pool of Python threads takes in
file order: the reads release the interpreter lock, so every core faults in
and fills pages at once, which is most of what a load from the page cache
costs. What the page cache holds of a piece is copied from it; the pages
it lacks are read around it (O_DIRECT, on a second descriptor of the file),
straight from the device into the tensor's memory, so that a file read
from storage costs the device's time and no copy through the cache
(DIRECT_READS_VARIABLE chooses otherwise). Raw tensors bound for a device go through the module's readers, one
request per piece of at most PIECE_BYTES, through the storage driver or a
pinned bounce buffer. Checksummed tensors stored as their logical bytes and
bound for host memory are read straight into their memory too, one job a
tensor, as the decoders read (around the cache where it lacks enough of the
tensor), and their checksum is computed there (reads_then_checks): no copy. Everything
else (compressed, byte-shuffled, chunked payloads, other checksummed ones,
DIDIRE entries) goes through the decoders, which verify checksums and
release the interpreter lock, on the same pool.

Workers write into memory the load allocated and read the container's
descriptor, so a load never lets either go while one of them runs: LoadWork
waits for all of them, through any interrupt, before it returns or raises."""
from __future__ import annotations

import fcntl
import mmap as mmap_module
import os
import threading
from collections import deque
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from orvatensors import cpp
from orvatensors.formats import dtypes, native
from orvatensors.loading import admission, memory
from orvatensors.loading.destinations import HostDestination, fault_in
from orvatensors.formats.container import RAW_FORMAT, Container, TensorRecord, chunk_dicts
from orvatensors.formats.escaping import printable
from orvatensors.storage.cores import process_cores

PIECE_BYTES = 64 << 20
# Small enough that the threads finish together, large enough that a piece
# costs one system call per tensor in it.
HOST_PIECE_BYTES = 8 << 20
BOUNCE_KIB = 16 * 1024
# "auto" (the default): pages the page cache lacks are read around it;
# "never": every read goes through the cache; "always": every read of a raw
# tensor goes around it, cached or not.
DIRECT_READS_VARIABLE = "ORVATENSORS_DIRECT_READS"
DIRECT_READS_MODES = {"never": 0, "auto": 1, "always": 2}
# Tensors from this size on get memory that reads from storage land straight in.
STRAIGHT_READ_BYTES = 256 << 10
Progress = Callable[[int], None]
Job = Callable[[], int]  # does its work and returns the bytes it produced
# (tensor, its bytes to fill, file offset, bytes to read there, (stored, landing) dtype when cast)
Piece = tuple[str, Any, int, int, "tuple[str, str] | None"]

_gds_lock = threading.Lock()
_gds_state: list[bool] = []  # once: whether the storage driver opened


def default_threads(mapped: bool = False) -> int:
    """The threads of a load unless it names them: as the memory strategy
    chose for this machine (memory.py); for a mapped load, whose work is
    checking checksums over the page cache's pages, one a core, without the
    probe of fresh memory that the strategy costs (as many as a load's
    threads may be at most)."""
    return max(1, min(process_cores(), memory.MOST_THREADS)) if mapped else memory.strategy().threads


def _storage_driver_ready() -> bool:
    if _gds_state:  # the lock only once: an interrupt that lands as `with` takes it leaves it held
        return _gds_state[0]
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


def reads_then_checks(record: TensorRecord) -> bool:
    """A checksummed tensor stored as its logical bytes: bound for host memory,
    it is read straight into its memory as a raw one is (around the page
    cache where that pays) and its checksum computed there, in one pass."""
    return (record.is_raw and record.checksum_type != 0 and record.compression_codec == 0
            and record.stored_nbytes == record.logical_nbytes and record.logical_nbytes > 0)


def wait_out(wait: Callable[[], object]) -> BaseException | None:
    """Calls wait() until it returns; returns the first exception raised into
    this thread meanwhile (KeyboardInterrupt, or whatever a signal handler
    raises), else None.

    Workers still write into the memory that the caller would release, so
    nothing may cut the wait short. An interrupt can land at any call or loop
    turn, the handler's own included; with two levels of handlers, only a
    second interrupt within the few instructions after one was caught could
    get past, and even then the workers hold what they use (see LoadWork)."""
    first: BaseException | None = None
    while True:
        try:
            while True:
                try:
                    wait()
                    try:
                        return first
                    finally:
                        first = None  # the frame is in the exception's traceback: no cycle through it
                except BaseException as error:
                    if first is None:
                        first = error
        except BaseException as error:
            if first is None:
                first = error


class RawReader:
    """The module's readers over one container file, and the requests in flight."""

    def __init__(self, container: Container, is_gpu: bool, device: int, threads: int):
        self.container = container
        self.is_gpu = is_gpu
        self.direct = not is_gpu or _storage_driver_ready()
        if self.direct:
            self.handle = cpp.gds_file_handle(_same_file(container), False, is_gpu)
            self.reader: Any = cpp.gds_file_reader(threads, is_gpu, device)
        else:
            self.reader = cpp.nogds_file_reader(False, BOUNCE_KIB, threads, True, device)
        self.pending: deque[tuple[int, int, str, int]] = deque()  # (request, expected result, tensor, bytes)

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

    def close(self) -> None:
        """Ends every request in flight, collected or not: the module's reader
        joins all its workers as it goes (in native code, where no interrupt
        reaches), which no request identifier lost to an interrupt escapes."""
        self.reader = None
        self.pending.clear()


def direct_reads_mode() -> int:
    """How loads read raw tensors from storage: DIRECT_READS_VARIABLE as set
    at the first load of the process (the module's decoders read it once too)."""
    if not _direct_reads:
        text = os.environ.get(DIRECT_READS_VARIABLE) or "auto"
        if text not in DIRECT_READS_MODES:
            raise ValueError(f"{DIRECT_READS_VARIABLE}={text!r}: use one of "
                             f"{', '.join(map(repr, DIRECT_READS_MODES))}")
        _direct_reads.append(DIRECT_READS_MODES[text])
    return _direct_reads[0]


_direct_reads: list[int] = []


class StorageReads:
    """How one load reads one container's raw tensors: the mode, and the
    container's file open a second time with O_DIRECT (-1 where the mode
    needs none or the file system refuses it, and then reads go through the
    page cache). Closed by the load once none of its reads runs."""

    def __init__(self, container: Container, mode: int):
        self.mode = mode
        self.direct_fd = -1
        self._direct: Any = None
        if self.mode and hasattr(os, "O_DIRECT"):
            try:
                # A file object owns the descriptor from the moment it exists, so
                # a Ctrl-C at any point of the load leaves none open behind it.
                self._direct = open(_same_file(container), "rb", buffering=0)
                flags = fcntl.fcntl(self._direct.fileno(), fcntl.F_GETFL)
                fcntl.fcntl(self._direct.fileno(), fcntl.F_SETFL, flags | os.O_DIRECT)
                self.direct_fd = self._direct.fileno()
            except OSError:
                self.close()

    def close(self) -> None:
        self.direct_fd = -1
        direct, self._direct = self._direct, None
        if direct is not None:
            direct.close()


def read_into(container: Container, name: str, target: Any, file_offset: int, nbytes: int,
              storage: StorageReads | None = None) -> None:
    """Reads nbytes of a tensor with positioned reads on the calling thread,
    into host memory (around the page cache where `storage` says so)."""
    view = np.frombuffer(memoryview(target).cast("B"), dtype=np.uint8)
    if len(view) < nbytes or not view.flags.writeable:
        raise ValueError(f"{container.label}: tensor {printable(name)} has no room for {nbytes} bytes")
    if not nbytes:
        return
    direct_fd, mode = (storage.direct_fd, storage.mode) if storage is not None else (-1, 0)
    got, error = cpp.read_storage_fd(container.fd, direct_fd, file_offset, nbytes, view.ctypes.data, mode)
    if error:
        raise OSError(error, f"{container.label}: failed to read tensor {printable(name)}: {os.strerror(error)}")
    if got < nbytes:
        raise RuntimeError(f"{container.label}: failed to read tensor {printable(name)} (the file ended early)")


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


class LoadWork:
    """What one load has in flight: jobs on a pool of Python threads (the
    decoders and positioned reads release the interpreter lock), the requests
    of the module's readers, and `keep`, the destinations they write into.

    Used as a context manager around the load: leaving it, by a return or by
    any exception, waits until every worker has ended (jobs not started are
    dropped) and only then lets go of the destinations; the first exception
    stands, and an interrupt that came only while waiting is raised after.
    The pool's threads hold this object, so should the waiting thread be torn
    out of its wait anyway, the destinations and the readers stay alive until
    the last job ends, and the readers join their workers before they go.

    The thread that waits takes no lock that others need: an interrupt raised
    just after a `with lock:` took it leaves it held for good. It reads the
    counters alone and blocks on `_wakeup`, which workers release as jobs
    end; an interrupt leaves that lock as it was."""

    def __init__(self, threads: int, keep: Any = None):
        self.keep = keep
        self.reader: RawReader | None = None
        self.threads = threads
        self._state = threading.Lock()  # taken by the pool's threads only, around the changes below
        self._queue: deque[tuple[int, Job]] = deque()
        self._running = 0  # jobs taken or about to be: raised before `_stopping` is looked at
        self._stopping = False
        self._landed: deque[int] = deque()  # bytes of jobs finished, not yet reported
        self._failures: list[tuple[int, BaseException]] = []
        self._wakeup = threading.Lock()  # released by a worker whenever `_running` drops
        self._wakeup.acquire()
        if threads < 1:
            raise ValueError(f"threads must be at least 1, not {threads}")

    def __enter__(self) -> LoadWork:
        return self

    def __exit__(self, kind: object, error: BaseException | None, traceback: object) -> None:
        interrupt = wait_out(self._end_workers)
        self._release()
        if error is None and interrupt is not None:
            try:
                raise interrupt
            finally:
                interrupt = None

    def __del__(self) -> None:
        if "_wakeup" in self.__dict__:  # not when construction was cut short, before anything ran
            self._release()

    def open_reader(self, container: Container, is_gpu: bool, device: int) -> RawReader:
        self.reader = RawReader(container, is_gpu, device, self.threads)
        return self.reader

    def start(self, jobs: Iterable[Job]) -> None:
        self._queue.extend(enumerate(jobs))
        for _ in range(min(self.threads, len(self._queue))):
            threading.Thread(target=self._work, name="orvatensors-load").start()

    def finish(self, progress: Progress | None = None) -> None:
        """Waits for every job, reporting the bytes of each as it lands; after
        a failure, for the jobs running, then raises the first failure in job
        order."""
        while True:
            # The queue is looked at before the count: a job leaves the queue
            # only after its worker raised the count.
            over = (self._stopping or not self._queue) and self._running == 0
            while self._landed:
                nbytes = self._landed.popleft()
                if progress:
                    progress(nbytes)
            if over:
                break
            self._wakeup.acquire()
        if self._failures:
            raise min(self._failures, key=lambda failure: failure[0])[1]

    def _work(self) -> None:
        while True:
            with self._state:
                self._running += 1
                if self._stopping or not self._queue:
                    self._running -= 1
                    job = None
                else:
                    index, job = self._queue.popleft()
            if job is None:
                self._wake()
                return
            failure, nbytes = None, 0
            try:
                nbytes = job()
            except BaseException as error:
                failure = error
            del job
            with self._state:
                if failure is None:
                    self._landed.append(nbytes)
                else:
                    self._failures.append((index, failure))
                    self._stopping = True
                self._running -= 1
            failure = None  # this frame is in its traceback: no cycle through it
            self._wake()

    def _wake(self) -> None:
        try:
            self._wakeup.release()
        except RuntimeError:
            pass  # released already, and not yet taken back

    def _end_workers(self) -> None:
        """Returns once no job runs (none starts after this) and the readers
        have joined every worker. A worker raises the count before it looks
        at `_stopping`, so one that has not seen it set is counted here."""
        self._stopping = True
        if self.reader is not None:
            self.reader.close()
        while self._running:
            self._wakeup.acquire()

    def _release(self) -> None:
        reader, self.reader = self.reader, None
        if reader is not None:
            reader.close()  # joins its workers before their destinations go below
        self.keep = None
        self._queue.clear()  # jobs never started hold their destinations too
        self._failures = []


def run_decodes(jobs: Iterable[Job], threads: int, progress: Progress | None = None, keep: Any = None) -> None:
    """Runs the jobs on a pool of threads; the first failure is raised once
    none runs. `keep` (the memory the jobs write) is held until then."""
    with LoadWork(threads, keep) as work:
        work.start(jobs)
        work.finish(progress)


def _host_reads(container: Container, records: list[TensorRecord], view_of: Callable[[TensorRecord], Any],
                cast: str | None = None, storage: StorageReads | None = None, landings: Any = None) -> list[Job]:
    """Jobs that read the raw records into their host memory: pieces of about
    HOST_PIECE_BYTES in file order, large tensors split, small ones grouped.
    A floating record that dtype= casts is read piece by piece into the
    thread's scratch and cast from there into its memory. Pieces read as
    stored are announced to `landings` (signing/landings.py) and told as they land."""
    jobs: list[Job] = []
    pieces: list[Piece] = []
    gathered = 0

    def close() -> None:
        nonlocal pieces, gathered
        if pieces:
            if landings is not None:
                landings.expect(container.fd, [(offset, length) for _, _, offset, length, change in pieces
                                               if change is None])
            jobs.append(_read_pieces(container, pieces, gathered, storage, landings))
            pieces, gathered = [], 0

    for record in sorted(records, key=lambda r: r.payload_offset):
        view = memoryview(view_of(record)).cast("B")
        start = container.payload_start + record.payload_offset
        landing = dtypes.landing_dtype(record.dtype, cast)
        change = (record.dtype, landing) if landing != record.dtype else None
        wide, narrow = (dtypes.element_size(landing), dtypes.element_size(record.dtype)) if change else (1, 1)
        for offset in range(0, record.logical_nbytes, HOST_PIECE_BYTES):
            length = min(HOST_PIECE_BYTES, record.logical_nbytes - offset)
            pieces.append((record.name, view[offset * wide // narrow:(offset + length) * wide // narrow],
                           start + offset, length, change))
            gathered += length
            if gathered >= HOST_PIECE_BYTES:
                close()
    close()
    return jobs


def _read_pieces(container: Container, pieces: list[Piece], nbytes: int, storage: StorageReads | None,
                 landings: Any) -> Job:
    ahead = memory.strategy().fault_ahead

    def read() -> int:
        for name, view, file_offset, length, change in pieces:
            address = np.frombuffer(view, dtype=np.uint8).ctypes.data if ahead or landings is not None else 0
            if ahead:
                fault_in(address, len(view))
            if change is None:
                read_into(container, name, view, file_offset, length, storage)
                if landings is not None:
                    landings.landed(container.fd, file_offset, address, length, view)
            else:
                scratch = _scratch(length)
                read_into(container, name, scratch, file_offset, length, storage)
                dtypes.cast_into(scratch, change[0], np.frombuffer(view, dtype=np.uint8), change[1])
        return nbytes
    return read


_thread_scratch = threading.local()  # goes with its thread: a load's pool ends with the load


def _scratch(nbytes: int) -> np.ndarray:
    """nbytes of this thread's scratch (at most HOST_PIECE_BYTES are ever asked for)."""
    held = getattr(_thread_scratch, "bytes", None)
    if held is None or len(held) < nbytes:
        held = _thread_scratch.bytes = np.empty(max(nbytes, 1 << 20), dtype=np.uint8)
    return held[:nbytes]


class _ScratchBudget:
    """Bytes of whole decoded tensors that wait to be cast to a narrower type,
    across the process: at most SCRATCH_BUDGET_BYTES at once, or one tensor
    alone when it is larger. Taken by the pool's threads only."""

    def __init__(self, limit: int):
        self.limit = limit
        self.used = 0
        self.changed = threading.Condition()

    def take(self, nbytes: int) -> None:
        with self.changed:
            while self.used and self.used + nbytes > self.limit:
                self.changed.wait()
            self.used += nbytes

    def give(self, nbytes: int) -> None:
        with self.changed:
            self.used -= nbytes
            self.changed.notify_all()


SCRATCH_BUDGET_BYTES = 256 << 20
_scratch_budget = _ScratchBudget(SCRATCH_BUDGET_BYTES)


def _budget_after_fork() -> None:
    """A child process has none of the threads that held scratch: its budget starts anew."""
    global _scratch_budget
    _scratch_budget = _ScratchBudget(SCRATCH_BUDGET_BYTES)


os.register_at_fork(after_in_child=_budget_after_fork)


def decode_cast(container: Container, record: TensorRecord, target: np.ndarray, landing: str) -> None:
    """Decodes a record that dtype= casts into `target` (the bytes of its
    landing type). Into a type as wide or wider, the record is decoded into
    the end of its own memory and widened in place from the front, piece by
    piece through the thread's scratch: a piece never reaches bytes not yet
    read. Into a narrower one, it is decoded whole into scratch memory under
    the process's budget, then cast."""
    stored, wide = record.logical_nbytes, len(target)
    step = HOST_PIECE_BYTES // 8 * dtypes.element_size(record.dtype)
    if wide >= stored:
        source = target[wide - stored:]
        decode_record(container, record, source.ctypes.data, False)
        for begin in range(0, stored, step):
            piece = _scratch(min(step, stored - begin))
            np.copyto(piece, source[begin:begin + len(piece)])
            out = begin * wide // stored
            dtypes.cast_into(piece, record.dtype, target[out:out + len(piece) * wide // stored], landing)
        return
    budget = _scratch_budget
    budget.take(stored)
    try:
        # A mapping of its own: its pages go back as it closes, whatever the allocator keeps.
        memory = mmap_module.mmap(-1, stored)
        try:
            source = np.frombuffer(memory, dtype=np.uint8)
            decode_record(container, record, source.ctypes.data, False)
            dtypes.cast_into(source, record.dtype, target, landing)
        finally:
            source = None
            try:
                memory.close()
            except BufferError:  # a traceback still holds a view of it: it goes with the last one
                pass
    finally:
        budget.give(stored)


def load_records(container: Container, records: list[TensorRecord], destination: Any, threads: int,
                 progress: Progress | None = None, cast: str | None = None, landings: Any = None) -> dict[str, Any]:
    """Loads the records into fresh destination memory, returned in record order;
    floating records as dtype `cast` when it is given (host memory only).
    `landings` (signing/landings.py), when given, hears of the file's
    ranges that land in host memory as stored, before the reads and as they land.

    The decodes and, for host memory, the reads of raw tensors run on a pool
    of threads, while this thread feeds raw tensors bound for a device to the
    readers."""
    admission.check_records(container, records)
    mode = direct_reads_mode()
    if not destination.is_gpu:
        admission.check_empty_shapes(container.label, [(r.name, r.dtype, r.shape, r.logical_nbytes) for r in records],
                                     destination.framework)
    landing = {record.name: dtypes.landing_dtype(record.dtype, cast) for record in records}
    owners: dict[str, Any] = {}
    addresses: dict[str, int] = {}
    if hasattr(destination, "reserve"):
        destination.reserve([landing_nbytes(record, cast) for record in records],
                            [storage_phase(container, record, cast) for record in records])
    for record in records:
        owners[record.name], addresses[record.name] = destination.allocate(landing[record.name], record.shape)

    raw = [r for r in records if not needs_decoder(r) and r.logical_nbytes]
    checked = [] if destination.is_gpu else \
        [r for r in records if reads_then_checks(r) and landing[r.name] == r.dtype]
    read_then_checked = {id(r) for r in checked}

    def decode(record: TensorRecord) -> Job:
        def run() -> int:
            if landing[record.name] == record.dtype:
                decode_record(container, record, addresses[record.name], destination.is_gpu)
            else:
                decode_cast(container, record, destination.byte_view(owners[record.name]), landing[record.name])
            return record.logical_nbytes
        return run

    def read_checked(record: TensorRecord) -> Job:
        offset = admission.payload_offset(container.payload_start, record.payload_offset, record.stored_nbytes)
        if landings is not None:
            landings.expect(container.fd, [(offset, record.stored_nbytes)])

        def run() -> int:
            cpp.read_checked_payload_fd(container.fd, container.label, record.name, offset, record.stored_nbytes,
                                        record.checksum_type, record.checksum, addresses[record.name])
            if landings is not None:
                landings.landed(container.fd, offset, addresses[record.name], record.stored_nbytes,
                                owners[record.name])
            return record.logical_nbytes
        return run

    jobs = [decode(r) for r in records if needs_decoder(r) and id(r) not in read_then_checked]
    jobs += [read_checked(r) for r in sorted(checked, key=lambda r: r.payload_offset)]
    storage = StorageReads(container, mode) if raw and not destination.is_gpu else None
    try:
        if not destination.is_gpu:
            jobs += _host_reads(container, raw, lambda r: destination.byte_view(owners[r.name]), cast, storage,
                                landings)
        if landings is not None:
            landings.begin(container.fd)
        with LoadWork(threads, keep=owners) as work:
            work.start(jobs)
            if raw and destination.is_gpu:
                reader = work.open_reader(container, destination.is_gpu, destination.device)
                for record in raw:
                    reader.submit(record.name, addresses[record.name],
                                  container.payload_start + record.payload_offset, record.logical_nbytes)
                reader.wait(progress)
            work.finish(progress)
    finally:
        if storage is not None:
            storage.close()  # after LoadWork, which waits out every read
    return {r.name: destination.finish(owners[r.name], landing[r.name], r.shape) for r in records}


def landing_nbytes(record: TensorRecord, cast: str | None) -> int:
    """The bytes a record takes once loaded with dtype=cast."""
    if cast is None or record.dtype not in dtypes.CAST_TYPES:
        return record.logical_nbytes
    return record.logical_nbytes // dtypes.element_size(record.dtype) * dtypes.element_size(cast)


class _Slots:
    """A destination that hands out memory allocated beforehand, in order:
    one file's share of a load whose tensors share one block."""

    def __init__(self, destination: Any, slots: list[tuple[Any, int]]):
        self._destination = destination
        self._slots = deque(slots)
        self.is_gpu = destination.is_gpu
        self.device = destination.device
        self.framework = getattr(destination, "framework", None)

    def allocate(self, dtype: str, shape: list[int]) -> tuple[Any, int]:
        return self._slots.popleft()

    def byte_view(self, owner: Any) -> np.ndarray:
        return self._destination.byte_view(owner)

    def finish(self, owner: Any, dtype: str, shape: list[int]) -> Any:
        return self._destination.finish(owner, dtype, shape)


def storage_phase(container: Container, record: TensorRecord, cast: str | None) -> int | None:
    """Where a tensor read straight into its memory starts within a
    page of the file: its memory starting as far within a page lets reads
    from storage land there around the page cache. None for what is decoded,
    cast, or too small to be read so."""
    if (needs_decoder(record) and not reads_then_checks(record)) or record.logical_nbytes < STRAIGHT_READ_BYTES \
            or dtypes.landing_dtype(record.dtype, cast) != record.dtype:
        return None
    phase = (container.payload_start + record.payload_offset) % mmap_module.PAGESIZE
    return phase if phase % max(dtypes.element_size(record.dtype), 1) == 0 else None


def allocate(destination: Any, entries: list[tuple[Container, TensorRecord]],
             cast: str | None = None) -> list[tuple[Any, int]]:
    """Memory for every entry's record as it lands, in order: one block in host memory."""
    if hasattr(destination, "reserve"):
        destination.reserve([landing_nbytes(record, cast) for _, record in entries],
                            [storage_phase(container, record, cast) for container, record in entries])
    return [destination.allocate(dtypes.landing_dtype(record.dtype, cast), record.shape) for _, record in entries]


def read_entries(entries: list[tuple[Container, TensorRecord]], destination: Any, threads: int,
                 progress: Progress | None, slots: list[tuple[Any, int]] | None = None,
                 cast: str | None = None, landings: Any = None) -> dict[str, Any]:
    """Loads the entries into their slots (fresh memory when None), the files
    in parallel, each with its share of the threads; returned in entry order.
    dtype=cast casts the floating ones as they land (host memory only);
    `landings` as load_records takes it."""
    if slots is None:
        slots = allocate(destination, entries, cast)
    by_file: dict[int, tuple[Container, list[int]]] = {}
    for position, (container, _) in enumerate(entries):
        by_file.setdefault(id(container), (container, []))[1].append(position)
    files = list(by_file.values())
    lock = threading.Lock()

    def advance(nbytes: int) -> None:
        if progress is not None:
            with lock:
                progress(nbytes)

    parallel = max(1, min(len(files), threads))
    per_file = max(1, threads // parallel)

    def load(container: Container, positions: list[int]) -> dict[str, Any]:
        return load_records(container, [entries[i][1] for i in positions],
                            _Slots(destination, [slots[i] for i in positions]), per_file, advance, cast, landings)

    if parallel == 1:
        loaded = [load(container, positions) for container, positions in files]
    else:
        from concurrent.futures import ThreadPoolExecutor  # only loads of several files need it

        with ThreadPoolExecutor(parallel, thread_name_prefix="orvatensors-shard") as pool:
            futures = [pool.submit(load, container, positions) for container, positions in files]
            # Every file ends before the first failure is raised: their memory must outlive the reads.
            errors = [future.exception() for future in futures]
            for error in errors:
                if error is not None:
                    raise error
            loaded = [future.result() for future in futures]
    merged: dict[str, Any] = {}
    for part in loaded:
        merged.update(part)
    return {record.name: merged[record.name] for _, record in entries}


def map_records(container: Container, records: list[TensorRecord], framework: str, threads: int,
                progress: Callable[[int], None] | None, cast: str | None = None,
                checks: list[tuple[int, Job]] | None = None) -> dict[str, Any]:
    """Raw tensors as views of a private mapping; the rest loaded normally,
    those that dtype=cast changes among them. With `checks`, (bytes, job)
    that checks the checksum of each mapped tensor is added there: the
    caller runs them before it returns the tensors."""
    def mappable(record: TensorRecord) -> bool:
        size = dtypes.element_size(record.dtype) or 1
        return (record.is_raw and record.logical_nbytes > 0
                and (container.payload_start + record.payload_offset) % size == 0
                and dtypes.landing_dtype(record.dtype, cast) == record.dtype)

    mapped = [r for r in records if mappable(r)]
    loaded = load_records(container, [r for r in records if not mappable(r)], HostDestination(framework), threads,
                          progress, cast)
    if mapped:
        mapping = mmap_module.mmap(container.fd, 0, access=mmap_module.ACCESS_COPY)
        if framework == "torch":
            import torch

            whole = torch.frombuffer(mapping, dtype=torch.uint8)
        for record in mapped:
            start = container.payload_start + record.payload_offset
            shape = dtypes.array_shape(record.dtype, record.shape)
            if framework == "torch":
                view = whole[start:start + record.logical_nbytes].view(dtypes.torch_dtype(record.dtype))
                loaded[record.name] = view.reshape(shape)
            else:
                np_dtype = dtypes.numpy_dtype(record.dtype)
                count = record.logical_nbytes // np_dtype.itemsize
                loaded[record.name] = np.frombuffer(mapping, np_dtype, count, start).reshape(shape)
        if checks is not None:
            checks += _mapped_checks(container, mapping, [r for r in mapped if r.checksum_type])
    return {r.name: loaded[r.name] for r in records}


def _mapped_checks(container: Container, mapping: mmap_module.mmap,
                   records: list[TensorRecord]) -> list[tuple[int, Job]]:
    """Jobs that check the checksums of mapped tensors over the very pages
    their views show: read through the mapping, the page cache's pages are
    mapped in, not copied, and the tensors find them there when used."""
    base = np.frombuffer(mapping, dtype=np.uint8)

    def check(record: TensorRecord) -> Job:
        def run() -> int:
            start = admission.payload_offset(container.payload_start, record.payload_offset, record.stored_nbytes)
            if start + record.stored_nbytes > base.nbytes:  # the file was cut short after it was parsed
                raise RuntimeError(f"{container.label}: failed to read ORVA tensor payload")
            cpp.verify_payload_buffer(base.ctypes.data + start, container.label, record.name, record.stored_nbytes,
                                      record.checksum_type, record.checksum)
            return record.logical_nbytes
        return run

    return [(record.logical_nbytes, check(record)) for record in records]


def execute(plan: Any, threads: int, progress: Progress | None, landings: Any = None) -> dict[str, Any]:
    """Runs a load plan (plan.py): the tensors it names, in its order;
    `landings` as load_records takes it (mapped plans tell it nothing)."""
    if not plan.mapped:
        return read_entries(plan.entries, plan.destination, threads, progress, cast=plan.cast, landings=landings)
    loaded: dict[str, Any] = {}
    checks: list[tuple[int, Job]] | None = [] if plan.verify_mapped else None
    containers = list({id(container): container for container, _ in plan.entries}.values())
    for container in containers:
        records = [record for owner, record in plan.entries if owner is container]
        loaded.update(map_records(container, records, plan.destination.framework, threads, progress, plan.cast,
                                  checks))
    if checks:
        # Every file's on one pool, the largest first, so that no thread is left with one at the end.
        run_decodes([job for _, job in sorted(checks, key=lambda check: -check[0])], threads, progress)
    return {record.name: loaded[record.name] for _, record in plan.entries}
