"""Real model directories: tiny random-initialised transformers models (a
Llama-style one, and a GPT-2-style one with tied embeddings) saved in shards
by transformers itself, converted both ways, and loaded back into fresh
models (and through orvatensors.transformers, into models it builds with
their parameters on the meta device), whose logits must come out identical.
Nothing is downloaded."""
import json
import os
import re
import subprocess
import sys

import numpy
import pytest

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

import orvatensors  # noqa: E402
import orvatensors.torch  # noqa: E402
import orvatensors.transformers  # noqa: E402
from orvatensors.formats.container import Container  # noqa: E402
from orvatensors.storage import residency  # noqa: E402
from package_support import corrupt  # noqa: E402

TOKENS = [[3, 14, 15, 92, 65, 35, 89, 79], [2, 71, 82, 81, 82, 84, 59, 4]]


def tiny_model(kind, seed):
    torch.manual_seed(seed)
    if kind == "llama":
        config = transformers.LlamaConfig(hidden_size=64, intermediate_size=128, num_hidden_layers=3,
                                          num_attention_heads=4, num_key_value_heads=2, vocab_size=128,
                                          max_position_embeddings=32)
        return transformers.LlamaForCausalLM(config).eval()
    config = transformers.GPT2Config(n_embd=64, n_layer=2, n_head=4, vocab_size=128, n_positions=32,
                                     bos_token_id=0, eos_token_id=0, tie_word_embeddings=True)
    return transformers.GPT2LMHeadModel(config).eval()


def logits(model):
    with torch.no_grad():
        return model(torch.tensor(TOKENS)).logits


@pytest.fixture(scope="module", params=["llama", "gpt2"])
def saved(request, tmp_path_factory):
    """(kind, model, its logits, the directory transformers wrote in several shards)."""
    model = tiny_model(request.param, seed=1)
    directory = tmp_path_factory.mktemp(request.param) / "hf"
    model.save_pretrained(directory, max_shard_size="60KB")
    return request.param, model, logits(model), directory


def test_transformers_writes_several_shards_and_an_index(saved):
    _, _, _, directory = saved
    shards = [name for name in os.listdir(directory) if name.endswith(".safetensors")]
    assert len(shards) > 2 and "model.safetensors.index.json" in os.listdir(directory)


def test_a_transformers_directory_converts_both_ways_and_loads_identically(saved, tmp_path):
    kind, model, expected, directory = saved
    orvatensors.convert_file(directory, tmp_path / "orva", compression="zstd", shuffle="auto", checksum="crc32")
    names = os.listdir(tmp_path / "orva")
    assert "config.json" in names and "model.orva.index.json" in names
    assert not any(name.endswith(".safetensors") for name in names)

    fresh = tiny_model(kind, seed=2)
    assert not torch.equal(logits(fresh), expected)
    assert orvatensors.torch.load_model(fresh, tmp_path / "orva") == ([], [])
    assert torch.equal(logits(fresh), expected)

    # The state dict straight from transformers' own directory, through the package's readers.
    fresh = tiny_model(kind, seed=3)
    state = orvatensors.load_file(directory, framework="torch")
    result = fresh.load_state_dict(state, strict=False)
    assert not result.unexpected_keys and set(result.missing_keys) <= {"lm_head.weight"}
    assert torch.equal(logits(fresh), expected)

    # Back to safetensors, loaded by transformers itself.
    orvatensors.convert_file(tmp_path / "orva", tmp_path / "back")
    index = json.loads((tmp_path / "back" / "model.safetensors.index.json").read_text())
    assert set(index["weight_map"].values()) == {n for n in os.listdir(directory) if n.endswith(".safetensors")}
    again = type(model).from_pretrained(tmp_path / "back").eval()
    assert torch.equal(logits(again), expected)


@pytest.mark.parametrize("sharded", [False, True])
def test_tied_weights_are_stored_once_and_stay_tied(tmp_path, sharded):
    model = tiny_model("gpt2", seed=4)
    assert model.lm_head.weight is model.transformer.wte.weight
    expected = logits(model)
    path = tmp_path / ("gpt2" if sharded else "gpt2.orva")
    orvatensors.torch.save_model(model, path, **({"max_shard_size": "40KB"} if sharded else {}))
    with orvatensors.open(path) as f:
        assert "lm_head.weight" not in f.keys() and "transformer.wte.weight" in f.keys()
        assert f.metadata()["lm_head.weight"] == "transformer.wte.weight"
        if sharded:
            assert len(f.files) > 2

    fresh = tiny_model("gpt2", seed=5)
    assert orvatensors.torch.load_model(fresh, path) == ([], [])
    assert fresh.lm_head.weight is fresh.transformer.wte.weight
    assert torch.equal(logits(fresh), expected)

    state = orvatensors.torch.load_file(path)
    assert state["lm_head.weight"] is state["transformer.wte.weight"]

    untied = torch.nn.ModuleDict({"transformer": torch.nn.ModuleDict({"wte": torch.nn.Embedding(128, 64)}),
                                  "lm_head": torch.nn.Linear(64, 128, bias=False)})
    with pytest.raises(RuntimeError, match="unexpected: .*transformer.h.0"):
        orvatensors.torch.load_model(untied, path)
    missing, unexpected = orvatensors.torch.load_model(untied, path, strict=False)
    assert missing == [] and "transformer.h.0.attn.c_attn.weight" in unexpected
    assert torch.equal(untied["lm_head"].weight, model.lm_head.weight)  # the alias filled the untied copy


