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
own speech detection (vad_filter); --pad-like-openai fills a short window as the original Whisper does;
--seed seeds CTranslate2's sampling (otherwise it draws afresh each run). --chunk-folders takes
folders of chunks written by asr-transcribe --write-chunks (chunk-0.npy, chunk-1.npy, ...) in
place of audio files: each folder's chunks are recognized in turn, without speech detection,
and their texts joined, so both engines hear exactly the same input. Run it with the build's
venv:

  build/venv/bin/python src/platform/whisper/dev/whisper_reference.py \
      --model openai/whisper-tiny [--vad] [--language en] [--compute-type float32|int8] \
      [--threads 2] [--seed N] [--chunk-folders] AUDIO...
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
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


def pad_like_openai(model, samples):
    """Makes faster-whisper fill a short window as the original Whisper does.

    faster-whisper pads the log-mel of a window shorter than 30 s with 0.0; the original pads
    the audio with 30 s of silence before the log-mel, so those frames hold the log-mel floor,
    the input's largest value minus 2. The floor is taken from the whole recording. Our engine
    pads with 0.0 as faster-whisper does, so this option makes the two sides differ."""
    import faster_whisper.transcribe as fwt

    floor = float(model.feature_extractor(samples).max()) - 2.0
    frames = model.feature_extractor.nb_max_frames

    def pad_or_trim(array, length=frames, *, axis=-1):
        if array.shape[axis] >= length:
            return array.take(indices=range(length), axis=axis)
        widths = [(0, 0)] * array.ndim
        widths[axis] = (0, length - array.shape[axis])
        return np.pad(array, widths, constant_values=floor)

    fwt.pad_or_trim = pad_or_trim


def transcribe(model, audio, language=None, vad=False, openai_padding=False):
    """One file (a path or 16 kHz float samples): the JSON-ready result."""
    from faster_whisper import decode_audio

    samples = decode_audio(audio, sampling_rate=16000) if isinstance(audio, (str, Path)) else audio
    if openai_padding:
        pad_like_openai(model, samples)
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


def chunk_files(folder):
    """A chunk folder's chunks in their order: chunk-0.npy, chunk-1.npy, ..., chunk-10.npy."""
    found = sorted(Path(folder).glob("chunk-*.npy"), key=lambda p: int(p.stem.split("-")[1]))
    return [str(p) for p in found]


def transcribe_chunks(model, folder, language=None, openai_padding=False):
    """A recording given as the chunks our pipeline packed: each chunk recognized whole, the
    texts joined. Segment times are on the chunks' own timeline, one after another; the language
    is the last chunk's, as our transcription job reports it."""
    result = {"text": "", "language": "", "language_probability": 0.0, "seconds": 0.0,
              "elapsed_seconds": 0.0, "cpu_seconds": 0.0, "segments": [], "chunks": 0}
    texts = []
    for path in chunk_files(folder):
        samples = np.load(path).astype(np.float32, copy=False)
        part = transcribe(model, samples, language, vad=False, openai_padding=openai_padding)
        offset = result["seconds"]
        result["segments"] += [dict(s, start=round(s["start"] + offset, 3),
                                    end=round(s["end"] + offset, 3)) for s in part["segments"]]
        texts.append("".join(s["text"] for s in part["segments"]))
        for key in ("seconds", "elapsed_seconds", "cpu_seconds"):
            result[key] += part[key]
        result["language"] = part["language"]
        result["language_probability"] = part["language_probability"]
        result["chunks"] += 1
    result["text"] = "".join(texts).strip()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, help="checkpoint folder or REPO[@REVISION]")
    parser.add_argument("--vad", action="store_true", help="faster-whisper's speech detection")
    parser.add_argument("--language", help="language code (default: detect)")
    parser.add_argument("--compute-type", default="float32", help="float32, int8, ...")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--pad-like-openai", action="store_true",
                        help="fill a short last window with the log-mel floor, as the original "
                             "Whisper does (faster-whisper and our engine: zeros)")
    parser.add_argument("--seed", type=int, help="seed of CTranslate2's sampling")
    parser.add_argument("--chunk-folders", action="store_true",
                        help="each AUDIO is a folder of chunks from asr-transcribe "
                             "--write-chunks, recognized without speech detection")
    parser.add_argument("audio", nargs="+")
    args = parser.parse_args()
    if args.chunk_folders and args.vad:
        parser.error("--chunk-folders recognizes the chunks as they are: no --vad")

    model, folder = load_model(args.model, args.compute_type, args.threads)
    if args.seed is not None:
        import ctranslate2

        ctranslate2.set_random_seed(args.seed)
    for path in args.audio:
        result = {"file": path}
        if args.chunk_folders:
            result.update(transcribe_chunks(model, path, args.language, args.pad_like_openai))
        else:
            result.update(transcribe(model, path, args.language, args.vad, args.pad_like_openai))
        result["compute_type"] = args.compute_type
        result["vad"] = args.vad
        result["ct2_model"] = str(folder)
        print(json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
