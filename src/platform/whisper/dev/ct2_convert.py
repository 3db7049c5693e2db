"""Converts a Whisper checkpoint in the transformers layout to a CTranslate2 model, without torch.

The weights are read as numpy arrays from model.safetensors and given to CTranslate2's own
WhisperSpec under the names its transformers converter uses; the vocabulary and the special
token lists come from tokenizer.json and generation_config.json. The weights keep their stored
type (F32 or F16); CTranslate2 converts them to the compute type asked for when it loads.

Converted models are cached under $XDG_CACHE_HOME/vocanta/ct2 (default ~/.cache), one folder per
checkpoint, keyed by the SHA-256 of model.safetensors and this converter's revision.
"""

import hashlib
import json
import os
import re
import shutil
import tempfile
from pathlib import Path

# Bumped whenever the conversion changes, so stale cached models are not reused.
CONVERTER_REVISION = 1

_NON_LANGUAGE_TOKENS = {
    "<|endoftext|>",
    "<|startoftranscript|>",
    "<|translate|>",
    "<|transcribe|>",
    "<|startoflm|>",
    "<|startofprev|>",
    "<|nocaptions|>",
    "<|nospeech|>",
    "<|notimestamps|>",
}


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "vocanta" / "ct2"


def checkpoint_digest(folder):
    """SHA-256 of model.safetensors (taken from the hub cache's blob name when it is one)."""
    weights = Path(folder) / "model.safetensors"
    if weights.is_symlink():
        name = Path(os.readlink(weights)).name
        if re.fullmatch(r"[0-9a-f]{64}", name):
            return name
    h = hashlib.sha256()
    with open(weights, "rb") as f:
        for block in iter(lambda: f.read(1 << 24), b""):
            h.update(block)
    return h.hexdigest()


def _vocabulary(folder, vocab_size):
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(Path(folder) / "tokenizer.json"))
    by_id = sorted(tokenizer.get_vocab(with_added_tokens=True).items(), key=lambda kv: kv[1])
    ids = [i for _, i in by_id]
    if ids != list(range(len(ids))):
        raise ValueError("tokenizer.json: token ids are not contiguous from 0")
    tokens = [t for t, _ in by_id][:vocab_size]
    # Timestamp tokens a tokenizer file does not list.
    tokens.extend("<|%.2f|>" % (i * 0.02) for i in range(vocab_size - len(tokens)))
    return tokens


def _language_ids(folder, generation, tokens):
    if "lang_to_id" in generation:
        return sorted(generation["lang_to_id"].values())
    config_path = Path(folder) / "tokenizer_config.json"
    if not config_path.exists():
        return []
    extra = json.loads(config_path.read_text()).get("additional_special_tokens", [])
    index = {t: i for i, t in enumerate(tokens)}
    names = [t if isinstance(t, str) else t.get("content", "") for t in extra]
    return sorted(index[t] for t in names if t in index and t not in _NON_LANGUAGE_TOKENS)


