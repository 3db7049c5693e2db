"""Runs the same frames through onnxruntime and through our runner (silero-frames) and compares
the per-frame probabilities and the final state. Prints figures and the speed of both on one
thread.

usage: python compare.py MODEL.onnx SILERO_FRAMES_BINARY WORK_DIR [SPEECH.f32]
"""
import json
import math
import os
import subprocess
import sys
import time

import numpy as np
import onnxruntime as ort

TOLERANCE = 1e-4
REPEATS = 20


def test_signal():
    """The fixed generated test signal, re-implemented sample for sample by the runner's
    regression test: 4 s at 16 kHz of faint noise, a buzzing voice-like tone with a syllable
    rhythm, then louder noise. Deterministic: integer noise generator, float64 arithmetic
    rounded once to float32."""
    rate = 16000
    n = 4 * rate
    out = np.empty(n, dtype=np.float32)
    seed = 12345
    for i in range(n):
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
        noise = seed / 4294967296 - 0.5
        t = i / rate
        if t < 1:
            x = 0.01 * noise
        elif t < 3:
            u = t - 1
            # f0 = 140 + 40 sin(2π·3u); the phase is its integral.
            phase = 2 * math.pi * (140 * u - (40 / (2 * math.pi * 3)) * math.cos(2 * math.pi * 3 * u))
            voice = sum(math.sin(k * phase) / k for k in range(1, 21))
            syllables = 0.5 - 0.5 * math.cos(2 * math.pi * 4 * u)
            x = 0.2 * syllables * voice + 0.02 * noise
        else:
            x = 0.2 * noise
        out[i] = x
    return out


def run_ort(session, audio):
    frames = (len(audio) + 511) // 512
    window = np.zeros((1, 576), dtype=np.float32)
    state = np.zeros((2, 1, 128), dtype=np.float32)
    sr = np.array([16000], dtype=np.int64)
    probabilities = np.empty(frames, dtype=np.float64)
    for f in range(frames):
        window[0, :64] = window[0, 512:576]  # the last 64 samples become the context
        window[0, 64:] = 0
        frame = audio[f * 512:f * 512 + 512]
        window[0, 64:64 + len(frame)] = frame
        output, state = session.run(["output", "stateN"], {"input": window, "state": state, "sr": sr})
        probabilities[f] = output.reshape(-1)[0]
    return probabilities, state.reshape(-1)


def compare(name, audio, session, model, frames_tool, work):
    raw = os.path.join(work, f"{name}.f32")
    audio.astype(np.float32).tofile(raw)
    ours = json.loads(subprocess.check_output([frames_tool, model, raw, str(REPEATS)]))
    reference, ref_state = run_ort(session, audio)
    started = time.perf_counter()
    for _ in range(REPEATS):
        run_ort(session, audio)
    ort_seconds = time.perf_counter() - started
    frames = len(reference)

    differences = np.abs(reference - np.asarray(ours["probabilities"], dtype=np.float64))
    worst_frame = int(np.argmax(differences))
    worst_p = float(differences[worst_frame])
    worst_state = float(np.max(np.abs(ref_state - np.asarray(ours["state"], dtype=np.float64))))
    ort_fps = frames * REPEATS / ort_seconds
    print(f"{name}: {frames} frames, highest probability {reference.max():.4f}")
    print(f"  largest probability difference {worst_p:.2e} (frame {worst_frame}), "
          f"largest final-state difference {worst_state:.2e}")
    print(f"  frames per second, one thread: ours {ours['frames_per_second']:.0f} ({ours['kernel']}), "
          f"onnxruntime {ort_fps:.0f}; ours is {ours['frames_per_second'] / ort_fps:.2f}x")
    return worst_p <= TOLERANCE and worst_state <= TOLERANCE, reference


def main():
    model, frames_tool, work = sys.argv[1:4]
    speech = sys.argv[4] if len(sys.argv) > 4 else None
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])

    ok, generated = compare("generated", test_signal(), session, model, frames_tool, work)
    print("  reference probabilities (frame: value) for the regression table:")
    picks = [0, 20, 31, 35, 40, 47, 55, 62, 70, 78, 86, 93, 100, 110, 124]
    print("  " + ", ".join(f"{{{f}, {generated[f]:.6f}f}}" for f in picks))
    if speech:
        audio = np.fromfile(speech, dtype=np.float32)
        ok = compare("speech", audio, session, model, frames_tool, work)[0] and ok
    print(f"PASS: within {TOLERANCE}" if ok else f"FAIL: differences above {TOLERANCE}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
