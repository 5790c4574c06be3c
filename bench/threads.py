"""Figures for the threaded engine: the lock with a busy thread, signal
latency per phase, speed-up over threads, unrelated inputs against
xdelta3 -9, one thread against another build's core.diff, the scan of the
large pairs, and whole makes at scale on 8 threads against the peers.

    python3 bench/threads.py [--quick] [--runs N] [--baseline DIR] [--large DIR]

The corpus is ../shared/corpus beside the checkout, or BINDELTA_CORPUS.
--baseline DIR: a folder holding another build of the package (e.g. main's,
installed with pip install --target DIR), whose core.diff the one-thread
engine is compared with. --large DIR: where the large pairs are (fetched with
../shared/corpus/large/fetch.sh DIR when missing). Runs on at most 8 cores;
medians of several runs (--runs, 3 unless given; the corpus diffs take tens
of milliseconds, which a shared machine's noise moves by a few per cent),
every tool in the same run, so read the ratios.
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import bindelta
from bindelta import core
from measure import median, median_seconds, run_child
from tools import TOOLS

MB = 1 << 20
HERE = Path(__file__).resolve().parent
CORPUS = Path(os.environ.get("BINDELTA_CORPUS", HERE.parent.parent / "shared" / "corpus"))
CORES = sorted(os.sched_getaffinity(0))[:8]


def table(title: str, header: list[str], rows: list[list[object]]) -> None:
    print(f"\n## {title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")
    sys.stdout.flush()


def ratio(value: float, goal: float, at_most: bool = True) -> str:
    met = value <= goal if at_most else value >= goal
    return f"{value:.2f}x ({'met' if met else 'NOT met'}, goal {'<=' if at_most else '>='} {goal}x)"


def random_bytes(rng: random.Random, size: int) -> bytes:
    """randbytes in pieces: one call is limited to 2**31 bits."""
    return b"".join(rng.randbytes(min(64 * MB, size - at)) for at in range(0, size, 64 * MB))


def flipped_copy(size: int) -> tuple[bytes, bytes]:
    old = random.Random(1).randbytes(size)
    new = bytearray(old)
    new[::64] = bytes(b ^ 0xFF for b in new[::64])
    return old, bytes(new)


# --- the lock with a busy thread -----------------------------------------

def busy_thread_slowdown(runs: int) -> None:
    old, new = flipped_copy(MB)
    rows = []
    for name, diff in (("core.diff", core.diff),
                       ("bindelta.diff, 4 threads", lambda o, n: bindelta.diff(o, n, threads=4))):
        alone = median_seconds(lambda: diff(old, new), runs)
        stop = threading.Event()

        def spin():
            while not stop.is_set():
                sum(range(100))

        spinner = threading.Thread(target=spin)
        spinner.start()
        try:
            busy = median_seconds(lambda: diff(old, new), runs)
        finally:
            stop.set()
            spinner.join()
        rows.append([name, f"{alone:.3f}", f"{busy:.3f}", ratio(busy / alone, 1.5)])
    table("A CPU-busy Python thread (1 MiB random, every 64th byte flipped; default switch interval)",
          ["call", "alone s", "beside a busy thread s", "slowdown"], rows)


# --- signal latency -------------------------------------------------------

class Alarm(Exception):
    pass


def alarm_latency(call, arm_in_phase: str | None, delay: float) -> float:
    """Seconds from the alarm to the handler's exception leaving the call.
    arm_in_phase: arm the alarm when progress first reports that phase
    (None: at the start)."""
    fired = []

    def on_alarm(signum, frame):
        raise Alarm

    def arm():
        signal.setitimer(signal.ITIMER_REAL, delay)
        fired.append(time.perf_counter() + delay)

    def progress(phase, done, total):
        if phase == arm_in_phase and not fired:
            arm()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        if arm_in_phase is None:
            arm()
        try:
            call(progress)
        except Alarm:
            return time.perf_counter() - fired[0]
        raise RuntimeError("the call ended before the alarm")
    except Alarm:
        # Due just as the call returned, before it could be disarmed.
        raise RuntimeError("the call ended before the alarm") from None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def periodic_bytes(rng: random.Random, size: int) -> bytes:
    """A random 1000-byte block over and over: searches agree for long, the
    guide gets built."""
    block = rng.randbytes(1000)
    return (block * (size // 1000 + 1))[:size]


def phase_moments(call, few: bool = False) -> list[tuple[str, float]]:
    """Moments at which to arm the alarm, from one timed run of call(progress):
    early, halfway and late in the sort, just before its end (the frees and
    the leading pairs), early and late in the scan, and just before the end
    (the last emission and the result's assembly)."""
    events = []
    start = time.perf_counter()
    call(lambda phase, done, total: events.append((time.perf_counter() - start, phase, done, total)))
    end = time.perf_counter() - start
    sort_end = next(t for t, phase, done, total in events if phase == "sorting" and done == total)
    moments = [("sort 10%", 0.1 * sort_end), ("sort 50%", 0.5 * sort_end), ("sort 90%", 0.9 * sort_end),
               ("sort end - 20 ms", max(sort_end - 0.02, 0))]
    if end - sort_end > 0.3:
        moments += [("scan 20%", sort_end + 0.2 * (end - sort_end)),
                    ("scan 80%", sort_end + 0.8 * (end - sort_end))]
    moments.append(("end - 30 ms", max(end - 0.03, 0)))
    if few:  # one moment per phase and the two ends, for inputs that sort for minutes
        moments = [m for m in moments if m[0] in ("sort 50%", "sort end - 20 ms", "scan 20%", "end - 30 ms")]
    return moments


def signal_latency(sizes: list[int]) -> None:
    """At 256 MiB fewer moments, and the random input with a 2 MiB new file
    on one thread only: each moment costs a call up to it, and the sort alone
    takes minutes."""
    rows = []
    for size in sizes:
        rng = random.Random(size)
        large = size > 64
        new_size = (2 if large else 8) * MB
        inputs = {
            f"random, new {new_size // MB} MiB random": (random_bytes(rng, size * MB), rng.randbytes(new_size)),
            "periodic, new = old": (periodic_bytes(rng, size * MB),) * 2,
        }
        for shape, (old, new) in inputs.items():
            for threads in (1,) if large and shape.startswith("random") else (1, 8):
                def call(progress, old=old, new=new, threads=threads):
                    return bindelta.diff(old, new, threads=threads, progress=progress)
                for moment, delay in phase_moments(call, few=large):
                    try:
                        latency = alarm_latency(call, None, max(delay, 0.001))
                    except RuntimeError:
                        rows.append([f"{size} MiB", shape, threads, moment, "call ended first", "-"])
                        continue
                    rows.append([f"{size} MiB", shape, threads, moment, f"{latency * 1000:.0f} ms",
                                 "met" if latency <= 0.25 else "NOT met"])
        del inputs, old, new
    table("Signal latency: bindelta.diff, alarm at moments of every phase (goal <= 250 ms)",
          ["old", "input", "threads", "alarm at", "latency", "goal"], rows)


# --- threads ---------------------------------------------------------------

def corpus_pairs(min_size: int) -> list[tuple[str, bytes, bytes]]:
    if not CORPUS.is_dir():
        print(f"no corpus at {CORPUS}: its rows are left out (see BINDELTA_CORPUS)", file=sys.stderr)
        return []
    pairs = []
    for folder in sorted(CORPUS.iterdir()):
        if (folder / "old").exists() and (folder / "old").stat().st_size >= min_size:
            pairs.append((folder.name, (folder / "old").read_bytes(), (folder / "new").read_bytes()))
    return pairs


def sort_and_whole(old: bytes, new: bytes, threads: int, runs: int) -> tuple[float, float]:
    """Median seconds of one diff until its scan begins (the sort and the
    tables before the scan), and of the whole diff, taken from the same calls."""
    sorts, wholes = [], []
    for _ in range(runs):
        start = time.perf_counter()
        scan_began = []

        def progress(phase: str, done: int, total: int) -> None:
            if phase == "scanning" and not scan_began:
                scan_began.append(time.perf_counter() - start)

        bindelta.diff(old, new, threads=threads, progress=progress)
        wholes.append(time.perf_counter() - start)
        sorts.append(scan_began[0] if scan_began else wholes[-1])
    return median(sorts), median(wholes)


def thread_speedup(runs: int) -> None:
    """Each thread count's whole diff and the part of it before the scan
    begins, so that the share of the time the sort takes, and the speed-up
    the scan could give at most with that sort, show."""
    rows = []
    rng = random.Random(5)
    pairs = corpus_pairs(1_000_000) + [("unrelated 8 MiB", rng.randbytes(8 * MB), rng.randbytes(8 * MB))]
    for name, old, new in pairs:
        times, sorts = {}, {}
        for t in (1, 4, 8):
            sorts[t], times[t] = sort_and_whole(old, new, t, runs)
        row = [name, f"{len(old) / MB:.1f}", f"{times[1]:.2f}"]
        for t, goal in ((4, 2.5), (8, 4.0)):
            row += [f"{times[t]:.2f}", ratio(times[1] / times[t], goal, at_most=False),
                    f"{sorts[t]:.2f} ({sorts[t] / times[t]:.0%})",
                    f"{(times[1] - sorts[1]) / max(times[t] - sorts[t], 1e-9):.2f}x",
                    f"{times[1] / sorts[t]:.2f}x"]
        rows.append(row)
    table("bindelta.diff on 1, 4 and 8 threads; sort = the diff's time until its scan begins",
          ["pair", "old MiB", "1 thread s",
           "4 threads s", "4 vs 1", "sort s (share)", "scan 4 vs 1", "4 vs 1 at most",
           "8 threads s", "8 vs 1", "sort s (share)", "scan 8 vs 1", "8 vs 1 at most"], rows)


def against_xdelta(runs: int) -> None:
    """Whole makes of two unrelated 8 MiB streams: xdelta3 -9 against the
    command on 1, 4 and 8 threads, each given as many cores."""
    rng = random.Random(5)
    with tempfile.TemporaryDirectory() as tmp:
        old, new, out = (Path(tmp) / name for name in ("old", "new", "delta"))
        old.write_bytes(rng.randbytes(8 * MB))
        new.write_bytes(rng.randbytes(8 * MB))
        cores = ",".join(map(str, CORES))
        peer = whole_make_seconds("xdelta3", old, new, out, runs, cores)
        rows = [["xdelta3 -9 -S lzma", cores, f"{peer:.2f}", "1.00x"]]
        for threads in (1, 4, 8):
            mine_cores = ",".join(map(str, CORES[:threads]))
            mine = whole_make_seconds("bindelta-cmd", old, new, out, runs, mine_cores,
                                      ("-T", str(threads)))
            rows.append([f"bindelta diff -T {threads}", mine_cores, f"{mine:.2f}",
                         ratio(mine / peer, 1.0) if threads == 4 else f"{mine / peer:.2f}x"])
    table(f"Unrelated 8 MiB pair: whole make against xdelta3 -9, median of {runs}",
          ["tool", "cores", "s", "vs xdelta3"], rows)


# --- one thread against another build --------------------------------------

TIMER = r"""
import random, sys, time
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
from bindelta import core
MB = 1 << 20
old_path, new_path = sys.argv[2:4]
if old_path == "unrelated":
    rng = random.Random(5); old = rng.randbytes(8 * MB); new = rng.randbytes(8 * MB)
elif old_path == "flipped":
    old = random.Random(1).randbytes(MB); b = bytearray(old)
    b[::64] = bytes(x ^ 0xFF for x in b[::64]); new = bytes(b)
else:
    old = open(old_path, "rb").read(); new = open(new_path, "rb").read()
t = time.perf_counter(); core.diff(old, new); print(time.perf_counter() - t)
"""


def against_baseline(baseline: str, runs: int) -> None:
    inputs = [["unrelated 8 MiB", "unrelated", ""], ["flipped 1 MiB", "flipped", ""]]
    for folder in sorted(CORPUS.iterdir()) if CORPUS.is_dir() else []:
        if (folder / "old").exists():
            inputs.append([folder.name, str(folder / "old"), str(folder / "new")])
    cpu = str(CORES[0])

    def once(path: str, old_path: str, new_path: str) -> float:
        done = subprocess.run(["taskset", "-c", cpu, sys.executable, "-c", TIMER, path, old_path, new_path],
                              check=True, capture_output=True, text=True)
        return float(done.stdout)

    rows = []
    for name, old_path, new_path in inputs:
        # The two builds take turns, so that the machine's load falls on both.
        times: dict[str, list[float]] = {"baseline": [], "this": []}
        for _ in range(max(runs, 3)):
            times["baseline"].append(once(baseline, old_path, new_path))
            times["this"].append(once("", old_path, new_path))
        base, mine = median(times["baseline"]), median(times["this"])
        rows.append([name, f"{base:.3f}", f"{mine:.3f}", ratio(mine / base, 1.0)])
    table(f"One core: core.diff of this build against the baseline ({baseline}), taskset -c {cpu}, "
          "runs alternating",
          ["input", "baseline s", "this build s", "this / baseline"], rows)


# --- the large pairs --------------------------------------------------------

def large_pairs(folder: str) -> None:
    rows = []
    for name in ("arrow", "llvmlite"):
        pair = Path(folder) / name
        if not (pair / "old").exists():
            subprocess.run(["bash", str(CORPUS / "large" / "fetch.sh"), folder], check=True)
        old, new = (pair / "old").read_bytes(), (pair / "new").read_bytes()
        sort, whole = {}, {}
        for t in (1, 8):
            sort[t], whole[t] = sort_and_whole(old, new, t, 1)
        scan = {t: whole[t] - sort[t] for t in whole}
        rows.append([name, f"{len(old) / MB:.0f}", f"{sort[1]:.1f}", f"{sort[8]:.1f}",
                     f"{whole[1]:.1f}", f"{whole[8]:.1f}",
                     f"{scan[1]:.1f} ({len(new) / MB / scan[1]:.1f} MiB/s)",
                     f"{scan[8]:.1f} ({len(new) / MB / scan[8]:.1f} MiB/s)", f"{scan[1] / scan[8]:.2f}x"])
        del old, new
    table("Large pairs, one run each (sort = the diff's time until its scan begins, scan = the rest)",
          ["pair", "old MiB", "sort 1 thread s", "sort 8 threads s", "diff 1 thread s",
           "diff 8 threads s", "scan 1 thread", "scan 8 threads", "scan 8 vs 1"], rows)


# --- whole makes at scale on all the cores -----------------------------------

def whole_make_seconds(key: str, old: Path, new: Path, out: Path, runs: int, cores: str,
                       extra: tuple[str, ...] = ()) -> float:
    """Median wall time of the tool's whole make as a child on `cores`."""
    tool = next(t for t in TOOLS if t.key == key)
    times = []
    for _ in range(runs):
        done = run_child([*tool.make(old, new, out), *extra], cores=cores)
        if not done.ok:
            sys.exit(f"{tool.label} failed: {done.failure()}")
        times.append(done.seconds)
    out.unlink(missing_ok=True)
    return median(times)


def at_scale(folder: str | None, runs: int) -> None:
    """The command's whole make on 8 threads against the peers' whole make:
    the large pairs against hdiffpatch, two unrelated 64 MiB streams against
    xdelta3 -9. Every tool runs on the same 8 cores."""
    cores = ",".join(map(str, CORES))
    threads = ("-T", str(len(CORES)))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "delta"
        cases = []
        if folder:
            for name in ("arrow", "llvmlite"):
                pair = Path(folder) / name
                if not (pair / "old").exists():
                    subprocess.run(["bash", str(CORPUS / "large" / "fetch.sh"), folder], check=True)
                cases.append((name, pair / "old", pair / "new", "hdiffpatch", 0.3))
        rng = random.Random(7)
        unrelated = [Path(tmp) / "old", Path(tmp) / "new"]
        for path in unrelated:
            path.write_bytes(random_bytes(rng, 64 * MB))
        cases.append(("unrelated 64 MiB", *unrelated, "xdelta3", 1.0))
        for name, old, new, peer, goal in cases:
            peer_s = whole_make_seconds(peer, old, new, out, runs, cores)
            ours = whole_make_seconds("bindelta-cmd", old, new, out, runs, cores, threads)
            rows.append([name, peer, f"{peer_s:.1f}", f"{ours:.1f}", ratio(ours / peer_s, goal)])
    table(f"Whole make at scale, `bindelta diff -T {len(CORES)}` against the peer's whole make, "
          f"both on cores {cores}, median of {runs}",
          ["case", "peer", "peer s", f"bindelta -T {len(CORES)} s", "bindelta / peer"], rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one run each, 64 MiB only")
    parser.add_argument("--baseline", help="folder with another build of the package")
    parser.add_argument("--large", help="folder with the large pairs (arrow, llvmlite)")
    parser.add_argument("--only", nargs="*",
                        help="sections: busy signals threads xdelta baseline large scale")
    parser.add_argument("--sizes", nargs="*", type=int, help="old sizes in MiB for the signal section")
    parser.add_argument("--runs", type=int, help="runs per figure, of which the median (default 3)")
    args = parser.parse_args()
    os.sched_setaffinity(0, CORES)
    runs = args.runs or (1 if args.quick else 3)
    sections = set(args.only or ["busy", "signals", "threads", "xdelta", "baseline", "large", "scale"])
    print(f"# bench/threads.py on cores {CORES[0]}-{CORES[-1]}, {time.strftime('%Y-%m-%d %H:%M')}")
    if "busy" in sections:
        busy_thread_slowdown(runs)
    if "signals" in sections:
        signal_latency(args.sizes or ([64] if args.quick else [64, 256]))
    if "threads" in sections:
        thread_speedup(runs)
    if "xdelta" in sections:
        against_xdelta(runs)
    if "baseline" in sections and args.baseline:
        against_baseline(args.baseline, runs)
    if "large" in sections and args.large:
        large_pairs(args.large)
    if "scale" in sections:
        at_scale(args.large, 1 if args.quick else runs)


if __name__ == "__main__":
    main()
