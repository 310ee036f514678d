"""Small sample files for `orvatensors sample` and `make run`: an ORVA
container made with the module's encoder and writer (compressed, raw, empty,
byte-shuffled and checksummed tensors, metadata of every stored type), or a
safetensors model to convert, or a DIDIRE key/value cache."""
from __future__ import annotations

import hashlib
import os
import tempfile
import zlib

import ml_dtypes
import numpy as np

from orvatensors import cpp
from orvatensors.formats import safetensors_header as st


def make_orva_sample(path: str) -> dict[str, bytes]:
    """A small container: tensors of several dtypes, ZSTD-compressed where that
    pays off, one stored raw, one empty, one byte-shuffled with a CRC-32, one
    with a SHA-256, one in independently compressed chunks with a CRC-32
    each, two segments, two tensors tagged as experts, metadata of every type
    the writer stores, and a footer overlay that revises the metadata.
    Returns the logical bytes of each tensor, by name."""
    alignment = 64
    pieces = [
        ("token_embd.weight", "F16", [64, 32], "repeat"),
        ("blk.0.attn_norm.weight", "F32", [32], "noise"),
        ("blk.0.ffn_up.weight", "BF16", [32, 64], "repeat"),
        ("blk.0.ffn_up.mask", "BOOL", [0, 3], "noise"),
        ("output.scales", "F4", [5], "noise"),
        ("blk.0.ffn_down.weight", "F16", [256, 64], "layered"),
    ]
    chunked = {"blk.0.ffn_down.weight": 8192}
    sizes = {"F16": 2, "F32": 4, "BF16": 2, "BOOL": 1}
    directory = os.path.dirname(os.path.abspath(path))
    expected = {}
    with tempfile.TemporaryDirectory(dir=directory, prefix=".sample-") as scratch:
        source_path = os.path.join(scratch, "sources.bin")
        described = []
        with open(source_path, "wb") as source:
            for index, (name, dtype, shape, kind) in enumerate(pieces):
                count = 1
                for dim in shape:
                    count *= dim
                nbytes = (count + 1) // 2 if dtype == "F4" else count * sizes[dtype]
                if kind == "repeat":
                    data = bytes((i // 16 * 7 + index) & 0x0F for i in range(nbytes))
                elif kind == "layered":  # compressible, and different in every chunk
                    data = bytes((i // 16 * 7 + i // 8192 * 5 + index) & 0x1F for i in range(nbytes))
                else:
                    data = hashlib.sha256(name.encode()).digest() * (nbytes // 32 + 1)
                    data = data[:nbytes]
                described.append(dict(name=name, logical_dtype=dtype, shape=shape, logical_nbytes=nbytes,
                                      stored_nbytes=0, src_filename=source_path, src_offset=source.tell()))
                if name in chunked:
                    described[-1].update(chunk_size=chunked[name], chunk_checksum_type=1)
                source.write(data)
                expected[name] = data
        tensors = cpp.encode_file_tensors(os.path.join(scratch, "payload.bin"), described, 1, 3, 0.9)
        payload_end = sum(t["stored_nbytes"] for t in tensors)
        with open(tensors[1]["src_filename"], "rb") as payload:
            payload.seek(tensors[1]["payload_offset"])
            norm = payload.read(tensors[1]["stored_nbytes"])
        tensors[1]["checksum_type"] = 2
        tensors[1]["checksum"] = hashlib.sha256(norm).digest()

        # A byte-shuffled tensor: its stored bytes are the 4 byte planes.
        logical = bytes((i * 13 + 5) & 0xFF for i in range(4 * 48))
        planes = bytes(logical[j * 4 + i] for i in range(4) for j in range(48))
        planes_path = os.path.join(scratch, "planes.bin")
        with open(planes_path, "wb") as f:
            f.write(planes)
        tensors.append(dict(name="blk.0.attn_q.weight", logical_dtype="I32", shape=[48], payload_offset=payload_end,
                            tensor_flags=2, shuffle_elem_size=4, checksum_type=1,
                            checksum=zlib.crc32(planes).to_bytes(4, "little") + bytes(28),
                            src_filename=planes_path, src_offset=0))
        expected["blk.0.attn_q.weight"] = logical

        # Segment 0 holds the embedding, segment 1 the first layer's norm and
        # up projection; the two projections are tagged as experts 0 and 1.
        def payload_span(first, count):
            start = tensors[first]["payload_offset"]
            last = tensors[first + count - 1]
            return dict(payload_offset=start, payload_size=last["payload_offset"] + last["stored_nbytes"] - start)
        tensors[0]["segments"] = [dict(segment_id=0, **payload_span(0, 1)),
                                  dict(segment_id=1, first_tensor_id=1, tensor_count=2, kind=1, priority=1,
                                       **payload_span(1, 2))]
        tensors[2]["moe_expert"] = dict(layer_id=0, expert_id=0, segment_id=1)
        tensors[5]["moe_expert"] = dict(layer_id=0, expert_id=1, prefetch_group=1)
        metadata = {
            "general.architecture": "sample",
            "general.name": "orvatensors sample",
            "general.alignment": alignment,
            "sample.context_length": 4096,
            "sample.parameter_count": 2**33 + 5,
            "sample.tied_embeddings": True,
            "tokenizer.tokens": ["<s>", "</s>", "hello", "world"],
            "tokenizer.token_type": [3, 3, 1, 1],
            "orva.moe.n_experts": 2,
        }
        cpp.write_file(path, tensors, metadata, alignment)
    overlay = {"general.name": "orvatensors sample, revised", "sample.revision": 2}
    cpp.append_footer_overlay_file(path, overlay, 1)
    return expected


def sample_model(seed: int = 7) -> dict[str, np.ndarray]:
    """A small model of several dtypes; some tensors compress well, some not."""
    rng = np.random.default_rng(seed)
    return {
        "token_embd.weight": rng.standard_normal((256, 64)).astype(np.float16),
        "blk.0.attn_q.weight": rng.standard_normal((64, 64)).astype(ml_dtypes.bfloat16),
        "blk.0.attn_norm.weight": np.ones(64, dtype=np.float32),
        "blk.0.ffn_up.weight": np.repeat(rng.integers(0, 4, (64, 1)), 128, axis=1).astype(np.float16),
        "blk.0.ffn_up.scales": rng.standard_normal(128).astype(ml_dtypes.float8_e4m3fn),
        "blk.0.ffn_up.mask": rng.integers(0, 2, (16, 8)).astype(np.bool_),
        "position_ids": np.arange(512, dtype=np.int32),
        "rope.freqs": np.linspace(0, 1, 32, dtype=np.float64),
        "empty": np.zeros((0, 4), dtype=np.float32),
    }


def make_safetensors_sample(path: str) -> dict[str, np.ndarray]:
    """Writes the sample model as a safetensors file and returns its arrays."""
    from orvatensors.formats import dtypes

    model = sample_model()
    layout = [(name, dtypes.name_of_numpy(a.dtype), list(a.shape), a.nbytes) for name, a in model.items()]
    arrays = list(model.values())

    def fill(fd: int, index: int) -> None:
        st.append_bytes(fd, np.ascontiguousarray(arrays[index]).reshape(-1).view(np.uint8))

    st.write_file(path, {"format": "pt", "source": "orvatensors sample"}, layout, fill)
    return model


def make_checkpoint_sample(directory: str, shards: int) -> int:
    """Writes the sample model as a sharded safetensors checkpoint the way
    transformers lays one out (model-0000i-of-0000N.safetensors, an index
    with sorted keys, config.json); returns the number of shards."""
    import json

    from orvatensors.formats import dtypes
    from orvatensors.checkpoints.save_checkpoint import plan_shards
    from orvatensors.formats.checkpoint_index import write_index

    if shards < 1:
        raise ValueError(f"a checkpoint has at least one shard, not {shards}")
    model = sample_model()
    names = list(model)
    sizes = [array.nbytes for array in model.values()]
    runs = [run for run in plan_shards(sizes, -(-sum(sizes) // shards)) if run]
    os.makedirs(directory, exist_ok=True)
    weight_map = {}
    for number, run in enumerate(runs, 1):
        file_name = f"model-{number:05d}-of-{len(runs):05d}.safetensors"
        arrays = [model[names[i]] for i in run]
        layout = [(names[i], dtypes.name_of_numpy(a.dtype), list(a.shape), a.nbytes) for i, a in zip(run, arrays)]

        def fill(fd: int, index: int, arrays: list[np.ndarray] = arrays) -> None:
            st.append_bytes(fd, np.ascontiguousarray(arrays[index]).reshape(-1).view(np.uint8))

        st.write_file(os.path.join(directory, file_name), {"format": "pt"}, layout, fill)
        weight_map.update((names[i], file_name) for i in run)
    with open(os.path.join(directory, "config.json"), "w") as f:
        json.dump({"model_type": "orvatensors-sample", "tensors": len(names)}, f, indent=2)
    write_index(os.path.join(directory, "model.safetensors.index.json"),
                {"metadata": {"total_size": sum(sizes)}, "weight_map": dict(sorted(weight_map.items()))})
    return len(runs)


def make_didire_sample(path: str) -> dict[str, bytes]:
    """A small key/value cache: 2 layers x keys and values x 2 token blocks of
    F16, ZSTD-compressed, byte-shuffled, raw and empty entries with every
    checksum type. Returns the logical bytes of each entry, by name."""
    heads, head_dim, block = 2, 8, 16
    logical = {}
    for layer in range(2):
        for role, role_name in enumerate("kv"):
            for first in range(0, 2 * block, block):
                name = f"layers.{layer}.{role_name}.{first}"
                logical[name] = bytes(((layer * 31 + role * 7 + first + i // 4) % 11) for i in range(
                    2 * block * heads * head_dim))
    directory = os.path.dirname(os.path.abspath(path))
    with tempfile.TemporaryDirectory(dir=directory, prefix=".kv-sample-") as scratch:
        source_path = os.path.join(scratch, "sources.bin")
        with open(source_path, "wb") as source:
            source.write(b"".join(logical.values()))
        described, offset = [], 0
        for name, data in logical.items():
            described.append(dict(name=name, logical_dtype="U8", shape=[len(data)], logical_nbytes=len(data),
                                  stored_nbytes=0, src_filename=source_path, src_offset=offset))
            offset += len(data)
        frames = cpp.encode_file_tensors(os.path.join(scratch, "frames.bin"), described, 1, 3, 1.0)
        with open(frames[0]["src_filename"], "rb") as f:
            encoded = f.read()
    entries = []
    for index, (name, data) in enumerate(logical.items()):
        _, layer, role_name, first = name.split(".")
        entry = dict(name=name, logical_dtype="F16", shape=[block, heads, head_dim], layer_id=int(layer),
                     kv_role="kv".index(role_name), sequence_id=1, token_start=int(first), token_count=block,
                     logical_nbytes=len(data), checksum_type=index % 3)
        kind = index % 4
        frame = frames[index]
        if kind == 0 and frame["tensor_flags"] & 1:
            entry.update(data=encoded[frame["payload_offset"]:][:frame["stored_nbytes"]], flags=1, codec=1)
        elif kind == 1:
            elements = len(data) // 2
            entry.update(data=bytes(data[j * 2 + i] for i in range(2) for j in range(elements)), flags=2,
                         shuffle_elem_size=2)
        else:
            entry.update(data=data)
        entries.append(entry)
    entries.append(dict(name="layers.1.v.empty", logical_dtype="F16", shape=[0, heads, head_dim], layer_id=1,
                        kv_role=1, sequence_id=1, token_start=2 * block, data=b"", checksum_type=1))
    logical["layers.1.v.empty"] = b""
    metadata = {"general.architecture": "sample", "general.alignment": 64, "kv.block_tokens": block,
                "kv.heads": heads, "kv.roles": ["k", "v"]}
    cpp.write_kv_file(path, entries, metadata, 64)
    print(f"wrote {path}: {len(entries)} cache entries, {len(metadata)} metadata entries")
    return logical
