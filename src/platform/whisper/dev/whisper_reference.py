#!/usr/bin/env python3
"""Reference transcriber: faster-whisper on CTranslate2, decoding as the service decodes.

Transcribes audio files with a Whisper checkpoint in the transformers layout (a folder, or a
hub repository as REPO[@REVISION], fetched with the official hub client into its usual cache)
and prints one JSON object per file, one per line:

  {"file", "text", "language", "language_probability", "seconds", "elapsed_seconds",
   "cpu_seconds", "segments": [{"start", "end", "text"}], "compute_type", "vad"}

Decoding: greedy at temperature 0 with fallback to 0.2 ... 1.0 (compression ratio above 2.4,
average log-probability below -1.0, the no-speech rule at 0.6), no conditioning on earlier
windows, segment timestamps on, no initial-timestamp limit, generation_config's suppressed
tokens and no blank suppression, at most 224 tokens a window. --vad turns on faster-whisper's
own speech detection (vad_filter). Run it with the build's venv:

  build/venv/bin/python src/platform/whisper/dev/whisper_reference.py \
      --model openai/whisper-tiny [--vad] [--language en] [--compute-type float32|int8] \
      [--threads 2] AUDIO...
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import ct2_convert  # noqa: E402

# The decoding options the service uses, in faster-whisper's terms.
TEMPERATURES = [0.0, 0.2, 0.4, 0.6, 0.8, 1.0]
DECODING = dict(
    task="transcribe",
    beam_size=1,
    best_of=1,
    temperature=TEMPERATURES,
    compression_ratio_threshold=2.4,
    log_prob_threshold=-1.0,
    no_speech_threshold=0.6,
    condition_on_previous_text=False,
    suppress_blank=False,
    suppress_tokens=[-1],
    without_timestamps=False,
    max_initial_timestamp=30.0,
    word_timestamps=False,
    max_new_tokens=224,
    language_detection_segments=1,
)


def checkpoint_folder(name):
    """A local checkpoint folder, or REPO[@REVISION] fetched into the hub client's cache."""
    if os.path.isdir(name):
        return Path(name)
    from huggingface_hub import snapshot_download

    repo, _, revision = name.partition("@")
    patterns = [
        "model.safetensors",
        "config.json",
        "generation_config.json",
        "preprocessor_config.json",
        "tokenizer.json",
        "tokenizer_config.json",
        "vocab.json",
        "merges.txt",
        "normalizer.json",
        "added_tokens.json",
        "special_tokens_map.json",
    ]
    try:  # a checkpoint already in the cache needs no request to the hub
        return Path(
            snapshot_download(
                repo, revision=revision or None, allow_patterns=patterns, local_files_only=True
            )
        )
    except Exception:
        return Path(snapshot_download(repo, revision=revision or None, allow_patterns=patterns))


def load_model(checkpoint, compute_type="float32", threads=2):
    from faster_whisper import WhisperModel

    folder = ct2_convert.converted_model(checkpoint_folder(checkpoint))
    model = WhisperModel(
        str(folder), device="cpu", compute_type=compute_type, cpu_threads=threads, num_workers=1
    )
    return model, folder


def transcribe(model, audio, language=None, vad=False):
    """One file (a path or 16 kHz float samples): the JSON-ready result."""
    from faster_whisper import decode_audio

    samples = decode_audio(audio, sampling_rate=16000) if isinstance(audio, (str, Path)) else audio
    started = time.perf_counter()
    cpu_started = time.process_time()
    segments, info = model.transcribe(samples, language=language, vad_filter=vad, **DECODING)
    segments = [
        {"start": round(s.start, 3), "end": round(s.end, 3), "text": s.text} for s in segments
    ]
    elapsed = time.perf_counter() - started
    cpu = time.process_time() - cpu_started
    return {
        "text": "".join(s["text"] for s in segments).strip(),
        "language": info.language,
        "language_probability": info.language_probability,
        "seconds": len(samples) / 16000.0,
        "elapsed_seconds": elapsed,
        "cpu_seconds": cpu,
        "segments": segments,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, help="checkpoint folder or REPO[@REVISION]")
    parser.add_argument("--vad", action="store_true", help="faster-whisper's speech detection")
    parser.add_argument("--language", help="language code (default: detect)")
    parser.add_argument("--compute-type", default="float32", help="float32, int8, ...")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("audio", nargs="+")
    args = parser.parse_args()

    model, folder = load_model(args.model, args.compute_type, args.threads)
    for path in args.audio:
        result = {"file": path}
        result.update(transcribe(model, path, args.language, args.vad))
        result["compute_type"] = args.compute_type
        result["vad"] = args.vad
        result["ct2_model"] = str(folder)
        print(json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
