"""The scan's searches on one core: this build against another (e.g. main's).

    python3 bench/search.py --baseline DIR [--runs N] [--large DIR] [--core N]

--baseline DIR: a folder holding another build of the package (installed
with pip install --target DIR). Each figure is the scan alone: core.diff(old,
new) minus core.diff(old, b"") (the sort), both timed in one child process
pinned to one core; the builds take turns, and the table gives medians.
Inputs: every corpus pair (the search-heavy ones first), two unrelated
random 8 MiB streams, and with --large DIR the llvmlite pair (fetched with
the corpus's large/fetch.sh DIR when missing) and the arrow pair when it is
there; one run each, they are slow.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

from inputs import corpus_dir
from measure import default_core, median, table

CORPUS = corpus_dir()
SEARCH_HEAVY = ["parcel-watcher-node-2.4.1-2.5.0", "oxlint-0.9.9-0.9.10", "sass-dartjs-1.79.4-1.79.5"]

# Prints the sort's and the whole diff's seconds for one input.
TIMER = r"""
import random, sys, time
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
from bindelta import core
old_path, new_path = sys.argv[2:4]
if old_path == "unrelated":
    rng = random.Random(5); old = rng.randbytes(8 << 20); new = rng.randbytes(8 << 20)
else:
    old = open(old_path, "rb").read(); new = open(new_path, "rb").read()
t = time.perf_counter(); core.diff(old, b""); sort = time.perf_counter() - t
t = time.perf_counter(); core.diff(old, new); whole = time.perf_counter() - t
print(sort, whole)
"""


def scan_seconds(build: str, old_path: str, new_path: str, core: int) -> tuple[float, float]:
    done = subprocess.run(["taskset", "-c", str(core), sys.executable, "-c", TIMER, build,
                           old_path, new_path], check=True, capture_output=True, text=True)
    sort, whole = (float(x) for x in done.stdout.split())
    return sort, whole - sort


def large_pairs(folder: str) -> list[Path]:
    pair = Path(folder) / "llvmlite"
    if not (pair / "new").exists():
        subprocess.run(["bash", str(CORPUS / "large" / "fetch.sh"), folder], check=True)
    arrow = Path(folder) / "arrow"
    return [pair] + ([arrow] if (arrow / "new").exists() else [])


def corpus_pairs() -> list[str]:
    present = sorted(p.name for p in CORPUS.iterdir() if (p / "old").exists()) if CORPUS.is_dir() else []
    return [name for name in SEARCH_HEAVY if name in present] + \
        [name for name in present if name not in SEARCH_HEAVY]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", required=True, help="folder with another build of the package")
    parser.add_argument("--runs", type=int, default=5, help="runs per build and input (default 5)")
    parser.add_argument("--large", help="folder with the large pairs")
    parser.add_argument("--core", type=int, default=default_core(), help="the core to run on")
    args = parser.parse_args()

    inputs = [(name, str(CORPUS / name / "old"), str(CORPUS / name / "new"), args.runs)
              for name in corpus_pairs()]
    inputs.append(("unrelated random 8 MiB", "unrelated", "", args.runs))
    if args.large:
        inputs += [(f"{pair.name} (large)", str(pair / "old"), str(pair / "new"), 1)
                   for pair in large_pairs(args.large)]

    rows = []
    for name, old_path, new_path, runs in inputs:
        scans: dict[str, list[float]] = {"baseline": [], "this": []}
        sorts: list[float] = []
        for _ in range(runs):
            _, base_scan = scan_seconds(args.baseline, old_path, new_path, args.core)
            sort, scan = scan_seconds("", old_path, new_path, args.core)
            scans["baseline"].append(base_scan)
            scans["this"].append(scan)
            sorts.append(sort)
        base, mine = median(scans["baseline"]), median(scans["this"])
        assert base is not None and mine is not None
        rows.append([name, f"{median(sorts):.3f}", f"{base:.3f}", f"{mine:.3f}",
                     f"{mine / base:.2f}x" if base > 0 else "-"])
    print(f"One core (taskset -c {args.core}), medians of {args.runs} runs (large: 1), "
          f"builds alternating; baseline {args.baseline}\n")
    print("\n".join(table(["input", "sort s", "baseline scan s", "this scan s", "this / baseline"], rows)))


if __name__ == "__main__":
    main()