def same_logits(model, expected):
    assert not model.training
    assert torch.equal(logits(model), expected)


def tied(model):
    return model.get_output_embeddings().weight is model.get_input_embeddings().weight


@pytest.mark.parametrize("source", ["safetensors", "orva"])
def test_from_pretrained_of_a_transformers_folder_and_of_its_orva_conversion(saved, tmp_path, source):
    kind, model, expected, directory = saved
    if source == "orva":
        orvatensors.convert_file(directory, tmp_path / "orva")
        directory = tmp_path / "orva"
    loaded = orvatensors.transformers.from_pretrained(directory)
    assert type(loaded) is type(model) and tied(loaded) == (kind == "gpt2")
    assert loaded.generation_config.bos_token_id == model.generation_config.bos_token_id
    same_logits(loaded, expected)
    assert all(not t.is_meta for t in [*loaded.parameters(), *loaded.buffers()])
    same_logits(orvatensors.transformers.from_pretrained(directory, mmap=True), expected)

    half = orvatensors.transformers.from_pretrained(directory, transformers.AutoModelForCausalLM, dtype=numpy.float16)
    assert {p.dtype for p in half.parameters()} == {torch.float16} and half.config.dtype == torch.float16
    theirs = transformers.AutoModelForCausalLM.from_pretrained(saved[3], dtype=torch.float16)
    same_logits(half, logits(theirs))


def mapped_from(tensor, folder):
    """Whether the tensor's bytes lie in a mapping of a file of the folder."""
    address = tensor.data_ptr()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(bound, 16) for bound in fields[0].split("-"))
            if start <= address < end:
                return len(fields) > 5 and fields[5].startswith(str(folder))
    return False


def test_host_models_map_their_shards_verified_unless_told_to_copy(saved, tmp_path):
    kind, model, expected, directory = saved
    orvatensors.convert_file(directory, tmp_path / "orva")
    folder = tmp_path / "orva"
    weight = next(name for name, p in model.named_parameters() if p.numel() >= 1024)
    default = orvatensors.transformers.from_pretrained(folder)
    same_logits(default, expected)
    assert mapped_from(default.get_parameter(weight), folder)
    copied = orvatensors.transformers.from_pretrained(folder, mmap=False)
    same_logits(copied, expected)
    assert not mapped_from(copied.get_parameter(weight), folder)
    with pytest.MonkeyPatch.context() as patch:  # shards the page cache lacks are read straight from storage
        patch.setattr(residency, "in_page_cache", lambda paths: False)
        uncached = orvatensors.transformers.from_pretrained(folder)
    same_logits(uncached, expected)
    assert not mapped_from(uncached.get_parameter(weight), folder)

    shard = sorted(folder.glob("*.orva"))[0]
    with Container(shard) as container:
        name = max(container.records, key=lambda r: r.stored_nbytes).name
    corrupt(shard, name)
    for mmap in (None, False):
        with pytest.raises(RuntimeError, match=f"tensor {re.escape(name)} payload checksum mismatch"):
            orvatensors.transformers.from_pretrained(folder, mmap=mmap)


@pytest.mark.parametrize("dtype", [torch.int8, "int64", "no-such-dtype"])
def test_from_pretrained_refuses_a_dtype_that_is_not_floating(saved, dtype):
    with pytest.raises(ValueError, match="a model loads as a floating dtype"):
        orvatensors.transformers.from_pretrained(saved[3], dtype=dtype)


