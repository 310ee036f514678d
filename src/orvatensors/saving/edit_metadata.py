"""Changing the metadata of a finished ORVA container by appending a footer
overlay; the payload is never rewritten.

Readers look only at the newest overlay, so each one must carry every change
wanted over the base metadata: the changes made by earlier overlays are
carried forward together with the new ones.

Edits of one file take turns on a lock of the file. An append cut off at any
byte leaves the file reading as the previous edit left it (storage/edit_record.py); the
appended bytes are flushed to disk before the edit returns (durable=False
skips the flushes)."""
from __future__ import annotations

import json
import os
import shlex
import stat
from collections.abc import Callable
from typing import Any

from orvatensors import cpp
from orvatensors.storage import atomic
from orvatensors.storage import edit_record
from orvatensors.formats import native
from orvatensors.formats.container import Container
from orvatensors.saving.file_conversion import STRUCTURAL_KEYS
from orvatensors.formats.escaping import escapes_messages
from orvatensors.saving.container_writer import check_metadata


STORABLE = ("metadata holds text, true/false, integers in [0, 2**64) and lists of text or of integers in "
            "[0, 2**32)")


def parse_assignment(text: str) -> tuple[str, Any]:
    """KEY=VALUE, VALUE read as JSON: a quoted string, a non-negative integer,
    true/false, or a list of strings or of integers. Anything else (a float,
    a negative integer, null, an object, a bare word) is refused, with the
    quoted form that stores it as text: a value never turns into text
    unasked."""
    key, separator, raw = text.partition("=")
    if not separator or not key:
        raise ValueError(f"expected KEY=VALUE, got {text!r}")
    quoted = shlex.quote(f"{key}={json.dumps(raw, ensure_ascii=False)}")
    try:
        value = json.loads(raw)
    except ValueError:
        raise ValueError(f"{text}: the value is not JSON; quote it to store it as text: {quoted}") from None
    try:
        check_metadata({key: value})
    except TypeError:
        raise ValueError(f"{text}: {_kind(value)} cannot be stored typed ({STORABLE}); quote it to store it as "
                         f"text: {quoted}") from None
    return key, value


def _kind(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, float):
        return "a float"
    if isinstance(value, int):
        return "a negative integer" if value < 0 else "an integer of 2**64 or more"
    if isinstance(value, dict):
        return "an object"
    return "this list"


@escapes_messages
def edit_metadata(path: str | os.PathLike[str], changes: dict[str, Any], *, durable: bool = True) -> int:
    """Sets metadata keys of an ORVA container; returns the generation of the
    footer overlay written."""
    path = os.fspath(path)
    append = native.entry("append_footer_overlay_file", "editing metadata")
    if not changes:
        raise ValueError(f"{path}: no metadata changes given; an edit sets at least one key")
    check_metadata(changes)
    for key in changes:
        if key in STRUCTURAL_KEYS:
            raise ValueError(f"{key} describes the container's layout and cannot be changed by an overlay")
    with edit_record.locked(path) as (fd, real):
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path}: metadata edits apply to ORVA containers only")
        _check_writable(path, real)
        edit_record.recover(real, fd, durable)
        generation = _append(path, fd, real, changes, append, durable)
        with Container(path) as check:  # the file must still parse, with the new values
            for key, value in changes.items():
                if check.metadata.get(key) != value:
                    raise RuntimeError(f"{path}: the overlay was written but {key} reads back as "
                                       f"{check.metadata.get(key)!r}")
    return generation


def _check_writable(path: str, real: str) -> None:
    """Refuses, before anything is appended, a file this process may not
    write (PermissionError, a read-only file system's OSError), naming it."""
    try:
        os.close(os.open(real, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC))
    except OSError as error:
        raise OSError(error.errno, f"{error.strerror}: a metadata edit appends to the file", path) from None


def _append(path: str, fd: int, real: str, changes: dict[str, Any],
            append: Callable[[str, dict[str, Any], int], None], durable: bool) -> int:
    """Appends the overlay carrying the earlier changes and these to the
    locked file; returns its generation."""
    with Container(path) as container:
        if container.kind != "ORVA":
            raise ValueError(f"{path}: metadata edits apply to ORVA containers only")
        overlay_state = container.parsed["footer_overlay"]
        carried = _earlier_changes(container) if overlay_state["present"] else {}
        generation = overlay_state["generation"] + 1
    overlay = {**carried, **changes}
    try:
        with edit_record.recording(real, fd, durable):
            try:
                append(path, overlay, generation)
            except RuntimeError as error:
                # The module cuts a failed append back: the probe writes past where it would have ended.
                reach = os.path.getsize(real) + 4 * len(repr(overlay)) + 64 * len(overlay) + 4096
                atomic.raise_write_failure(error, path, "ORVA", reach)
                raise
    except OSError as error:  # the record's writes, and the above
        if not isinstance(error, atomic.WriteError):
            atomic.raise_write_failure(error, path, "ORVA", 0)
        raise
    return generation


def _earlier_changes(container: Container) -> dict[str, Any]:
    """The entries of the current overlay: the merged metadata where it differs
    from the base container's own (parsed up to the base size)."""
    try:
        base = cpp.parse_metadata_fd(container.fd, container.label, container.parsed["payload_end"])["metadata"]
    except RuntimeError:
        base = {}  # keep everything: correct, only larger
    return {key: value for key, value in container.metadata.items()
            if key not in STRUCTURAL_KEYS and (key not in base or base[key] != value
                                               or type(base[key]) is not type(value))}