def _build_spec(folder):
    import numpy as np
    from ctranslate2.specs import common_spec, whisper_spec
    from safetensors.numpy import load_file

    folder = Path(folder)
    config = json.loads((folder / "config.json").read_text())
    generation = json.loads((folder / "generation_config.json").read_text())
    weights = load_file(str(folder / "model.safetensors"))

    def w(name):
        if name not in weights:
            raise KeyError(f"model.safetensors has no tensor {name}")
        return weights[name]

    def linear(model_spec, prefix, bias=True):
        model_spec.weight = w(prefix + ".weight")
        if bias and prefix + ".bias" in weights:
            model_spec.bias = weights[prefix + ".bias"]

    def layer_norm(model_spec, prefix):
        model_spec.gamma = w(prefix + ".weight")
        model_spec.beta = w(prefix + ".bias")

    def fuse(model_spec, prefixes):
        parts = []
        for p in prefixes:
            part = common_spec.LinearSpec()
            linear(part, p)
            parts.append(part)
        model_spec.weight = np.concatenate([p.weight for p in parts])
        dtype = parts[0].weight.dtype
        model_spec.bias = np.concatenate(
            [
                p.bias if isinstance(p.bias, np.ndarray) else np.zeros([p.weight.shape[0]], dtype)
                for p in parts
            ]
        )

    def attention(model_spec, prefix, self_attention):
        names = [prefix + ".q_proj", prefix + ".k_proj", prefix + ".v_proj"]
        if self_attention:
            fuse(model_spec.linear[0], names)
        else:
            fuse(model_spec.linear[0], names[:1])
            fuse(model_spec.linear[1], names[1:])
        linear(model_spec.linear[-1], prefix + ".out_proj")

    model_spec = whisper_spec.WhisperSpec(
        config["encoder_layers"],
        config["encoder_attention_heads"],
        config["decoder_layers"],
        config["decoder_attention_heads"],
    )

    enc = model_spec.encoder
    enc.conv1.weight = w("model.encoder.conv1.weight")
    enc.conv1.bias = w("model.encoder.conv1.bias")
    enc.conv2.weight = w("model.encoder.conv2.weight")
    enc.conv2.bias = w("model.encoder.conv2.bias")
    enc.position_encodings.encodings = w("model.encoder.embed_positions.weight")
    layer_norm(enc.layer_norm, "model.encoder.layer_norm")
    for i, layer in enumerate(enc.layer):
        p = f"model.encoder.layers.{i}"
        attention(layer.self_attention, p + ".self_attn", True)
        layer_norm(layer.self_attention.layer_norm, p + ".self_attn_layer_norm")
        linear(layer.ffn.linear_0, p + ".fc1")
        linear(layer.ffn.linear_1, p + ".fc2")
        layer_norm(layer.ffn.layer_norm, p + ".final_layer_norm")

    dec = model_spec.decoder
    dec.embeddings.weight = w("model.decoder.embed_tokens.weight")
    dec.position_encodings.encodings = w("model.decoder.embed_positions.weight")
    layer_norm(dec.layer_norm, "model.decoder.layer_norm")
    for i, layer in enumerate(dec.layer):
        p = f"model.decoder.layers.{i}"
        attention(layer.self_attention, p + ".self_attn", True)
        layer_norm(layer.self_attention.layer_norm, p + ".self_attn_layer_norm")
        attention(layer.attention, p + ".encoder_attn", False)
        layer_norm(layer.attention.layer_norm, p + ".encoder_attn_layer_norm")
        linear(layer.ffn.linear_0, p + ".fc1")
        linear(layer.ffn.linear_1, p + ".fc2")
        layer_norm(layer.ffn.layer_norm, p + ".final_layer_norm")
    # The output projection is tied to the token embedding unless stored on its own.
    dec.projection.weight = weights.get("proj_out.weight", dec.embeddings.weight)

    tokens = _vocabulary(folder, config["vocab_size"])
    model_spec.config.suppress_ids = generation.get("suppress_tokens", config.get("suppress_tokens", []))
    model_spec.config.suppress_ids_begin = generation.get(
        "begin_suppress_tokens", config.get("begin_suppress_tokens", [])
    )
    heads = generation.get("alignment_heads")
    if not heads:
        layers, n = config["decoder_layers"], config["decoder_attention_heads"]
        heads = [[l, h] for l in range(layers // 2, layers) for h in range(n)]
    model_spec.config.alignment_heads = heads
    model_spec.config.lang_ids = _language_ids(folder, generation, tokens)
    model_spec.register_vocabulary(tokens)
    return model_spec


def converted_model(folder):
    """The cached CTranslate2 model folder of a checkpoint folder, converting it on first use."""
    folder = Path(folder)
    target = cache_root() / f"{checkpoint_digest(folder)}-r{CONVERTER_REVISION}"
    if (target / "model.bin").exists():
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    model_spec = _build_spec(folder)
    model_spec.validate()
    model_spec.optimize(quantization=None)
    # Built beside the target and renamed into place, so a killed conversion leaves no
    # half-written model behind under the final name.
    work = Path(tempfile.mkdtemp(prefix=target.name + ".", dir=target.parent))
    try:
        model_spec.save(str(work))
        for name in ("tokenizer.json", "preprocessor_config.json"):
            shutil.copyfile(folder / name, work / name)
        try:
            os.rename(work, target)
        except OSError:
            if not (target / "model.bin").exists():
                raise
    finally:
        if work.exists():
            shutil.rmtree(work, ignore_errors=True)
    return target
