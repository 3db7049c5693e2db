#!/usr/bin/env python3
"""asr-bench: error rate, language detection and speed of our engine against faster-whisper.

Over the recordings of a folder in the speech manifest's format (manifest.json beside them),
in one run and on the same checkpoint: ours at f32, bf16 and int8 (asr-transcribe: the
service's speech detection, chunk packing and recognition options) and faster-whisper int8
and float32 (whisper_reference: greedy, the same temperature fallback, no conditioning on
earlier windows, its vad_filter). Every side runs as its own process with the same number of
threads, pinned to the same cores. Prints one table: the error rate per language group (words,
or characters for Chinese, Cantonese and Japanese, after one normalisation for both sides; see
scoring.py), language detection accuracy and the real-time factor (wall time of the whole
pipeline, decoding included, model loading excluded, over the recordings' length), with the CPU
and each side's path.

A side fw-...+ourchunks is faster-whisper recognizing exactly the chunks our pipeline packs
(written once per run by asr-transcribe --write-chunks), each whole and without its vad_filter:
the same input as ours, so what differs from the plain fw side is the speech detector's share.
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE / "src/platform/whisper/dev"))

import scoring  # noqa: E402

# A side is ours-PRECISION or fw-COMPUTE_TYPE[-ISA][+ourchunks] (ISA: CTranslate2's
# CT2_FORCE_CPU_ISA; +ourchunks: on the chunks our pipeline packs, see above).
SIDES = ["ours-f32", "ours-bf16", "ours-int8", "fw-int8", "fw-float32"]
OUR_CHUNKS = "+ourchunks"


def default_manifest():
    """The project's recordings: shared/speech beside the checkout (or beside the folder that
    holds the checkout, for a worktree)."""
    for root in (SOURCE.parent, SOURCE.parent.parent):
        candidate = root / "shared/speech/manifest.json"
        if candidate.exists():
            return str(candidate)
    return str(SOURCE.parent / "shared/speech/manifest.json")


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def cpu_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return "flags unknown"
    flags = set(re.search(r"^flags\s*:(.*)$", text, re.M).group(1).split())
    names = [("avx2", "AVX2"), ("avx512f", "AVX-512"), ("avx512_bf16", "AVX512-BF16"),
             ("avx512_vnni", "AVX512-VNNI"), ("amx_tile", "AMX")]
    return ", ".join(n for f, n in names if f in flags)


def pinned(cpus):
    """Set-up of a side's process: its cores, and its end when this process ends (also when it
    is killed)."""
    import ctypes
    import signal

    libc = ctypes.CDLL(None, use_errno=True)
    parent = os.getpid()

    def setup():
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # the parent ended before prctl took effect
            os._exit(1)
        if cpus:
            os.sched_setaffinity(0, cpus)

    return setup


CHILDREN = []


def run_side(command, env, cpus):
    """Runs one side's process to its end: (exit code, stdout, stderr)."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env, preexec_fn=pinned(cpus))
    CHILDREN.append(child)
    out, err = child.communicate()
    return child.returncode, out, err


def end_children(*_):
    for child in CHILDREN:
        if child.poll() is None:
            child.kill()
    sys.exit(143)


def json_lines(text):
    out = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("{"):
            out.append(json.loads(line))
    return out


def run_ours(args, checkpoint, precision, files, env):
    command = [str(Path(args.bin) / "asr-transcribe"), "--precision", precision, "--threads",
               str(args.threads)] + (["--no-vad"] if args.no_vad else []) + (
                   ["--seed", str(args.seed)] if args.seed is not None else []) + [
                   str(checkpoint)] + [str(f) for f in files]
    code, out, err = run_side(command, env, args.cpus)
    if code != 0:
        raise RuntimeError(f"asr-transcribe failed: {err[-2000:]}")
    lines = json_lines(out)
    engine = next(line["engine"] for line in lines if "engine" in line)
    path = (f"ours {engine['precision']}: {engine['matmul_impl']}, ISA {engine['isa']}, "
            f"{engine['threads']} threads")
    return path, [line for line in lines if "engine" not in line]


