"""The orvatensors command line.

    orvatensors inspect FILE [--json] [--digest] [--chunks] [--verbose] [--header-length N]
    orvatensors verify FILE [--strict] [--signature SIG --cert PEM [--chain PEM] --roots PEM]
    orvatensors verify PATH --signature model.sig --roots PEM [--ignore-unsigned-files] [--ignore PATH]
    orvatensors sign PATH --key PEM --cert PEM [--chain PEM] [--output model.sig] [--method files|shards]
                          [--shard-size N] [--ignore PATH ...] [--padding pkcs1|pss]
    orvatensors load FILE [--device cuda:0] [--framework numpy|torch|pt] [--mmap]
    orvatensors convert SRC DST [--compress zstd [--level 1-22]] [--checksum crc32|sha256|none]
                                [--shuffle auto|on|off] [--chunk-size BYTES] [--to orva|safetensors]
                                [--threads N]
    orvatensors edit FILE KEY=JSON...
    orvatensors sample PATH        # a small ORVA container, a safetensors model (PATH.safetensors)
                                   # or a DIDIRE key/value cache (PATH.kv)
    orvatensors sample DIR --shards N   # a safetensors checkpoint directory of N shards

FILE may also be a checkpoint directory or its *.index.json (checkpoints/):
inspect, verify and load then show one section per shard and a total, and
convert writes a directory.

User errors print one line, "orvatensors: error: ...", and exit with status 1.
Everything printed passes through escaping.printable: text from files never
reaches the terminal raw, and an error stays on its one line. A reader that
goes away (inspect FILE | head) ends the command quietly with status 141, as
SIGPIPE ends other tools.
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import time
from collections import Counter
from collections.abc import Callable
from typing import NoReturn

from orvatensors import cpp
from orvatensors.cli.output import PROG, UNVERIFIED, UserError, error_line, safetensors_note, say, timed_load
from orvatensors.storage.atomic import WriteError
from orvatensors.formats.escaping import printable

ZSTD_LEVELS = range(1, 23)  # those of writing.ZSTD_LEVELS, without importing NumPy to parse arguments


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        error_line(message)
        sys.exit(1)


def whole_number(least: int, what: str, most: int = 2**64 - 1) -> Callable[[str], int]:
    """An argument type: an integer from `least` to `most`, refused here (one
    line) rather than by the module's argument conversion."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise argparse.ArgumentTypeError(f"expected {what} of at least {least}, got {text!r}")
        if value > most:
            raise argparse.ArgumentTypeError(f"expected {what} of at most {most}, got {text!r}")
        return value
    return parse


