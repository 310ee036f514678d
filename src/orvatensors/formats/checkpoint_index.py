"""Checkpoint indexes: model.orva.index.json, or model.safetensors.index.json
as transformers writes it, {"metadata": {"total_size": bytes, ...},
"weight_map": {tensor name: file name}}; the files sit beside the index."""
from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any

from orvatensors.storage import atomic
from orvatensors.storage.regular_file import open_regular
from orvatensors.formats.safetensors_header import SMALL_DOCUMENT, append_bytes, layout_fits, unique_object

ORVA_SUFFIX, SAFETENSORS_SUFFIX, INDEX_SUFFIX = ".orva", ".safetensors", ".index.json"
INDEX_SUFFIXES = (ORVA_SUFFIX + INDEX_SUFFIX, SAFETENSORS_SUFFIX + INDEX_SUFFIX)
WEIGHT_SUFFIXES = (ORVA_SUFFIX, SAFETENSORS_SUFFIX)
ORVA_INDEX = "model.orva.index.json"
MAX_INDEX_BYTES = 100 << 20


@dataclass
class Checkpoint:
    """What a path names: the files of a checkpoint, in order, and its index."""

    label: str  # the path as given, which messages begin with
    directory: str
    files: list[str]  # paths of the shards
    index: str | None = None  # path of the index, if there is one
    weight_map: dict[str, str] | None = None  # tensor -> file name; None: every tensor of the files
    index_metadata: dict[str, Any] = field(default_factory=dict)
    index_identity: tuple[int, ...] | None = None  # of the index file read (file_identity)


def file_identity(found: os.stat_result) -> tuple[int, ...]:
    """What tells one index file from the next: every save replaces it by a new file."""
    return found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns, found.st_ctime_ns


def read_index(index: str, label: str) -> Checkpoint:
    """The checkpoint an index describes; its file names must name files
    beside it (no directories, so an index cannot reach other places)."""
    with open_regular(index) as f:
        identity = file_identity(os.fstat(f.fileno()))
        text = f.read(MAX_INDEX_BYTES + 1)
    if len(text) > MAX_INDEX_BYTES:
        raise ValueError(f"{index}: a checkpoint index larger than {MAX_INDEX_BYTES >> 20} MiB")
    # Checked before json builds anything: nesting or breadth then cost no more than the text.
    if len(text) > SMALL_DOCUMENT and not layout_fits(text, "index")[0]:
        raise ValueError(f"{index}: invalid checkpoint index: not the layout of one ({{\"metadata\": {{...}}, "
                         "\"weight_map\": {tensor: file}}, objects of strings and numbers)")
    try:
        document = json.loads(text.decode("utf-8"), object_pairs_hook=unique_object)
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise ValueError(f"{index}: invalid checkpoint index: {error}") from None
    weight_map = document.get("weight_map") if isinstance(document, dict) else None
    metadata = document.get("metadata", {}) if isinstance(document, dict) else None
    if not isinstance(weight_map, dict) or not isinstance(metadata, dict):
        raise ValueError(f"{index}: invalid checkpoint index: it needs a \"weight_map\" object (and \"metadata\", "
                         "when present, an object)")
    for name, file_name in weight_map.items():
        if (not isinstance(file_name, str) or file_name in ("", ".", "..") or "\0" in file_name
                or os.path.basename(file_name) != file_name):
            # A value of another type is named by its type: its text may be as long as the index.
            shown = repr(file_name) if isinstance(file_name, str) else f"a JSON {type(file_name).__name__}"
            raise ValueError(f"{index}: tensor {name}: {shown} is not the name of a file beside the index")
    directory = os.path.dirname(os.path.abspath(index))
    files = [os.path.join(directory, name) for name in sorted(set(weight_map.values()))]
    return Checkpoint(label, directory, files, index, weight_map, metadata, identity)


def write_index(path: str, document: dict[str, Any], durable: bool = True) -> None:
    """Writes an index in place of the old one, flushed, as every save is
    (atomic.replace_file)."""
    text = (json.dumps(document, indent=2) + "\n").encode("utf-8")
    atomic.replace_file(path, lambda staged: append_bytes(staged.fd, text), durable=durable)
