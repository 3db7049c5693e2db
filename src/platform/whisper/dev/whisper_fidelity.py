#!/usr/bin/env python3
"""Fidelity of the engine's greedy tokens against CTranslate2 on the same checkpoint and input.

For every audio file: converts it to 16 kHz mono with FFmpeg, runs build/bin/whisper-windows
(our engine at f32, the service's decoding options), then feeds each window's log-mel exactly as
our front end computed it to CTranslate2's Whisper (float32, the same checkpoint converted by
ct2_convert) with the same prompt (start of transcript, our language, transcribe) and the same
logit rules (generation_config's suppressed tokens, no blank suppression, timestamps, no initial
timestamp limit), and compares our temperature-0 tokens with its greedy tokens.

Where the two first differ, CTranslate2's log-probabilities at that step tell whether it was a
near-tie: the gap between its best token and ours is below --margin. A near-tie is recorded and
the comparison resumes with CTranslate2 forced onto our tokens so far; any other difference ends
the window's comparison as a mismatch. Prints a line per file and the totals: windows compared,
windows equal, tokens equal, near-ties, mismatches; --json writes everything to a file.

  build/venv/bin/python src/platform/whisper/dev/whisper_fidelity.py \
      --model openai/whisper-tiny [--bin build/bin] [--margin 0.1] [--threads 2] \
      [--json OUT.json] AUDIO...|--manifest ../shared/speech/manifest.json
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import ct2_convert  # noqa: E402
import whisper_reference  # noqa: E402

MAX_RESYNCS = 20


def to_wav(source, target):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(source), "-ar", "16000",
         "-ac", "1", "-c:a", "pcm_s16le", str(target)],
        check=True,
    )


def special_ids(checkpoint):
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(Path(checkpoint) / "tokenizer.json"))
    return tokenizer.token_to_id


def compare_window(model, features, prompt, ours, margin, options, eot, sample_limit):
    """Compares one window; returns a dict of counts and the near-ties and mismatch found."""
    import ctranslate2

    view = ctranslate2.StorageView.from_array(features)
    out = {"tokens": len(ours), "equal": 0, "near_ties": [], "mismatch": None}
    position = 0  # tokens of ours already forced or compared
    resyncs = 0
    while True:
        result = model.generate(
            view, [prompt + ours[:position]], return_logits_vocab=True, **options
        )[0]
        theirs = result.sequences_ids[0]
        logits = result.logits[0]
        i = position
        while i < len(ours) and i < len(theirs) and ours[i] == theirs[i]:
            i += 1
        out["equal"] += i - position
        if i == len(ours) and (len(theirs) == len(ours) or len(ours) >= sample_limit):
            return out  # equal to the end (or to our token limit)
        # The first difference: our token (or our end of text) against theirs.
        row = np.asarray(logits[i], dtype=np.float64).reshape(-1) if i < len(logits) else None
        mine = ours[i] if i < len(ours) else eot
        if row is None:
            out["mismatch"] = {"position": i, "ours": mine, "theirs": None}
            return out
        row = row - np.logaddexp.reduce(row[row > -1e30])
        best = int(row.argmax())
        gap = float(row[best] - row[mine]) if row[mine] > -1e30 else float("inf")
        record = {"position": i, "ours": mine, "theirs": best, "gap": gap}
        if gap <= margin and i < len(ours) and resyncs < MAX_RESYNCS:
            out["near_ties"].append(record)
            out["equal"] += 1  # ours is one of the two near-equal choices
            position = i + 1
            resyncs += 1
            if position == len(ours):
                return out
            continue
        if gap <= margin:  # our end of text was a near-tie with their next token
            out["near_ties"].append(record)
            return out
        out["mismatch"] = record
        return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, help="checkpoint folder or REPO[@REVISION]")
    parser.add_argument("--bin", default=str(Path(__file__).resolve().parents[4] / "build/bin"))
    parser.add_argument("--margin", type=float, default=0.1,
                        help="log-probability gap below which a difference is a near-tie")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--precision", default="f32", help="our precision (f32, bf16, int8)")
    parser.add_argument("--manifest", help="a manifest.json: compare every file it lists")
    parser.add_argument("--json", help="write the per-window details here")
    parser.add_argument("audio", nargs="*")
    args = parser.parse_args()

    import ctranslate2

    checkpoint = whisper_reference.checkpoint_folder(args.model)
    converted = ct2_convert.converted_model(checkpoint)
    model = ctranslate2.models.Whisper(
        str(converted), device="cpu", compute_type="float32", intra_threads=args.threads
    )
    token_id = special_ids(checkpoint)
    files = [Path(a) for a in args.audio]
    if args.manifest:
        root = Path(args.manifest).parent
        files += [root / e["file"] for e in json.loads(Path(args.manifest).read_text())]
    if not files:
        parser.error("give audio files or --manifest")

    options = dict(
        beam_size=1,
        max_length=448,
        max_initial_timestamp_index=1500,
        suppress_blank=False,
        suppress_tokens=[-1],
    )
    eot = token_id("<|endoftext|>")
    totals = dict(windows=0, windows_equal=0, tokens=0, tokens_equal=0, near_ties=0,
                  mismatches=0, language_agree=0, files=0)
    details = []
    with tempfile.TemporaryDirectory(prefix="whisper-fidelity.") as work:
        for n, source in enumerate(files):
            wav = Path(work) / f"{n}.wav"
            prefix = Path(work) / str(n)
            to_wav(source, wav)
            subprocess.run(
                [os.path.join(args.bin, "whisper-windows"), "--precision", args.precision,
                 "--threads",
                 str(args.threads), str(checkpoint), str(wav), str(prefix)],
                check=True,
            )
            ours = json.loads(Path(str(prefix) + ".json").read_text())
            mel = np.fromfile(str(prefix) + ".mel", dtype=np.float32)
            mel = mel.reshape(ours["n_mels"], ours["frames"])
            width = ours["window_frames"]
            prompt = [token_id("<|startoftranscript|>")]
            if model.is_multilingual:
                prompt.append(token_id(f"<|{ours['language']}|>"))
            prompt.append(token_id("<|transcribe|>"))
            file_report = {"file": str(source), "language": ours["language"], "windows": []}
            for w in ours["windows"]:
                seek = w["seek_frame"]
                features = np.ascontiguousarray(mel[None, :, seek : seek + width])
                if w is ours["windows"][0] and model.is_multilingual:
                    import ctranslate2 as c2

                    detected = model.detect_language(c2.StorageView.from_array(features))[0][0][0]
                    file_report["reference_language"] = detected.strip("<|>")
                    totals["language_agree"] += detected == f"<|{ours['language']}|>"
                greedy = w["attempts"][0]["tokens"]
                sample_limit = 224
                result = compare_window(
                    model, features, prompt, greedy, args.margin,
                    options, eot, sample_limit,
                )
                result["seek_frame"] = seek
                file_report["windows"].append(result)
                totals["windows"] += 1
                totals["tokens"] += result["tokens"]
                totals["tokens_equal"] += min(result["equal"], result["tokens"])
                totals["near_ties"] += len(result["near_ties"])
                totals["mismatches"] += result["mismatch"] is not None
                totals["windows_equal"] += result["mismatch"] is None
            totals["files"] += 1
            details.append(file_report)
            ties = sum(len(w["near_ties"]) for w in file_report["windows"])
            bad = sum(w["mismatch"] is not None for w in file_report["windows"])
            equal = sum(min(w["equal"], w["tokens"]) for w in file_report["windows"])
            count = sum(w["tokens"] for w in file_report["windows"])
            print(f"{source.name}: {len(file_report['windows'])} windows, tokens equal "
                  f"{equal}/{count}, near-ties {ties}, mismatches {bad}", flush=True)

    print(f"model {args.model} (ours {args.precision} vs CTranslate2 "
          f"{ctranslate2.__version__} float32, "
          f"same log-mel), margin {args.margin}")
    print(f"files {totals['files']}, windows compared {totals['windows']}, windows equal "
          f"{totals['windows_equal']}, tokens equal {totals['tokens_equal']}/{totals['tokens']}, "
          f"near-ties {totals['near_ties']}, mismatches {totals['mismatches']}, language "
          f"detection agrees on {totals['language_agree']} files")
    if args.json:
        Path(args.json).write_text(json.dumps({"totals": totals, "files": details}, indent=1))
    return 1 if totals["mismatches"] else 0


if __name__ == "__main__":
    sys.exit(main())
