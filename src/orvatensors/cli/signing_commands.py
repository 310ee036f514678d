"""sign, and verify against a signature bundle, on the command line: the
signer's verdict, then one line a file of the model and the counts."""
from __future__ import annotations

import argparse
import os
from collections import Counter

from orvatensors.cli.output import say
from orvatensors.cli.signature import verdict_summary
from orvatensors.signing import signer as signing
from orvatensors.signing import verification as verifying

STATUSES = (verifying.VERIFIED, verifying.MISMATCHED, verifying.MISSING, verifying.UNSIGNED)


def sign(args: argparse.Namespace) -> int:
    signer = signing.load_signer(args.key, args.cert, args.chain, padding=args.padding)
    written = signing.sign_model(signer, args.path, output=args.output, method=args.method,
                                 shard_size=args.shard_size, ignore=args.ignore or (), threads=args.threads)
    say(f"signed {args.path} ({args.method}) by {signer.label}: wrote {written}")
    return 0


def verify(args: argparse.Namespace) -> int:
    verdict = verifying.verify(args.file, args.signature, args.roots, ignore_unsigned_files=args.ignore_unsigned_files,
                               ignore=args.ignore or (), threads=args.threads)
    say(f"signature: {'trusted' if verdict.trusted else 'NOT TRUSTED'} ({args.signature})")
    say(*(f"  {line}" for line in verdict_summary(verdict.signer)))
    width = max((len(status) for status in STATUSES), default=0)
    failed = 0
    for check in verdict.files:
        accepted = check.status == verifying.VERIFIED or (
            check.status == verifying.UNSIGNED and check.regular and verdict.unsigned_ignored)
        failed += not accepted
        status = check.status if accepted else check.status.upper()
        say(f"  {status:{width}}  {check.name}{f'  ({check.detail})' if check.detail else ''}")
    counts = Counter(check.status for check in verdict.files)
    ignored = " (ignored)" if verdict.unsigned_ignored and counts[verifying.UNSIGNED] else ""
    say("files: " + "; ".join(f"{counts[status]} {status}" for status in STATUSES) + ignored)
    say(f"verify: {os.fspath(args.file)}: {'OK' if verdict.ok else 'FAILED'}"
        f" ({len(verdict.files)} checked, {failed} failed{'' if verdict.trusted else ', signature not trusted'})")
    return 0 if verdict.ok else 1
