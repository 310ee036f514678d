"""Input files that several benchmarks share, each made once per size (see
common.ensure_file): compressible tensor bytes, their ZSTD frame, their byte
planes, and a container of many small tensors with its peer-format twin."""
import json
import math
import os
import struct

import numpy as np

from common import ensure_file


def compressible(size, seed=7):
    """Low-entropy bytes, roughly what quantised weights look like to zstd."""
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 24, size, dtype=np.uint8) * rng.integers(1, 3, size, dtype=np.uint8)).tobytes()


def logical_file(workdir, size):
    def make(path):
        with open(path, "wb") as f:
            f.write(compressible(size))
    return ensure_file(os.path.join(workdir, f"logical-{size}.bin"), make, size)


def zstd_frame(workdir, size):
    """A level-3 ZSTD frame of the logical bytes, announcing their size."""
    import zstandard

    def make(path):
        with open(logical_file(workdir, size), "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(zstandard.ZstdCompressor(level=3).compress(data))

    def complete(path):
        # One streaming pass: a damaged or cut frame fails or comes up short.
        decoded = 0
        try:
            with open(path, "rb") as f, zstandard.ZstdDecompressor().stream_reader(f) as reader:
                while chunk := reader.read(16 << 20):
                    decoded += len(chunk)
        except zstandard.ZstdError:
            return False
        return decoded == size

    return ensure_file(os.path.join(workdir, f"frame-{size}.zst"), make, valid=complete)


def shuffled_file(workdir, e, size):
    """The logical bytes as byte planes of elements of e bytes."""
    def make(path):
        logical = np.fromfile(logical_file(workdir, size), dtype=np.uint8)
        logical.reshape(-1, e).T.copy().tofile(path)
    return ensure_file(os.path.join(workdir, f"shuffled-{e}-{size}.bin"), make, size)


def tensor_descriptions(count, source, style="experts"):
    """Many small tensors: "experts", BF16 matrices named as the layers of a
    mixture-of-experts model, or "layers", one-dimensional F16 tensors named
    model.layers.N.wK.weight."""
    tensors = []
    offset = 0
    for i in range(count):
        if style == "layers":
            name, shape, dtype = f"model.layers.{i // 8}.w{i % 8}.weight", [1 + i % 5], "F16"
        else:
            name, shape, dtype = f"model.layers.{i // 8}.mlp.experts.{i % 8}.down_proj.weight", [4, 2 + i % 3], "BF16"
        tensors.append(dict(name=name, logical_dtype=dtype, shape=shape, payload_offset=offset, src_filename=source,
                            src_offset=0))
        offset += 2 * math.prod(shape)
    return tensors, offset


METADATA = {"general.architecture": "bench", "general.alignment": 32, "tokenizer.tokens": ["a"] * 1000}
STYLE_METADATA = {"experts": METADATA, "layers": {"general.architecture": "bench", "general.alignment": 32}}


def _stem(count, style):
    return f"tensors-{count}" if style == "experts" else f"tensors-{count}-{style}"


def orva_container(workdir, count, style="experts"):
    """An ORVA container of `count` small tensors; only its header matters."""
    from orvatensors import cpp

    def make(path):
        source = path + ".source"
        tensors, payload = tensor_descriptions(count, source, style)
        try:
            with open(source, "wb") as f:
                f.write(bytes(range(256)) * (1 + payload // 256))
            # Every tensor copies from the start of one source.
            cpp.write_file(path, tensors, STYLE_METADATA[style], 32)
        finally:
            os.unlink(source)

    return ensure_file(os.path.join(workdir, f"{_stem(count, style)}.orva"), make)


def safetensors_file(workdir, count, style="experts"):
    """The same tensors (names, dtype, shapes, order) in the safetensors
    format: an 8-byte header length, the JSON header, then the data."""
    def make(path):
        tensors, payload = tensor_descriptions(count, "", style)
        header = {"__metadata__": {k: v if isinstance(v, str) else json.dumps(v)
                                   for k, v in STYLE_METADATA[style].items()}}
        for t in tensors:
            nbytes = 2 * math.prod(t["shape"])
            header[t["name"]] = {"dtype": t["logical_dtype"], "shape": t["shape"],
                                 "data_offsets": [t["payload_offset"], t["payload_offset"] + nbytes]}
        text = json.dumps(header, separators=(",", ":")).encode()
        text += b" " * (-len(text) % 8)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text + bytes(payload))

    return ensure_file(os.path.join(workdir, f"{_stem(count, style)}.safetensors"), make)
