"""inspect, verify and load of a checkpoint directory or index on the command
line: one section per shard, then the total."""
from __future__ import annotations

import argparse
import json
import os

from orvatensors.cli import report
from orvatensors.cli.output import error_line, safetensors_note, say, timed_load
from orvatensors.checkpoints.shards import Shards
from orvatensors.formats.container import Container
from orvatensors.formats.escaping import printable



def _title(shards: Shards) -> str:
    checkpoint, containers, count = shards.checkpoint, shards.containers, len(shards.entries)
    index = f"index {os.path.basename(checkpoint.index)}, " if checkpoint.index else ""
    return (f"checkpoint: {checkpoint.label} ({index}{len(containers)} shard{'s' if len(containers) != 1 else ''}, "
            f"{count} tensors)")


def _shard_title(position: int, count: int, container: Container) -> str:
    return f"== shard {position + 1} of {count}: {os.path.basename(container.path)}"


def _totals(shards: Shards) -> tuple[int, int, int]:
    """(tensors, logical bytes, bytes in files) of the checkpoint."""
    logical = sum(record.logical_nbytes for _, record in shards.entries)
    return len(shards.entries), logical, sum(c.size for c in shards.containers)


def inspect(args: argparse.Namespace) -> int:
    with Shards(args.file) as shards:
        checkpoint, containers = shards.checkpoint, shards.containers
        tensors, logical, stored = _totals(shards)
        stated = checkpoint.index_metadata.get("total_size")
        if args.json:
            print(json.dumps({"checkpoint": checkpoint.label, "index": checkpoint.index,
                              "index_metadata": checkpoint.index_metadata,
                              "shards": [report.json_document(c) for c in containers],
                              "total": {"shards": len(containers), "tensors": tensors, "logical_bytes": logical,
                                        "file_bytes": stored}}, indent=2))
            return 0
        lines = report.runtime_lines() + [_title(shards)]
        for position, container in enumerate(containers):
            lines.append(_shard_title(position, len(containers), container))
            lines += report.text_lines(container)
    note = f" (the index states total_size {stated})" if stated is not None and stated != logical else ""
    lines.append(f"total: {len(containers)} shards, {tensors} tensors, {logical} logical bytes{note}, "
                 f"{stored} bytes in files")
    say(*lines)
    return 0


def verify(args: argparse.Namespace, threads: int) -> int:
    from collections import Counter

    from orvatensors.cli.progress import Progress
    from orvatensors.loading.verify import DECODED, RAW, VERIFIED, check_payloads

    counts: Counter[str] = Counter()
    unverified_safetensors = False
    with Shards(args.file) as shards:
        say(_title(shards))
        total = sum(record.logical_nbytes for _, record in shards.entries) or None
        with Progress("verify", total) as bar:
            for position, container in enumerate(shards.containers):
                checks = check_payloads(container, threads, bar.advance)
                start, end, crc, sha = report.payload_digests(container)
                say(f"{_shard_title(position, len(shards.containers), container)} "
                    f"({container.kind}, {len(container.records)} tensors)")
                statuses = [c.status if c.ok else "FAILED" for c in checks]
                width = max((len(c.name) for c in checks), default=0)
                status_width = max(map(len, statuses), default=0)
                for check, status in zip(checks, statuses):
                    say(f"  {status:{status_width}}  {check.name:{width}}  {check.detail}".rstrip())
                say(f"payload region: [{start}, {end}), crc32 {crc:08x}, sha256 {sha.hex()}")
                counts.update(statuses)
                unverified_safetensors |= container.kind == "safetensors" and RAW in statuses
        count = len(shards.containers)
    checked = sum(counts.values())
    unverified = counts[DECODED] + counts[RAW]
    strict = getattr(args, "strict", False)
    say("counts: " + "; ".join(f"{counts[status]} {status}" for status in (VERIFIED, DECODED, RAW, "FAILED")))
    if unverified_safetensors and not strict:
        say(safetensors_note(args.file, "OUT_DIR"))
    say(f"verify: {count} shard{'s' if count != 1 else ''}, {checked} checked, {counts['FAILED']} failed")
    if unverified and strict:
        error_line(f"{args.file}: {unverified} of {checked} tensors unverified: no checksum covers them (--strict)")
        return 1
    return 1 if counts["FAILED"] else 0


def load(args: argparse.Namespace) -> int:
    with Shards(args.file) as shards:
        label = shards.label
        parts = []
        for container in shards.containers:
            records = [record for owner, record in shards.entries if owner is container]
            parts.append((os.path.basename(container.path), len(records), sum(r.logical_nbytes for r in records)))
    total = sum(nbytes for _, _, nbytes in parts)
    loaded, seconds = timed_load(args, total)
    for position, (name, count, nbytes) in enumerate(parts):
        say(f"  shard {position + 1} of {len(parts)}: {name}: {count} tensors, {nbytes} bytes")
    place = "host memory" if args.device == "cpu" else args.device
    say(f"loaded {len(loaded)} tensors, {total} bytes, from {label} ({len(parts)} shards) into {place} "
          f"({args.framework}{', mapped' if args.mmap else ''}) in {seconds:.3f} s: "
          f"{total / max(seconds, 1e-9) / 1e9:.2f} GB/s")
    return 0