def zstd_level(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value not in ZSTD_LEVELS:
        raise argparse.ArgumentTypeError(f"expected a ZSTD level from {ZSTD_LEVELS[0]} (fastest) to "
                                         f"{ZSTD_LEVELS[-1]} (smallest), got {text!r}")
    return value


def command_inspect(args: argparse.Namespace) -> int:
    from orvatensors.cli import report
    from orvatensors.formats.container import Container

    lines = report.runtime_lines() if args.verbose else []
    if args.header_length is not None:
        say(*lines)
        return _checksum_region(args.file, args.header_length)
    if _names_checkpoint(args.file):
        from orvatensors.cli import checkpoint_commands

        return checkpoint_commands.inspect(args)
    with Container(args.file) as container:
        if args.json:
            # JSON escapes every control character but DEL.
            document = report.json_document(container, digest=args.digest)
            print(json.dumps(document, indent=2).replace("\x7f", "\\u007f"))
            return 0
        lines += report.text_lines(container, digest=args.digest, chunks=args.chunks)
    say(*lines)
    return 0


def _checksum_region(path: str, header_length: int) -> int:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        size = os.fstat(fd).st_size
        crc = cpp.payload_crc32_fd(fd, path, header_length, size)
        sha = cpp.payload_sha256_fd(fd, path, header_length, size)
    finally:
        os.close(fd)
    say(f"file: {path} ({size} bytes)", f"payload region: [{header_length}, {size})", f"payload crc32: {crc:08x}",
        f"payload sha256: {sha.hex()}")
    return 0


def command_verify(args: argparse.Namespace) -> int:
    if args.signature and (not args.roots or (args.chain and not args.cert)):
        raise UserError("--signature needs --cert and --roots (and --chain when there are intermediates) for a "
                        "detached signature, or --roots alone for a signature bundle (model.sig)")
    if args.signature and not args.cert:
        from orvatensors.cli import signing_commands  # NumPy is not needed: a fresh process starts sooner

        return signing_commands.verify(args)

    from orvatensors.formats.container import Container
    from orvatensors.cli.progress import Progress
    from orvatensors.cli.report import payload_digests
    from orvatensors.loading.verify import check_payloads

    if args.ignore_unsigned_files or args.ignore:
        raise UserError("--ignore-unsigned-files and --ignore apply to a signature bundle: give --signature "
                        "model.sig --roots ROOTS.pem")
    if _names_checkpoint(args.file):
        from orvatensors.cli import checkpoint_commands

        if args.signature:
            raise UserError(f"{args.file}: a detached signature covers one file; sign the folder "
                            "(orvatensors sign) and verify it with --signature model.sig --roots ROOTS.pem")
        return checkpoint_commands.verify(args, args.threads or os.cpu_count() or 2)
    with Container(args.file) as container:
        total = sum(r.logical_nbytes for r in container.records) or None
        with Progress("verify", total) as bar:
            checks = check_payloads(container, args.threads or os.cpu_count() or 2, bar.advance)
        start, end, crc, sha = payload_digests(container)
        count = len(container.entries) if container.kind == "DIDIRE" else len(container.records)
    items = "entries" if container.kind == "DIDIRE" else "tensors"
    say(f"file: {args.file} ({container.kind}, {count} {items})")
    names = [printable(c.name) for c in checks]
    statuses = [c.status if c.ok else "FAILED" for c in checks]
    width, status_width = max(map(len, names), default=0), max(map(len, statuses), default=0)
    for check, name, status in zip(checks, names, statuses):
        say(f"  {status:{status_width}}  {name:{width}}  {check.detail}".rstrip())
    say(f"payload region: [{start}, {end}), crc32 {crc:08x}, sha256 {sha.hex()}")
    counts = Counter(statuses)
    say("counts: " + "; ".join(f"{counts[status]} {status}" for status in ("verified", *UNVERIFIED, "FAILED")))
    unverified = sum(counts[status] for status in UNVERIFIED)
    if unverified and not args.strict:
        if container.kind == "safetensors":
            say(safetensors_note(args.file, "OUT.orva"))
        else:
            remedy = ("convert adds them (it stores CRC-32 by default)" if container.kind == "ORVA"
                      else "save_kv_file adds them (it stores SHA-256 by default)")
            say(f"note: {unverified} {items} carry no checksum; {remedy}")
    failures = counts["FAILED"]
    if args.signature:
        failures += not _signature_verdict(args)
    say(f"verify: {len(checks)} checked, {failures} failed")
    if unverified and args.strict:
        error_line(f"{args.file}: {unverified} of {len(checks)} {items} unverified: no checksum covers them "
                   "(--strict)")
        return 1
    return 1 if failures else 0


def _signature_verdict(args: argparse.Namespace) -> bool:
    try:
        from orvatensors.cli import signature
    except ImportError:
        raise UserError("signature verification needs orvatensors.cli.signature, which this build lacks") from None
    verdict = signature.verify_detached_signature(args.file, args.signature, args.cert, args.chain or os.devnull,
                                                  args.roots, args.algorithm)
    ok = signature.verdict_ok(verdict)
    say(f"signature: {'trusted' if ok else 'NOT TRUSTED'}")
    say(*(f"  {line}" for line in signature.verdict_summary(verdict)))
    return ok


def command_sign(args: argparse.Namespace) -> int:
    from orvatensors.cli import signing_commands

    return signing_commands.sign(args)


def command_load(args: argparse.Namespace) -> int:
    from orvatensors.formats.container import Container

    if _names_checkpoint(args.file):
        from orvatensors.cli import checkpoint_commands

        return checkpoint_commands.load(args)
    with Container(args.file) as container:
        total = sum(r.logical_nbytes for r in container.records) or sum(
            e["logical_nbytes"] for e in container.entries)
    loaded, seconds = timed_load(args, total)
    what = f"{len(loaded)} {'tensors' if isinstance(loaded, dict) else 'entries'}"
    place = "host memory" if args.device == "cpu" else args.device
    say(f"loaded {what}, {total} bytes, from {args.file} into {place} ({args.framework}"
        f"{', mapped' if args.mmap else ''}) in {seconds:.3f} s: {total / max(seconds, 1e-9) / 1e9:.2f} GB/s")
    return 0


def command_convert(args: argparse.Namespace) -> int:
    from orvatensors.checkpoints.convert_file import convert_file
    from orvatensors.cli.progress import Progress

    if args.level is not None and not args.compress:
        raise UserError(f"--level {args.level} sets the ZSTD level; it needs --compress zstd")
    shuffle = {"auto": "auto", "on": True, "off": False}[args.shuffle]
    checksum = None if args.checksum == "none" else args.checksum
    started = time.perf_counter()
    with Progress("convert", _tensor_bytes(args.src)) as bar:
        direction = convert_file(args.src, args.dst, compression=args.compress, level=args.level or 3,
                                 checksum=checksum, shuffle=shuffle, chunk_size=args.chunk_size,
                                 progress=bar.stage, to=args.to, threads=args.threads)
    if os.path.isdir(args.dst):
        from orvatensors.checkpoints.convert_file import bytes_on_disk

        size = bytes_on_disk(args.dst)
    else:
        size = os.path.getsize(args.dst)
    say(f"converted {args.src} -> {args.dst} ({direction}), {size} bytes in {time.perf_counter() - started:.3f} s")
    return 0


def _tensor_bytes(path: str) -> int | None:
    """The bytes of the tensors a file or checkpoint holds; None when it
    cannot be read (the command itself then says why)."""
    from orvatensors.checkpoints.shards import Shards

    try:
        with Shards(path) as shards:
            return sum(record.logical_nbytes for _, record in shards.entries)
    except (OSError, ValueError, RuntimeError, TypeError):
        return None


def command_edit(args: argparse.Namespace) -> int:
    from orvatensors.saving.edit_metadata import edit_metadata, parse_assignment

    changes = dict(parse_assignment(text) for text in args.assignments)
    generation = edit_metadata(args.file, changes)
    say(*(f"  {key} = {value!r}" for key, value in changes.items()))
    say(f"edited {args.file}: {len(changes)} metadata entries set (footer overlay generation {generation})")
    return 0


def command_sample(args: argparse.Namespace) -> int:
    from orvatensors.cli import sample
    from orvatensors.checkpoints.load_file import load_file

    if args.shards is not None:
        files = sample.make_checkpoint_sample(args.path, args.shards)
        say(f"wrote {args.path}: safetensors checkpoint of {files} shards with its index and config.json")
        return 0
    if args.path.endswith(".safetensors"):
        model = sample.make_safetensors_sample(args.path)
        say(f"wrote {args.path}: safetensors model of {len(model)} tensors")
        return 0
    if args.path.endswith(".kv"):
        cache = sample.make_didire_sample(args.path)
        say(f"wrote {args.path}: DIDIRE key/value cache of {len(cache)} entries")
        return 0
    expected = sample.make_orva_sample(args.path)
    loaded = load_file(args.path)
    differing = [name for name, data in expected.items() if loaded[name].tobytes() != data]
    say(f"wrote {args.path}: {len(expected)} tensors; {len(expected) - len(differing)} load back identical "
        "to the bytes they were made from")
    if differing:
        raise UserError(f"{args.path}: tensor {differing[0]} loads back different from its source")
    return 0


def _names_checkpoint(path: str) -> bool:
    from orvatensors.checkpoints.shards import names_checkpoint

    return names_checkpoint(path)


def parser() -> Parser:
    top = Parser(prog=PROG, description="Inspect, verify, load, convert and edit ORVA and DIDIRE files.")
    top.add_argument("--version", action="version", version=f"{PROG} {sys.modules['orvatensors'].__version__}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)

    inspect = commands.add_parser("inspect", help="header, metadata, tensors and their checksums (the header only)")
    inspect.add_argument("file")
    inspect.add_argument("--json", action="store_true", help="one JSON document instead of text")
    inspect.add_argument("--digest", action="store_true", help="also CRC-32 and SHA-256 of the whole payload "
                                                               "(reads every payload byte)")
    inspect.add_argument("--chunks", action="store_true", help="list every chunk of chunked tensors")
    inspect.add_argument("--verbose", action="store_true", help="also the GPU runtime, storage driver and module "
                                                                "entries found")
    inspect.add_argument("--header-length", type=whole_number(0, "a byte offset"), metavar="N",
                         help="do not parse: checksum from offset N on")
    inspect.set_defaults(run=command_inspect)

    verify = commands.add_parser("verify", help="decode and check every payload, or check a signed model")
    verify.add_argument("file")
    verify.add_argument("--signature", metavar="SIG", help="signature bundle of the file or folder (model.sig); with "
                                                           "--cert, a detached signature over the file")
    verify.add_argument("--ignore-unsigned-files", action="store_true",
                        help="with a bundle: files present and not signed do not fail the check")
    verify.add_argument("--ignore", action="append", metavar="PATH",
                        help="with a bundle: a path of the folder (relative to it) to leave out")
    verify.add_argument("--cert", metavar="PEM", help="signer certificate")
    verify.add_argument("--chain", metavar="PEM", help="intermediate certificates")
    verify.add_argument("--roots", metavar="PEM", help="trusted root certificates")
    verify.add_argument("--algorithm", default="sha256", help="signature algorithm (default: %(default)s)")
    verify.add_argument("--strict", action="store_true", help="exit with status 1 when a tensor or entry has no "
                                                              "checksum (is unverified)")
    verify.add_argument("--threads", type=whole_number(1, "a thread count", 1024), help="decoding threads")
    verify.set_defaults(run=command_verify)

    sign = commands.add_parser("sign", help="sign a file or folder: a signature bundle of the digests of its files")
    sign.add_argument("path")
    sign.add_argument("--key", required=True, metavar="PEM", help="private key (RSA, ECDSA P-256 or P-384); an "
                      "encrypted one takes its passphrase from ORVATENSORS_KEY_PASSPHRASE or asks for it")
    sign.add_argument("--cert", required=True, metavar="PEM", help="the key's certificate (codeSigning)")
    sign.add_argument("--chain", metavar="PEM", help="intermediate certificates")
    sign.add_argument("--output", metavar="SIG", help="the bundle (default: PATH/model.sig for a folder, PATH.sig "
                                                      "for a file)")
    sign.add_argument("--method", choices=["files", "shards"], default="files",
                      help="a digest a file, or a digest a --shard-size range of each (default: %(default)s)")
    sign.add_argument("--shard-size", type=whole_number(1, "a byte count"), default=1_000_000_000, metavar="N",
                      help="bytes a range with --method shards (default: %(default)s)")
    sign.add_argument("--ignore", action="append", metavar="PATH",
                      help="a path of the folder (relative to it) to leave out; may repeat")
    sign.add_argument("--padding", choices=["pkcs1", "pss"], default="pkcs1", help="RSA signature scheme "
                                                                                   "(default: %(default)s)")
    sign.add_argument("--threads", type=whole_number(1, "a thread count", 1024), help="hashing threads")
    sign.set_defaults(run=command_sign)

    load = commands.add_parser("load", help="a timed load, with its throughput")
    load.add_argument("file")
    load.add_argument("--device", default="cpu", help="cpu (default), cuda or cuda:N")
    load.add_argument("--framework", default="numpy", choices=["numpy", "torch", "pt"])
    load.add_argument("--mmap", action="store_true", help="map raw tensors instead of reading them")
    load.add_argument("--threads", type=whole_number(1, "a thread count", 1024), help="reader and decoder threads")
    load.set_defaults(run=command_load)

    convert = commands.add_parser("convert", help="safetensors <-> ORVA: files (the target's name ending decides) "
                                  "or checkpoint directories")
    convert.add_argument("src")
    convert.add_argument("dst", help="DST.safetensors for safetensors, any other name for ORVA")
    convert.add_argument("--compress", choices=["zstd"], help="compress tensors where that pays off")
    convert.add_argument("--level", type=zstd_level, help="ZSTD level with --compress, 1 to 22 (default: 3)")
    convert.add_argument("--checksum", choices=["crc32", "sha256", "none"], default="crc32",
                         help="checksum of every payload, verified on load (default: %(default)s)")
    convert.add_argument("--shuffle", choices=["auto", "on", "off"], default="off",
                         help="byte-shuffle multi-byte elements: auto (where compressed), on, off (default)")
    convert.add_argument("--chunk-size", type=whole_number(1, "a byte count"), metavar="BYTES",
                         help="store tensors in chunks of BYTES")
    convert.add_argument("--to", choices=["orva", "safetensors"],
                         help="the target format (default: by DST's ending; for a directory, the other format)")
    convert.add_argument("--threads", type=whole_number(1, "a thread count", 1024),
                         help="compressing and checksumming threads (default: one per core)")
    convert.set_defaults(run=command_convert)

    edit = commands.add_parser("edit", help="change metadata by appending a footer overlay")
    edit.add_argument("file")
    edit.add_argument("assignments", nargs="+", metavar="KEY=JSON",
                      help='VALUE as JSON: 12, true, "text" (quoted), ["a", "b"], [1, 2]')
    edit.set_defaults(run=command_edit)

    sample = commands.add_parser("sample", help="write a small sample file")
    sample.add_argument("path", help="PATH.safetensors for a safetensors model, PATH.kv for a DIDIRE cache, "
                                    "else an ORVA container")
    sample.add_argument("--shards", type=int, metavar="N", help="a safetensors checkpoint directory of N shards")
    sample.set_defaults(run=command_sample)
    return top


def main(argv: list[str] | None = None) -> int:
    try:
        args = parser().parse_args(argv)
        status = args.run(args)
        sys.stdout.flush()  # a reader that went away shows here, not at exit
        return status
    except BrokenPipeError:
        _drop_standard_output()
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        return 130
    except WriteError as error:
        error_line(error)
    except OSError as error:
        error_line(f"{error.filename}: {error.strerror}" if error.filename and error.strerror else error)
    except KeyError as error:
        error_line(error.args[0] if error.args else error)
    except (UserError, RuntimeError, ValueError, TypeError, IndexError, OverflowError, UnicodeDecodeError,
            MemoryError) as error:
        error_line(error)
    return 1


def _drop_standard_output() -> None:
    """Points standard output at /dev/null, so that the interpreter's last
    flush at exit finds no closed pipe to complain about."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):  # no descriptor behind it (output captured in-process)
        pass