def write_our_chunks(args, checkpoint, files, folder, env):
    """Our pipeline's packed chunks of every file, to folder/K/chunk-I.npy (no recognition)."""
    command = [str(Path(args.bin) / "asr-transcribe"), "--write-chunks", str(folder),
               "--chunks-only"] + (["--no-vad"] if args.no_vad else []) + [
                   str(checkpoint)] + [str(f) for f in files]
    code, _, err = run_side(command, env, args.cpus)
    if code != 0:
        raise RuntimeError(f"asr-transcribe --write-chunks failed: {err[-2000:]}")
    return [folder / str(k) for k in range(len(files))]


def run_faster_whisper(args, checkpoint, side, files, env):
    side, our_chunks, _ = side.partition(OUR_CHUNKS)
    compute_type, _, isa = side.partition("-")
    env = dict(env, CT2_VERBOSE="1")
    if isa or args.ct2_isa:
        env["CT2_FORCE_CPU_ISA"] = (isa or args.ct2_isa).upper()
    if our_chunks:
        files = args.chunk_folders
        detection = ["--chunk-folders"]
    else:
        detection = [] if args.no_vad else ["--vad"]
    command = [sys.executable, str(SOURCE / "src/platform/whisper/dev/whisper_reference.py"),
               "--model", str(checkpoint)] + detection + (
                   ["--seed", str(args.seed)] if args.seed is not None else []) + (
                   ["--pad-like-openai"] if args.fw_pad_like_openai else []) + [
                   "--compute-type", compute_type, "--threads", str(args.threads)] + [
                       str(f) for f in files]
    code, out, err = run_side(command, env, args.cpus)
    if code != 0:
        raise RuntimeError(f"whisper_reference failed: {err[-2000:]}")
    import ctranslate2
    import faster_whisper

    info = {}
    for key, pattern in [("isa", r"Selected ISA: (\S+)"), ("sgemm", r"SGEMM backend: (\S+)"),
                         ("s8", r"GEMM_S8 backend: (\S+)"),
                         ("compute", r"Selected compute type: (\S+)")]:
        found = re.search(pattern, err)
        info[key] = found.group(1) if found else "?"
    path = (f"faster-whisper {faster_whisper.__version__} / CTranslate2 {ctranslate2.__version__} "
            f"{info['compute']}: ISA {info['isa']}, SGEMM {info['sgemm']}, int8 GEMM {info['s8']}, "
            f"{args.threads} threads" + (", our packed chunks without vad_filter" if our_chunks
                                         else ""))
    return path, json_lines(out)


def groups_of(entries, minimum):
    """Language groups: each language with at least `minimum` recordings on its own, the rest
    together as "other"."""
    counts = {}
    for e in entries:
        counts[e["language"]] = counts.get(e["language"], 0) + 1
    return {e["id"]: e["language"] if counts[e["language"]] >= minimum else "other"
            for e in entries}


