"""Tests of asr-transcribe --write-chunks: the chunks faster-whisper is given in place of its own
speech detection are the samples our pipeline recognizes, as arrays NumPy reads back."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "platform/whisper/dev"))

import whisper_reference  # noqa: E402

PROGRAM = os.environ.get("ASR_TRANSCRIBE", "")
SPEECH = Path(os.environ.get("VOCANTA_SPEECH_DIR", ""))
RECORDING = SPEECH / "en_ami_ES2011a_headset0_40-46s.wav"  # mono, 6.0 s, speech with pauses
SECOND = SPEECH / "en_jfk_inaugural.flac"


@unittest.skipUnless(RECORDING.exists() and SECOND.exists(), "no speech recordings")
class WriteChunksTest(unittest.TestCase):
    def write(self, folder, *extra):
        # --chunks-only loads no model: the folder argument is not read.
        command = [PROGRAM, "--write-chunks", str(folder), "--chunks-only", *extra,
                   str(folder / "no-model"), str(RECORDING), str(SECOND)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_whole_recordings_without_speech_detection(self):
        with tempfile.TemporaryDirectory() as scratch:
            folder = Path(scratch)
            self.write(folder, "--no-vad")
            for k, seconds in ((0, 6.0), (1, 11.0)):
                chunks = whisper_reference.chunk_files(folder / str(k))
                self.assertEqual([Path(c).name for c in chunks], ["chunk-0.npy"])
                samples = np.load(chunks[0])
                self.assertEqual((samples.dtype, samples.ndim), (np.float32, 1))
                self.assertAlmostEqual(len(samples) / 16000, seconds, delta=0.05)
            # The recording itself, not a shifted or silent copy: the samples faster-whisper's
            # own decoder gives (of a mono file: our pipeline sums the channels of others).
            reference = whisper_reference_decode(RECORDING)
            samples = np.load(folder / "0/chunk-0.npy")
            n = min(len(samples), len(reference))
            self.assertGreater(n, 0.99 * len(reference))
            self.assertLess(np.abs(samples[:n] - reference[:n]).max(), 2e-3)

    def test_packed_speech_chunks(self):
        with tempfile.TemporaryDirectory() as scratch:
            folder = Path(scratch)
            self.write(folder)
            chunks = whisper_reference.chunk_files(folder / "0")
            self.assertGreaterEqual(len(chunks), 1)
            total = 0
            for chunk in chunks:
                samples = np.load(chunk)
                self.assertLessEqual(len(samples), 30 * 16000)
                self.assertGreater(float(np.sqrt(np.mean(samples ** 2))), 1e-3)  # speech
                total += len(samples)
            # Packed speech is at most the recording (pauses shortened, silence left out).
            self.assertLessEqual(total, 6.05 * 16000)
            self.assertTrue(whisper_reference.chunk_files(folder / "1"))

    def test_chunk_order_is_numeric(self):
        with tempfile.TemporaryDirectory() as scratch:
            for i in (10, 2, 0, 1):
                np.save(Path(scratch) / f"chunk-{i}.npy", np.zeros(1, np.float32))
            names = [Path(c).name for c in whisper_reference.chunk_files(scratch)]
            self.assertEqual(names, ["chunk-0.npy", "chunk-1.npy", "chunk-2.npy", "chunk-10.npy"])


def whisper_reference_decode(path):
    from faster_whisper import decode_audio

    return decode_audio(str(path), sampling_rate=16000)


if __name__ == "__main__":
    unittest.main()
