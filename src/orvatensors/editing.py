"""Changing the metadata of a finished ORVA container by appending a footer
overlay; the payload is never rewritten.

Readers look only at the newest overlay, so each one must carry every change
wanted over the base metadata: the changes made by earlier overlays are
carried forward together with the new ones.

An append cut off at any byte leaves the file reading as the previous edit
left it (journal.py); the appended bytes are flushed to disk before the edit
returns (durable=False skips the flushes)."""
from __future__ import annotations

import json
import os
from typing import Any

from orvatensors import cpp, journal, native
from orvatensors.container import Container
from orvatensors.convert import STRUCTURAL_KEYS
from orvatensors.escaping import escapes_messages
from orvatensors.writing import check_metadata


def parse_assignment(text: str) -> tuple[str, Any]:
    """KEY=VALUE; VALUE is read as JSON when that gives a value the metadata
    can hold (non-negative integer, true/false, a list of strings or of
    integers, a quoted string), else taken as the literal text."""
    key, separator, raw = text.partition("=")
    if not separator or not key:
        raise ValueError(f"expected KEY=VALUE, got {text!r}")
    try:
        value = json.loads(raw)
        check_metadata({key: value})
    except (ValueError, TypeError):
        value = raw
    return key, value


@escapes_messages
def edit_metadata(path: str | os.PathLike[str], changes: dict[str, Any], *, durable: bool = True) -> int:
    """Sets metadata keys of an ORVA container; returns the generation of the
    footer overlay written."""
    path = os.fspath(path)
    append = native.entry("append_footer_overlay_file", "editing metadata")
    check_metadata(changes)
    for key in changes:
        if key in STRUCTURAL_KEYS:
            raise ValueError(f"{key} describes the container's layout and cannot be changed by an overlay")
    real = os.path.realpath(path)
    journal.recover(real, durable)
    with Container(path) as container:
        if container.kind != "ORVA":
            raise ValueError(f"{path}: metadata edits apply to ORVA containers only")
        overlay_state = container.parsed["footer_overlay"]
        carried = _earlier_changes(container) if overlay_state["present"] else {}
        generation = overlay_state["generation"] + 1
    overlay = {**carried, **changes}
    with journal.recording(real, durable):
        append(path, overlay, generation)
    with Container(path) as check:  # the file must still parse, with the new values
        for key, value in changes.items():
            if check.metadata.get(key) != value:
                raise RuntimeError(f"{path}: the overlay was written but {key} reads back as "
                                   f"{check.metadata.get(key)!r}")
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