def test_save_pretrained_then_from_pretrained_and_transformers_own_load_of_its_conversion(saved, tmp_path):
    kind, model, expected, _ = saved
    folder = tmp_path / "ours"
    orvatensors.transformers.save_pretrained(model, folder, max_shard_size="60KB", checksum="sha256")
    names = os.listdir(folder)
    assert {"config.json", "generation_config.json", "model.orva.index.json"} <= set(names)
    assert sum(name.endswith(".orva") for name in names) > 2
    with orvatensors.open(folder) as f:
        assert ("lm_head.weight" in f.keys()) == (kind == "llama")  # a tied weight is stored once
    again = orvatensors.transformers.from_pretrained(folder)
    assert tied(again) == (kind == "gpt2")
    same_logits(again, expected)

    orvatensors.convert_file(folder, tmp_path / "st", to="safetensors")
    theirs = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "st")
    assert type(theirs) is type(model) and tied(theirs) == (kind == "gpt2")
    same_logits(theirs, expected)


def test_a_model_on_the_meta_device_takes_the_loaded_tensors(tmp_path, recwarn):
    model = tiny_model("gpt2", seed=6)
    expected = logits(model)
    orvatensors.torch.save_model(model, tmp_path / "gpt2.orva")
    with torch.device("meta"):
        empty = transformers.GPT2LMHeadModel(model.config).eval()
    assert orvatensors.torch.load_model(empty, tmp_path / "gpt2.orva") == ([], [])
    assert tied(empty) and not orvatensors.torch.names_on_meta(empty)
    assert torch.equal(logits(empty), expected)
    assert not [w for w in recwarn if "meta" in str(w.message)]


def test_buffers_left_on_the_meta_device_are_missing_and_built_ones_stay(tmp_path):
    model = tiny_model("llama", seed=7)
    expected = logits(model)
    orvatensors.torch.save_model(model, tmp_path / "llama.orva")
    with torch.device("meta"):
        empty = transformers.LlamaForCausalLM(model.config).eval()
    with pytest.raises(RuntimeError, match=r"left on the meta device.*model\.rotary_emb\.inv_freq"):
        orvatensors.torch.load_model(empty, tmp_path / "llama.orva")
    missing, unexpected = orvatensors.torch.load_model(empty, tmp_path / "llama.orva", strict=False)
    assert missing == ["model.rotary_emb.inv_freq", "model.rotary_emb.original_inv_freq"] and unexpected == []

    with orvatensors.torch.parameters_on_meta():
        empty = transformers.LlamaForCausalLM(model.config).eval()
    assert "model.embed_tokens.weight" in orvatensors.torch.names_on_meta(empty)
    assert not empty.model.rotary_emb.inv_freq.is_meta
    assert orvatensors.torch.load_model(empty, tmp_path / "llama.orva") == ([], [])
    assert torch.equal(logits(empty), expected)


@pytest.mark.parametrize("strict", [True, False])
def test_a_tensor_the_checkpoint_lacks_is_missing_and_one_it_adds_unexpected(tmp_path, strict):
    model = tiny_model("llama", seed=8)
    state = dict(model.state_dict())
    del state["model.norm.weight"]
    state["model.extra.weight"] = torch.zeros(2)
    orvatensors.save_file(state, tmp_path / "llama.orva")
    with orvatensors.torch.parameters_on_meta():
        empty = transformers.LlamaForCausalLM(model.config)
    if strict:
        with pytest.raises(RuntimeError, match=r"missing: model\.norm\.weight; unexpected: model\.extra\.weight"):
            orvatensors.torch.load_model(empty, tmp_path / "llama.orva")
    else:
        assert orvatensors.torch.load_model(empty, tmp_path / "llama.orva", strict=False) == (
            ["model.norm.weight"], ["model.extra.weight"])
    assert orvatensors.torch.names_on_meta(empty) == ["model.norm.weight"]


@pytest.mark.parametrize("change", ["lacks", "adds"])
def test_from_pretrained_names_what_the_checkpoint_lacks_or_adds(saved, tmp_path, change):
    kind, model, _, directory = saved
    state = dict(model.state_dict())
    name = "transformer.ln_f.weight" if kind == "gpt2" else "model.norm.weight"
    if change == "lacks":
        del state[name]
    else:
        name = "transformer.extra" if kind == "gpt2" else "model.extra"
        state[name] = torch.zeros(3)
    state.pop("lm_head.weight") if kind == "gpt2" else None
    folder = tmp_path / "changed"
    orvatensors.save_checkpoint(state, folder, max_shard_size="60KB")
    (folder / "config.json").write_bytes((directory / "config.json").read_bytes())
    word = "missing" if change == "lacks" else "unexpected"
    with pytest.raises(RuntimeError, match=rf"{word}: {re.escape(name)}\b"):
        orvatensors.transformers.from_pretrained(folder)


def test_the_bridge_imports_transformers_only_when_used():
    code = "import sys, orvatensors.transformers; print('transformers' in sys.modules, 'torch' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["False", "False"], out.stderr