def main():
    import signal

    # Killed, the run ends its sides and removes its scratch folder (a side also ends when
    # this process dies without cleaning up: see pinned()).
    signal.signal(signal.SIGTERM, end_children)
    parser = argparse.ArgumentParser(prog="asr-bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, help="checkpoint folder or REPO[@REVISION]")
    parser.add_argument("--manifest", default=default_manifest())
    parser.add_argument("--bin", default=str(SOURCE / "build/bin"))
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--cpus", default=None,
                        help="cores to pin every side to, e.g. 2,3 (default: the first THREADS "
                             "cores this process may use)")
    parser.add_argument("--sides", default=",".join(SIDES))
    parser.add_argument("--parallel", action="store_true",
                        help="run as many sides at once as this process's cores allow, each "
                             "pinned to THREADS of them of its own (faster; the speed figures "
                             "then share the machine)")
    parser.add_argument("--seed", type=int,
                        help="seed of the temperature fallback's sampling, for every side "
                             "(default: ours the service's own, faster-whisper a fresh draw)")
    parser.add_argument("--confidence", choices=["high", "medium", "low"], default="low",
                        help="leave out references of lower confidence than this")
    parser.add_argument("--group-minimum", type=int, default=5,
                        help="languages with fewer recordings are grouped as 'other'")
    parser.add_argument("--ct2-isa", help="CT2_FORCE_CPU_ISA for faster-whisper (default: its "
                                          "own choice)")
    parser.add_argument("--no-vad", action="store_true",
                        help="no speech detection on either side: every recording whole, so "
                             "both recognize the same input")
    parser.add_argument("--fw-pad-like-openai", action="store_true",
                        help="faster-whisper fills a short window with the log-mel floor as the "
                             "original Whisper does (its own way and ours: zeros)")
    parser.add_argument("--json", help="write every transcript and figure here")
    args = parser.parse_args()
    available = sorted(os.sched_getaffinity(0))
    args.cpus = ({int(c) for c in args.cpus.split(",")} if args.cpus
                 else set(available[: args.threads]))

    import whisper_reference

    checkpoint = whisper_reference.checkpoint_folder(args.model)
    manifest = Path(args.manifest)
    rank = {"high": 2, "medium": 1, "low": 0}
    entries = [e for e in json.loads(manifest.read_text())
               if rank[e.get("confidence", "low")] >= rank[args.confidence]]
    files = [manifest.parent / e["file"] for e in entries]
    group = groups_of(entries, args.group_minimum)
    sides = [s for s in args.sides.split(",") if s]
    for side in sides:
        kind, _, rest = side.partition("-")
        if kind not in ("ours", "fw") or not rest or (OUR_CHUNKS in side and kind != "fw"):
            parser.error(f"unknown side {side}")

    results, paths = {}, {}
    # Children keep their scratch files in a folder of this run, removed at the end.
    with tempfile.TemporaryDirectory(prefix="asr-bench.") as scratch:
        env = dict(os.environ, TMPDIR=scratch)
        # The first file once more in front: start-up costs stay out of the figures.
        batch = files[:1] + files
        args.chunk_folders = None
        if any(OUR_CHUNKS in s for s in sides):
            print("writing our packed chunks...", file=sys.stderr, flush=True)
            args.chunk_folders = write_our_chunks(args, checkpoint, batch,
                                                  Path(scratch) / "chunks", env)

        def run(side, cores):
            print(f"running {side} over {len(files)} recordings on cores {sorted(cores)}...",
                  file=sys.stderr, flush=True)
            kind, _, precision = side.partition("-")
            side_args = argparse.Namespace(**dict(vars(args), cpus=cores))
            runner = run_ours if kind == "ours" else run_faster_whisper
            paths[side], lines = runner(side_args, checkpoint, precision, batch, env)
            paths[side] += f", cores {sorted(cores)}"
            results[side] = lines[1:]

        if args.parallel:
            from concurrent.futures import ThreadPoolExecutor

            import queue

            # Disjoint sets of THREADS cores out of this process's own (taskset or cgroup); a
            # side takes a free set and gives it back when it ends.
            slots = min(len(available) // args.threads, len(sides))
            if slots < 1:
                parser.error("--parallel needs at least THREADS cores")
            free = queue.Queue()
            for i in range(slots):
                free.put(set(available[args.threads * i:args.threads * (i + 1)]))

            def run_on_free_cores(side):
                cores = free.get()
                try:
                    run(side, cores)
                finally:
                    free.put(cores)

            with ThreadPoolExecutor(slots) as pool:
                for future in [pool.submit(run_on_free_cores, s) for s in sides]:
                    future.result()
        else:
            for side in sides:
                run(side, args.cpus)

    table = {}
    for side in sides:
        by_group = {}
        if len(results[side]) != len(entries):
            sys.exit(f"asr-bench: {side} gave {len(results[side])} results for "
                     f"{len(entries)} recordings")
        for entry, line in zip(entries, results[side]):
            g = group[entry["id"]]
            stats = by_group.setdefault(g, dict(edits=0, units=0, n=0, lang_ok=0, audio=0.0,
                                                wall=0.0, cpu=0.0))
            failed = "error" in line
            edits, units = scoring.errors(entry["transcript"], "" if failed else line["text"],
                                          entry["language"])
            line["edits"], line["units"] = edits, units
            stats["edits"] += edits
            stats["units"] += units
            stats["n"] += 1
            stats["lang_ok"] += (not failed) and line.get("language") == entry["language"]
            stats["audio"] += entry["seconds"]
            stats["wall"] += 0.0 if failed else line["elapsed_seconds"]
            stats["cpu"] += 0.0 if failed else line.get("cpu_seconds", 0.0)
        table[side] = by_group

    order = sorted({g for g in group.values() if g != "other"},
                   key=lambda g: -sum(1 for v in group.values() if v == g))
    if "other" in group.values():
        order.append("other")
    width = max(12, max(len(s) for s in sides) + 2)
    detection = ("no speech detection (every recording whole)" if args.no_vad else
                 "speech detection on (ours: the service's; faster-whisper: its vad_filter)")
    if any(OUR_CHUNKS in s for s in sides):
        detection += f"; {OUR_CHUNKS} sides: faster-whisper on our packed chunks instead"
    if args.fw_pad_like_openai:
        detection += "; faster-whisper pads short windows as ours does"
    if args.seed is not None:
        detection += f"; sampling seed {args.seed}"
    print(f"asr-bench: {args.model} over {manifest.parent} ({len(entries)} recordings, "
          f"confidence >= {args.confidence}); {detection}")
    placement = (f"the sides ran {slots} at a time, each on cores of its own out of "
                 f"{available}" if args.parallel
                 else f"every side in turn, pinned to cores {sorted(args.cpus)}")
    print(f"CPU: {cpu_model()} ({cpu_flags()}); {placement}, {args.threads} threads each (other "
          f"work on the machine may add noise)")
    for side in sides:
        print(f"  {side:<{width}} {paths[side]}")
    print(f"{'':<22}" + "".join(f"{s:>{width}}" for s in sides))
    for g in order:
        n = table[sides[0]][g]["n"]
        unit = "CER" if g in scoring.CHARACTER_LANGUAGES else "WER"
        if g == "other":
            unit = "ER"
        cells = "".join(
            f"{100.0 * t[g]['edits'] / max(t[g]['units'], 1):>{width - 1}.1f}%"
            for t in (table[s] for s in sides))
        print(f"{g + ' ' + unit + ' (n=' + str(n) + ')':<22}{cells}")
    def total(side, key):
        return sum(v[key] for v in table[side].values())

    print(f"{'all (n=' + str(len(entries)) + ')':<22}" + "".join(
        f"{100.0 * total(s, 'edits') / max(total(s, 'units'), 1):>{width - 1}.1f}%"
        for s in sides))
    print(f"{'language detected':<22}" + "".join(
        f"{str(total(s, 'lang_ok')) + '/' + str(total(s, 'n')):>{width}}" for s in sides))
    print(f"{'real-time factor':<22}" + "".join(
        f"{total(s, 'wall') / total(s, 'audio'):>{width}.4f}" for s in sides))
    print(f"{'RTF by CPU time':<22}" + "".join(
        f"{total(s, 'cpu') / args.threads / total(s, 'audio'):>{width}.4f}" for s in sides))
    audio = total(sides[0], "audio")
    print(f"({audio:.1f} s of audio; the real-time factor is wall time over audio length; by CPU "
          f"time: the process's CPU seconds over {args.threads} threads, what it would be on "
          f"cores of its own)")
    if args.json:
        Path(args.json).write_text(json.dumps(
            {"model": args.model, "cpu": cpu_model(), "cores": sorted(args.cpus),
             "seed": args.seed, "no_vad": args.no_vad,
             "paths": paths, "table": table, "results": results,
             "entries": [e["id"] for e in entries]}, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
