"""open(): a lazy handle on an ORVA container (or a safetensors file) that
parses it once and loads tensors, or slices of them, on demand; a checkpoint
directory or index opens as one handle across its files (checkpoints/handle.py)."""
from __future__ import annotations

import os
from contextlib import AbstractContextManager, nullcontext
from typing import Any

from orvatensors.loading import admission
from orvatensors.formats import dtypes
from orvatensors.formats.container import Container, TensorRecord
from orvatensors.loading.device import parse_device
from orvatensors.formats.escaping import escapes_messages
from orvatensors.loading.destinations import destination, numpy_to_framework
from orvatensors.loading.execute import default_threads, execute
from orvatensors.loading.plan import check_cast, plan_load
from orvatensors.loading.slicing import array_index, check_rank, read_slice
from orvatensors.signing.loads import SignedLoad, container_files


class ContainerHandle:
    """An open ORVA container. Use it as a context manager, or close() it:
    it holds one file descriptor until then."""

    def __init__(self, path: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu",
                 signed: SignedLoad | None = None, owns_signed: bool = False):
        self._signed = signed  # a signed open: nothing read from the file leaves before it matched
        self._owns_signed = owns_signed
        self._device = parse_device(device)
        destination(framework, self._device)  # refuses a framework or device it cannot load into, now
        self._framework = framework
        self._container = Container(path)
        if self._container.kind == "DIDIRE":
            self._container.close()
            raise ValueError(f"{self._container.label}: a DIDIRE file; load its entries with load_file")

    def keys(self) -> list[str]:
        """Tensor names, in directory order."""
        return [record.name for record in self._container.records]

    def metadata(self) -> dict[str, Any]:
        """The container's metadata, footer overlay changes included."""
        with self._reading():
            return dict(self._container.metadata)

    @escapes_messages
    def get_tensor(self, name: str, dtype: Any = None) -> Any:
        """The tensor; dtype= casts a floating one as load_file's does."""
        cast = dtypes.cast_target(dtype)
        check_cast(cast, self._device)
        record = self._open_record(name)
        # A destination of its own: its block must neither be shared with a
        # load on another thread nor outlive the tensor.
        target = destination(self._framework, self._device)
        return self._load(record, target, cast)

    def get_slice(self, name: str) -> TensorSlice:
        """A lazy view of one tensor: index it (slice[...]) to load part of it."""
        if self._device >= 0:
            raise ValueError("slices load into host memory; open the file with device='cpu' to slice")
        return TensorSlice(self, self._open_record(name))

    def close(self) -> None:
        self._container.close()
        if self._signed is not None and self._owns_signed:
            self._signed.close()

    def __enter__(self) -> ContainerHandle:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __contains__(self, name: object) -> bool:
        return name in self._container.by_name

    def _load(self, record: TensorRecord, target: Any, cast: str | None = None) -> Any:
        """One tensor, as every load runs: the plan of that record, executed."""
        plan = plan_load([(self._container, record)], target, None, None, self._container.label, cast=cast)
        with self._reading():
            return execute(plan, default_threads(), None)[record.name]

    def _reading(self) -> AbstractContextManager[None]:
        if self._signed is None:
            return nullcontext()
        return self._signed.reading(container_files([self._container]))

    def _open_record(self, name: str) -> TensorRecord:
        if self._container.fd < 0:
            raise ValueError(f"{self._container.label}: the handle is closed")
        return self._container.record(name)


class TensorSlice:
    """One tensor of an open container; indexing it reads only the bytes the
    index needs when the tensor is stored raw (a compressed, shuffled, chunked
    or checksummed tensor is decoded whole first, then indexed). Slices are
    NumPy arrays before any conversion, so a tensor of more than 64
    dimensions is refused (torch users load it whole with get_tensor)."""

    def __init__(self, handle: ContainerHandle, record: TensorRecord):
        self._handle = handle
        self._record = record

    def get_shape(self) -> list[int]:
        return list(self._record.shape)

    def get_dtype(self) -> str:
        return self._record.dtype

    @property
    def shape(self) -> tuple[int, ...]:
        return dtypes.array_shape(self._record.dtype, self._record.shape)

    @escapes_messages
    def __getitem__(self, index: Any) -> Any:
        handle, record = self._handle, self._record
        handle._open_record(record.name)  # refuses a closed handle
        container = handle._container
        check_rank(container.label, record.name, len(self.shape), handle._framework)
        admission.check_records(container, [record])
        admission.check_empty_shapes(container.label, [(record.name, record.dtype, record.shape,
                                                        record.logical_nbytes)], "numpy")
        if record.is_raw and record.checksum_type == 0:
            with handle._reading():
                array = read_slice(container.fd, container.label, record.name,
                                   container.payload_start + record.payload_offset, self.shape,
                                   dtypes.numpy_dtype(record.dtype), index)
        else:
            whole = handle._load(record, destination("numpy", -1))
            array = whole[array_index(index)]
        return numpy_to_framework(array, record.dtype, handle._framework)
