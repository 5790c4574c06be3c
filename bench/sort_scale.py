#!/usr/bin/env python3
"""Suffix sort at scale: MB/s of build_suffix_index on the corpus's old files,
the two large pairs' old files and prefixes of llvmlite's, before (another
revision, main by default) and after (this tree), on one core and on several
threads, and the peak RSS of the one-core sorts (the bench child holds the
input, the index and whatever else the sort needs).

    python3 bench/sort_scale.py [--large DIR] [--corpus DIR] [--before REV]
                                [--repeat N] [--threads N,N,...]
                                [--prefixes MB,MB,...]

Both sorts are built from source by CMake, each with this tree's C++ bench
program (bench/cpp; the earlier revision's own where this one does not build
against its sort), then every configuration runs in turn, round after round,
so that load on the machine hits them alike; each figure is the median of the
rounds.
One-thread runs are pinned to one core, N-thread runs to N cores (taskset).
The large pairs are fetched with ../shared/corpus/large/fetch.sh when DIR
lacks them. Also prints how fast a sort notices its stop flag (--stop-input).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from measure import MIB, run_child

ROOT = Path(__file__).resolve().parent.parent
PAIRS = ("arrow", "llvmlite")
MB = 1_000_000

def build_bench(source: Path, build: Path) -> Path:
    """Configures and builds the sort bench of the tree at `source`."""
    subprocess.run(
        ["cmake", "-S", str(source), "-B", str(build), "-DBINDELTA_BUILD_BENCH=ON",
         "-DCMAKE_BUILD_TYPE=Release"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--parallel", "4", "--target",
                    "suffix_sort_bench"], check=True, stdout=subprocess.DEVNULL)
    return build / "bench" / "cpp" / "suffix_sort_bench"


def export_revision(rev: str, into: Path) -> Path:
    """Writes the files of git revision `rev` into a fresh folder."""
    archive = into / "tree.tar"
    with archive.open("wb") as out:
        subprocess.run(["git", "-C", str(ROOT), "archive", rev], check=True, stdout=out)
    tree = into / "tree"
    tree.mkdir()
    with tarfile.open(archive) as tar:
        tar.extractall(tree, filter="data")
    return tree


def build_before(tree: Path, build: Path) -> Path:
    """The bench of this tree built over the sort of `tree`, so that a change
    to how the bench runs the sort (such as its input's pages) is not counted
    as the sort's; the revision's own bench where this one does not build
    against its sort."""
    own_bench = tree / "bench" / "cpp"
    kept = tree / "bench" / "cpp.own"
    own_bench.rename(kept)
    shutil.copytree(ROOT / "bench" / "cpp", own_bench)
    try:
        return build_bench(tree, build)
    except subprocess.CalledProcessError:
        print("this bench does not build against the earlier sort: it runs with its own",
              file=sys.stderr)
    shutil.rmtree(own_bench)
    shutil.rmtree(build, ignore_errors=True)
    kept.rename(own_bench)
    return build_bench(tree, build)


def ensure_large(folder: Path) -> None:
    if all((folder / name / "old").is_file() for name in PAIRS):
        return
    fetch = ROOT.parent / "shared" / "corpus" / "large" / "fetch.sh"
    print(f"fetching the large pairs into {folder} ...", file=sys.stderr)
    subprocess.run(["bash", str(fetch), str(folder)], check=True, stdout=subprocess.DEVNULL)


def allowed_cores() -> list[int]:
    return sorted(os.sched_getaffinity(0))


def taskset_list(cores: list[int]) -> str:
    return ",".join(map(str, cores))


def checked_output(argv: list[str], cores: list[int]) -> tuple[str, int]:
    """The last stdout line and the peak RSS in bytes of one bench child."""
    run = run_child(argv, cores=taskset_list(cores))
    if not run.ok:
        sys.exit(f"{' '.join(argv)}: {run.failure()}")
    return run.stdout.strip().splitlines()[-1], run.peak_rss


def sort_run(binary: Path, path: Path, threads: int | None,
             cores: list[int]) -> tuple[float, int]:
    """One timed sort: its seconds and the child's peak RSS in bytes;
    `threads` None for a bench without the option."""
    cmd = [str(binary), "--fast-only"]
    if threads is not None:
        cmd += ["--threads", str(threads)]
    line, peak_rss = checked_output(cmd + [str(path)], cores)
    # The result line: label, bytes, "-", seconds, ...
    return float(line.split()[3]), peak_rss


def stop_latencies(binary: Path, source: str, threads: int, cores: list[int]) -> str:
    cmd = [str(binary), "--threads", str(threads), "--stop-latency", source]
    return checked_output(cmd, cores)[0]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--large", type=Path, default=ROOT / "build" / "large",
                        help="folder holding arrow/old and llvmlite/old (fetched when missing)")
    parser.add_argument("--before", default="main", help="git revision to compare with")
    parser.add_argument("--repeat", type=int, default=3, help="rounds (median reported)")
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus",
                        help="folder of corpus pairs whose old files are sorted too")
    parser.add_argument("--threads", default="2,4,8", help="thread counts of the parallel runs")
    parser.add_argument("--prefixes", default="8,16,32,64,128",
                        help="prefix sizes of llvmlite's old file in MB (the whole file too)")
    parser.add_argument("--stop-input", default="random:256M",
                        help="bench input for the stop latency ('' to skip)")
    args = parser.parse_args()

    ensure_large(args.large)
    thread_counts = [int(x) for x in args.threads.split(",") if x]
    cores = allowed_cores()
    if len(cores) < max(thread_counts, default=1):
        print(f"only {len(cores)} cores allowed; parallel runs share them", file=sys.stderr)
    one_core = cores[-1:]

    with tempfile.TemporaryDirectory(prefix="sort_scale_") as tmp_name:
        tmp = Path(tmp_name)
        after_bin = build_bench(ROOT, tmp / "after")
        before_bin = build_before(export_revision(args.before, tmp), tmp / "before")
        # A revision whose bench has no threads option prints its usage for it.
        probe = subprocess.run([str(before_bin), "--threads", "1", "zeros:1"],
                               capture_output=True, text=True)
        before_threads = 1 if probe.returncode == 0 and "cannot use" not in probe.stderr else None

        if not args.corpus.is_dir():
            print(f"no corpus at {args.corpus}: its rows are left out (see --corpus)", file=sys.stderr)
        inputs = [(f"{pair.name.split('-')[0]} old", pair / "old")
                  for pair in sorted(args.corpus.glob("*")) if (pair / "old").is_file()]
        llvmlite = args.large / "llvmlite" / "old"
        inputs += [(f"{name} old", args.large / name / "old") for name in PAIRS]
        whole = llvmlite.stat().st_size
        for size_mb in (int(x) for x in args.prefixes.split(",") if x):
            if size_mb * MB >= whole:
                continue
            prefix = tmp / f"llvmlite_{size_mb}M"
            with llvmlite.open("rb") as src:
                prefix.write_bytes(src.read(size_mb * MB))
            inputs.append((f"llvmlite {size_mb} MB", prefix))

        configs = [
            (f"before ({args.before}), 1 core", before_bin, before_threads, one_core),
            ("after, 1 core", after_bin, 1, one_core),
        ] + [(f"after, {n} threads", after_bin, n, cores[-n:]) for n in thread_counts]
        if before_threads is not None:
            configs += [(f"before, {n} threads", before_bin, n, cores[-n:])
                        for n in thread_counts]
        labels = [c[0] for c in configs]
        seconds: dict[tuple[str, str], list[float]] = {}
        peak_rss: dict[tuple[str, str], int] = {}
        for round_no in range(args.repeat):
            for label, path in inputs:
                for config, binary, threads, pinned in configs:
                    took, rss = sort_run(binary, path, threads, pinned)
                    seconds.setdefault((label, config), []).append(took)
                    peak_rss[(label, config)] = max(rss, peak_rss.get((label, config), 0))
            print(f"round {round_no + 1} of {args.repeat} done", file=sys.stderr)

        print(f"suffix sort MB/s (10^6 bytes per second), median of {args.repeat} rounds;")
        print("the ratios are of speeds: above 1 the first one named is faster\n")
        short = [c.replace("before ", "b ") for c in labels]
        header = f"{'input':<18} {'MB':>7}" + "".join(f" {c:>20}" for c in short)
        header += f" {'after/before':>13}" + "".join(f" {f'{n}T/1':>7}" for n in thread_counts)
        if before_threads is not None:
            header += "".join(f" {f'a/b {n}T':>8}" for n in thread_counts)
        print(header)
        for label, path in inputs:
            size = path.stat().st_size
            rates = {c: size / MB / statistics.median(seconds[(label, c)]) for c in labels}
            row = f"{label:<18} {size / MB:>7.1f}" + "".join(f" {rates[c]:>20.1f}" for c in labels)
            one = rates["after, 1 core"]
            row += f" {one / rates[labels[0]]:>12.2f}x"
            row += "".join(f" {rates[f'after, {n} threads'] / one:>6.2f}x" for n in thread_counts)
            if before_threads is not None:
                row += "".join(
                    f" {rates[f'after, {n} threads'] / rates[f'before, {n} threads']:>7.2f}x"
                    for n in thread_counts)
            print(row)

        print("\npeak RSS of the one-core sorts, MiB (bytes per input byte)\n")
        one_core_configs = labels[:2]
        print(f"{'input':<18} {'MB':>7}" + "".join(f" {c:>28}" for c in one_core_configs))
        for label, path in inputs:
            size = path.stat().st_size
            cells = [peak_rss[(label, c)] for c in one_core_configs]
            print(f"{label:<18} {size / MB:>7.1f}"
                  + "".join(f" {f'{r / MIB:.0f} ({r / size:.2f})':>28}" for r in cells))

        if args.stop_input:
            print(f"\nstop latency on {args.stop_input}:")
            for n in [1] + thread_counts:
                pinned = one_core if n == 1 else cores[-n:]
                print(f" {n} thread(s): " + stop_latencies(after_bin, args.stop_input, n, pinned))
    return 0


if __name__ == "__main__":
    sys.exit(main())
