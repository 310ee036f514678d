"""Real model directories: tiny random-initialised transformers models (a
Llama-style one, and a GPT-2-style one with tied embeddings) saved in shards
by transformers itself, converted both ways, and loaded back into fresh
models, whose logits must come out identical. Nothing is downloaded."""
import json
import os

import pytest

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

import orvatensors  # noqa: E402
import orvatensors.torch  # noqa: E402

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
