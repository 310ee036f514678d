"""Text from files reaches the terminal escaped: crafted tensor and entry
names, metadata keys and values, dtypes and the messages that quote them,
through inspect, verify, load, convert and their errors. An error stays one
line whatever the file holds."""
import json
import os
import re
import struct
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, crc_field
from kv_bytes import entry, kv_file
from orva_bytes import ARRAY, STRING, container, tensor
from orvatensors.cli.commands import main
from orvatensors.checkpoints.convert_file import convert_file
from orvatensors.formats.escaping import printable

# What a terminal acts on: C0 controls (line breaks among them), DEL, C1
# controls, line and paragraph separators, direction overrides and isolates,
# and lone surrogates (which cannot even be written as UTF-8).
UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069\ud800-\udfff]")

# id, text a file holds, how it is shown
CRAFTED = [
    ("escape-sequence", "\x1b[31mred\x1b[0m", r"\x1b[31mred\x1b[0m"),
    ("c1-control-sequence", "\u009b2J", r"\x9b2J"),
    ("line-feed", "forged\nline", r"forged\nline"),
    ("carriage-return", "over\rwrite", r"over\rwrite"),
    ("bell", "ring\x07", r"ring\x07"),
    ("delete", "del\x7f", r"del\x7f"),
    ("nul", "nul\x00byte", r"nul\x00byte"),
    ("direction-override", "abc\u202edcba", r"abc\u202edcba"),
    ("line-separator", "one\u2028two", r"one\u2028two"),
]


@pytest.mark.parametrize("text, shown", [
    ("plain text, ünïcödé ✓ and a back\\slash", "plain text, ünïcödé ✓ and a back\\slash"),
    ("tab\tstop", r"tab\tstop"),
    ("os\udcffbyte", r"os\xffbyte"),  # a non-UTF-8 byte of a path, kept by surrogateescape
    ("tag\U000e0041", r"tag\U000e0041"),
    *[(text, shown) for _id, text, shown in CRAFTED],
], ids=["printable", "tab", "surrogate-escaped-byte", "astral-format-character", *[c[0] for c in CRAFTED]])
def test_printable(text, shown):
    assert printable(text) == shown
    assert printable(shown) == shown  # escaping twice changes nothing


def assert_safe(output):
    for line in output.split("\n"):
        assert not UNSAFE.search(line), repr(line)


def run(capsys, *args):
    """The command line in this process: (status, stdout, stderr)."""
    status = main([os.fspath(a) for a in args])
    out, err = capsys.readouterr()
    assert_safe(out)
    assert_safe(err)
    return status, out, err


def one_error_line(err):
    assert err.startswith("orvatensors: error: ") and err.endswith("\n") and err.count("\n") == 1, repr(err)
    return err[len("orvatensors: error: "):-1]


@pytest.fixture(params=CRAFTED, ids=[c[0] for c in CRAFTED])
def crafted(request, tmp_path):
    """An ORVA file whose tensor name, metadata key and values hold the text,
    its one tensor failing its CRC-32; a DIDIRE file with the text as entry
    name and metadata; the text; its escaped form."""
    _id, text, shown = request.param
    orva = tmp_path / "crafted.orva"
    orva.write_bytes(container([tensor(text, "U8", (1,), checksum=(1, crc_field(b"\x02")))],
                               metadata=[(text, STRING, text), ("list", ARRAY, (STRING, [text]))],
                               payload=b"\x01").data)
    kv = tmp_path / "crafted.kv"
    kv.write_bytes(kv_file([entry(text)], metadata=[(text, STRING, text)], payload=bytes(4)).data)
    return orva, kv, text, shown


def test_inspect_escapes_what_the_file_holds(crafted, capsys):
    orva, kv, text, shown = crafted
    status, out, err = run(capsys, "inspect", orva)
    assert (status, err) == (0, "")
    assert f"  {shown} = '{shown}'" in out.splitlines()
    assert f"  list = ['{shown}']" in out.splitlines()
    assert any(line.split()[:2] == ["0", shown] for line in out.splitlines()), out

    status, out, err = run(capsys, "inspect", kv)
    assert (status, err) == (0, "")
    assert f"  {shown} = '{shown}'" in out.splitlines()
    assert any(line.split()[:2] == ["0", shown] for line in out.splitlines()), out


def test_inspect_json_escapes_and_keeps_the_text(crafted, capsys):
    orva, _kv, text, _shown = crafted
    status, out, err = run(capsys, "inspect", orva, "--json")
    assert (status, err) == (0, "")
    document = json.loads(out)
    assert document["metadata"][text] == text and document["tensors"][0]["name"] == text


def test_verify_and_load_escape_names_and_messages(crafted, capsys):
    orva, _kv, _text, shown = crafted
    message = f"{orva}: tensor {shown} payload checksum mismatch"
    status, out, err = run(capsys, "verify", orva)
    assert (status, err) == (1, "")
    assert f"  FAILED  {shown}  {message}" in out.splitlines()
    status, out, err = run(capsys, "load", orva)
    assert (status, out) == (1, "")
    assert one_error_line(err) == message


def two_tensors(name):
    return container([tensor(name), tensor(name, offset=1)], payload=b"\x01\x02").data


# id, file bytes, what the error line must show of them
BAD_FILES = [
    ("unknown-dtype", container([tensor("w", "F32\n\x1b[31mforged line")], payload=bytes(4)).data,
     r"F32\n\x1b[31mforged line"),
    ("unknown-dtype-c1", container([tensor("w", "U8\u009b2J")], payload=bytes(4)).data, r"U8\x9b2J"),
    ("duplicate-name", two_tensors("a\nb"), r"a\nb"),
    ("duplicate-name-escape", two_tensors("\x1b]0;title\x07"), r"\x1b]0;title\x07"),
    ("non-utf8-dtype", container([tensor("w", b"F32\x1b\xff")], payload=bytes(4)).data, r"F32\x1b\xff"),
    ("non-utf8-name", container([tensor(b"w\x1b[2J\xff")], payload=bytes(1)).data, "0xff"),
]


@pytest.mark.parametrize("data, shown", [b[1:] for b in BAD_FILES], ids=[b[0] for b in BAD_FILES])
@pytest.mark.parametrize("command", ["inspect", "verify", "load"])
def test_errors_quoting_file_bytes_are_one_escaped_line(tmp_path, capsys, command, data, shown):
    path = tmp_path / "bad.orva"
    path.write_bytes(data)
    status, out, err = run(capsys, command, path)
    assert (status, out) == (1, "")
    assert shown in one_error_line(err)


def safetensors_bytes(name, dtype):
    header = json.dumps({name: {"dtype": dtype, "shape": [1], "data_offsets": [0, 1]}}).encode()
    return struct.pack("<Q", len(header)) + header + b"\x00"


def test_package_messages_quote_file_text_escaped(tmp_path, capsys):
    # The package's own message: the name and dtype come from a safetensors header.
    src = tmp_path / "crafted.safetensors"
    src.write_bytes(safetensors_bytes("w\n\x1b[2J", "X\x1b]0;t\x07"))
    with pytest.raises(ValueError) as raised:
        convert_file(src, tmp_path / "out.orva")
    assert str(raised.value) == rf"{src}: tensor w\n\x1b[2J: dtype X\x1b]0;t\x07 has no ORVA counterpart"
    status, out, err = run(capsys, "convert", src, tmp_path / "out.orva")
    assert (status, out) == (1, "")
    assert one_error_line(err) == str(raised.value)


def test_paths_from_the_command_line_are_escaped(tmp_path, capsys):
    missing = os.fsdecode(os.fsencode(tmp_path) + b"/no\x1b[2J\xff\n.orva")
    status, out, err = run(capsys, "inspect", missing)
    assert (status, out) == (1, "")
    assert one_error_line(err) == f"{tmp_path}/no\\x1b[2J\\xff\\n.orva: No such file or directory"


def test_the_command_writes_no_raw_control_byte(tmp_path):
    # As a user runs it: the bytes of both streams, with no newline translation.
    path = tmp_path / "bad.orva"
    path.write_bytes(BAD_FILES[0][1])
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"))
    proc = subprocess.run([sys.executable, "-m", "orvatensors", "inspect", str(path)], env=env,
                          capture_output=True, timeout=120)
    assert proc.returncode == 1 and proc.stdout == b""
    assert proc.stderr.endswith(b"\n") and proc.stderr.count(b"\n") == 1
    assert not re.search(rb"[\x00-\x1f\x7f]", proc.stderr[:-1]), proc.stderr
    assert rb"F32\n\x1b[31mforged line" in proc.stderr
