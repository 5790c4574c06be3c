"""The delta-file layer against its goals: one core, medians, same run.

    python bench/container.py [--runs N] [--cpu N] [--baseline-python PY] [--skip-large]
                              [--crafted-only]

Prints, per corpus pair (/work/shared/corpus by default), the whole make
(``make_delta``) and the whole apply (``apply_delta``, SHA-256 checks on)
against hdiffpatch's ``diff`` (LZMA) and ``apply``, and the delta sizes
against hdiffpatch's and, with --baseline-python, against the sizes the
package installed for that interpreter writes (e.g. bindelta 0.1.0), whose
make and apply times are printed too. Then
``bindelta diff`` and ``bindelta patch`` on a pair of 1 MiB old and 256 MiB
new (256 copies of the old, 2,000 bytes flipped) against hdiffpatch, peak
RSS from /usr/bin/time -v; and the apply time of crafted files that declare
a large new size or many records, against the budget of 1 s per 0.5 GiB of
new size plus 1 s per 20 million records.

--probe prints the per-stream compressed sizes the writer's rules rest on.
--phases prints where one whole make's time goes, per pair (the 256 MiB
pair too unless --skip-large): reading, the SHA-256 digests, the diff's
sort and scan, the column encodings, each stream's compression and the
rest, on the core given.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import hdiffpatch

import bindelta
from bindelta import _native, core
from bindelta._container import codecs
from bindelta._container import header as hdr
from bindelta._container import writer
from bindelta._container.writer import varint
from measure import alternating_medians, run_child

CORPUS = Path(os.environ.get("BINDELTA_CORPUS", "/work/shared/corpus"))
GOAL_TOTAL = 0.93


def pairs():
    for folder in sorted(CORPUS.iterdir()):
        if (folder / "old").is_file() and (folder / "new").is_file():
            yield folder.name, (folder / "old").read_bytes(), (folder / "new").read_bytes()


BASELINE = """
import sys, json, statistics, time, bindelta
old, new = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
def median_s(call):
    times = []
    for _ in range(int(sys.argv[3])):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result
make, delta = median_s(lambda: bindelta.make_delta(old, new))
apply, _ = median_s(lambda: bindelta.apply_delta(old, delta))
print(json.dumps({"version": bindelta.__version__, "size": len(delta), "make": make, "apply": apply}))
"""


def baseline_run(python, folder, runs):
    """Size, make and apply seconds of the baseline package on one pair, in
    a child on this process's core (after this side's rounds, not between them)."""
    out = subprocess.run([python, "-c", BASELINE, str(folder / "old"), str(folder / "new"), str(runs)],
                         capture_output=True, text=True, check=True, cwd="/")
    return json.loads(out.stdout)


def ratio(a, b):
    return a / b if b else float("inf")


def verdict(value, goal):
    return "met" if value <= goal else "NOT met"


def corpus_table(runs, baseline):
    print(f"## Corpus, one core, medians of {runs}\n")
    print("| pair | bindelta bytes | hdiffpatch bytes | size ratio | vs baseline (its times) | make s "
          "| of it core.diff s | hdiff s | make ratio | apply s | hpatch s | apply ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    totals = [0, 0, 0]
    worst = {"make": 0.0, "apply": 0.0, "size": 0.0}
    grown = []
    for name, old, new in pairs():
        made, out = alternating_medians({
            "make": lambda old=old, new=new: bindelta.make_delta(old, new),
            "core.diff": lambda old=old, new=new: core.diff(old, new),
            "hdiff": lambda old=old, new=new: hdiffpatch.diff(
                old, new, hdiffpatch.COMPRESSION_LZMA, validate=False),
        }, runs)
        delta, hd = out["make"], out["hdiff"]
        applied, out = alternating_medians({
            "apply": lambda old=old, delta=delta: bindelta.apply_delta(old, delta),
            "happly": lambda old=old, hd=hd: hdiffpatch.apply(old, hd),
        }, runs)
        assert out["apply"] == new
        t_make, t_core, t_hdiff = made["make"], made["core.diff"], made["hdiff"]
        t_apply, t_happly = applied["apply"], applied["happly"]
        before = baseline_run(baseline, CORPUS / name, runs) if baseline else None
        base = before["size"] if before else None

        totals[0] += len(delta)
        totals[1] += len(hd)
        totals[2] += base or 0
        if base is not None and len(delta) > base:
            grown.append(name)
        rows = (ratio(len(delta), len(hd)), ratio(t_make, t_hdiff), ratio(t_apply, t_happly))
        worst["size"] = max(worst["size"], rows[0])
        worst["make"] = max(worst["make"], rows[1])
        worst["apply"] = max(worst["apply"], rows[2])
        vs = f"{ratio(len(delta), base):.3f}" if base else "-"
        if before:
            vs += f" (make {before['make']:.3f} s, apply {before['apply']:.4f} s)"
        print(f"| {name} | {len(delta):,} | {len(hd):,} | {rows[0]:.3f} | {vs} | {t_make:.3f} | "
              f"{t_core:.3f} | {t_hdiff:.3f} | {rows[1]:.2f} | {t_apply:.4f} | {t_happly:.4f} | {rows[2]:.2f} |",
              flush=True)
    total_ratio = ratio(totals[0], totals[1])
    vs = f"{ratio(totals[0], totals[2]):.3f}" if baseline else "-"
    print(f"| total | {totals[0]:,} | {totals[1]:,} | {total_ratio:.3f} | {vs} | | | | | | | |\n")
    print(f"- make <= 1.0x hdiffpatch diff on every pair: worst {worst['make']:.2f} "
          f"({verdict(worst['make'], 1.0)})")
    print(f"- apply <= 1.0x hdiffpatch apply on every pair: worst {worst['apply']:.2f} "
          f"({verdict(worst['apply'], 1.0)})")
    print(f"- size <= 1.0x hdiffpatch on every pair: worst {worst['size']:.3f} "
          f"({verdict(worst['size'], 1.0)})")
    print(f"- corpus total <= {GOAL_TOTAL}x hdiffpatch: {total_ratio:.3f} "
          f"({verdict(total_ratio, GOAL_TOTAL)})")
    if baseline:
        print(f"- no pair grows against the baseline: "
              f"{'met' if not grown else 'NOT met (' + ', '.join(grown) + ')'}")
    print()


def timed_child(args):
    """Seconds and peak RSS (bytes) of a child process (on this process's core)."""
    run = run_child(args)
    if not run.ok:
        raise RuntimeError(run.failure())
    return run.seconds, run.peak_rss


HDIFF_CHILD = """
import sys, hdiffpatch
old = open(sys.argv[2], "rb").read()
if sys.argv[1] == "diff":
    new = open(sys.argv[3], "rb").read()
    open(sys.argv[4], "wb").write(hdiffpatch.diff(old, new, hdiffpatch.COMPRESSION_LZMA, validate=False))
else:
    open(sys.argv[4], "wb").write(hdiffpatch.apply(old, open(sys.argv[3], "rb").read()))
"""


def large_pair(folder):
    rng = random.Random(7)
    old = rng.randbytes(1 << 20)
    new = bytearray(old * 256)
    for _ in range(2000):
        new[rng.randrange(len(new))] ^= 0xFF
    (folder / "old").write_bytes(old)
    (folder / "new").write_bytes(new)


def large_table(runs):
    print("## 1 MiB old / 256 MiB new, one core, medians of", runs, "\n")
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        folder = Path(tmp)
        large_pair(folder)
        py = sys.executable
        rows = {}
        for tool, args in (
            ("bindelta diff", [py, "-m", "bindelta", "diff", "-f", "old", "new", "d"]),
            ("hdiffpatch diff", [py, "-c", HDIFF_CHILD, "diff", "old", "new", "hd"]),
            ("bindelta patch", [py, "-m", "bindelta", "patch", "-f", "old", "d", "out"]),
            ("hdiffpatch apply", [py, "-c", HDIFF_CHILD, "apply", "old", "hd", "hout"]),
        ):
            cwd = os.getcwd()
            os.chdir(folder)
            try:
                results = [timed_child(args) for _ in range(runs)]
            finally:
                os.chdir(cwd)
            rows[tool] = (statistics.median(r[0] for r in results), max(r[1] for r in results))
        assert (folder / "out").read_bytes() == (folder / "new").read_bytes()
        print("| tool | seconds | peak RSS MiB |")
        print("|---|---:|---:|")
        for tool, (seconds, rss) in rows.items():
            print(f"| {tool} | {seconds:.2f} | {rss / 2**20:.0f} |")
        d_time = ratio(rows["bindelta diff"][0], rows["hdiffpatch diff"][0])
        p_time = ratio(rows["bindelta patch"][0], rows["hdiffpatch apply"][0])
        print()
        print(f"- bindelta patch peak RSS <= 100 MiB: {rows['bindelta patch'][1] / 2**20:.0f} MiB "
              f"({verdict(rows['bindelta patch'][1], 100 << 20)})")
        print(f"- bindelta diff peak RSS <= 900 MiB: {rows['bindelta diff'][1] / 2**20:.0f} MiB "
              f"({verdict(rows['bindelta diff'][1], 900 << 20)})")
        print(f"- diff time <= 1.0x hdiffpatch: {d_time:.2f} ({verdict(d_time, 1.0)})")
        print(f"- patch time <= 1.0x hdiffpatch: {p_time:.2f} ({verdict(p_time, 1.0)})\n")


def crafted(new_size_mib, records):
    """A valid delta of few bytes: ``records`` records over a 1 MiB old
    file making ``new_size_mib`` MiB of new bytes (diff bytes all zero),
    its control columns split and compressed as the writer would."""
    import lzma

    old = random.Random(3).randbytes(1 << 20)
    new_size = new_size_mib << 20
    per, last = divmod(new_size, records)
    last += per
    # Each record starts at old position 0 again; past the old bytes' end a
    # diff run is its diff bytes, zeros.
    digest = hashlib.sha256()
    zeros = bytes(1 << 20)
    block = old[:per] + bytes(max(0, per - len(old)))
    for _ in range(records - 1):
        digest.update(block[: len(old)])
        for at in range(len(old), per, len(zeros)):
            digest.update(zeros[: min(len(zeros), per - at)])
    digest.update(old[:last])
    for at in range(len(old), last, len(zeros)):
        digest.update(zeros[: min(len(zeros), last - at)])
    columns = (varint(per) * (records - 1) + varint(last), bytes(records),
               varint(2 * per - 1) * (records - 1) + b"\0")
    parts = [lzma.compress(col, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA2, "preset": 6,
                                     "dict_size": max(4096, min(len(col), 8 << 20))}])
             for col in columns]
    # A part is stored as it is unless compressing makes it smaller.
    methods = [1 if len(p) < len(col) else 0 for p, col in zip(parts, columns)]
    parts = [p if m else col for p, col, m in zip(parts, columns, methods)]
    table = varint(new_size) + b"".join(
        bytes([m]) + varint(len(p)) + varint(len(col))
        for m, p, col in zip(methods, parts, columns))
    sections = (table + b"".join(parts), b"\0", b"")
    head = hdr.Header(version=2, codec="xz", options=(hdr.SPLIT, 0x10, 0), old_size=len(old),
                      new_size=new_size, record_count=records,
                      stored_sizes=tuple(map(len, sections)),
                      old_sha256=hashlib.sha256(old).digest(), new_sha256=digest.digest(),
                      checksums=tuple(zlib.crc32(s) for s in sections))
    return old, hdr.pack(head) + b"".join(sections)


def crafted_table(runs):
    print("## Crafted files, check_delta_file (every check, nothing written), one core\n")
    print("| declares | file bytes | seconds | records/s | budget s | ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for mib, records in ((256, 1), (1, 1_000_000), (64, 10_000_000), (20, 20_000_000)):
            old, data = crafted(mib, records)
            (Path(tmp) / "old").write_bytes(old)
            (Path(tmp) / "d").write_bytes(data)
            times, _ = alternating_medians(
                {"check": lambda: bindelta.check_delta_file(Path(tmp) / "old", Path(tmp) / "d")}, runs)
            seconds = times["check"]
            budget = mib / 512 + records / 20e6
            print(f"| {mib} MiB, {records:,} records | {len(data):,} | {seconds:.3f} | "
                  f"{records / seconds:,.0f} | {budget:.3f} | {seconds / budget:.2f} |", flush=True)
    print()


@contextlib.contextmanager
def phase_timers():
    """Seconds per phase of the makes run inside, from wrappers around the
    calls the writer makes; the diff's sort ends at its last "sorting"
    report. Yields the totals, filled as the makes run."""
    totals = collections.defaultdict(float)
    patched = []

    def timed(owner, name, label):
        original = getattr(owner, name)

        def call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                totals[label(*args) if callable(label) else label] += time.perf_counter() - start

        patched.append((owner, name, original))
        setattr(owner, name, call)

    original_diff = _native.diff

    def diff(old, new, threads, progress):
        start = time.perf_counter()
        sorted_at = [start]

        def report(phase, done, total):
            if phase == "sorting" and done == total:
                sorted_at[0] = time.perf_counter()
            if progress is not None:
                progress(phase, done, total)

        try:
            return original_diff(old, new, threads, report)
        finally:
            totals["diff: sort"] += sorted_at[0] - start
            totals["diff: scan"] += time.perf_counter() - sorted_at[0]

    patched.append((_native, "diff", original_diff))
    _native.diff = diff
    timed(writer.hashlib, "sha256", "SHA-256 digests")
    timed(_native, "sparse_encode", "sparse diff columns")
    timed(_native, "encode_control", "control columns")
    timed(writer, "_estimate", "literal estimate")
    for codec in codecs.CODECS.values():
        timed(type(codec), "compress",
              lambda self, data, level, kind, hints: f"{self.name} {kind} ({len(data):,} B)")
    try:
        yield totals
    finally:
        for owner, name, original in reversed(patched):
            setattr(owner, name, original)


def phases_table(runs, with_large):
    """Where a whole make (files read and written) spends its time, medians."""
    cases = [(name, CORPUS / name) for name, _, _ in pairs()]
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        if with_large:
            large_pair(Path(tmp))
            cases.append(("1 MiB × 256", Path(tmp)))
        for name, folder in cases:
            rounds = []
            for _ in range(runs):
                with phase_timers() as totals:
                    start = time.perf_counter()
                    old, new = (folder / "old").read_bytes(), (folder / "new").read_bytes()
                    totals["read"] = time.perf_counter() - start
                    delta = bindelta.make_delta(old, new)
                    write_start = time.perf_counter()
                    (Path(tmp) / "delta").write_bytes(delta)
                    totals["write"] = time.perf_counter() - write_start
                    whole = time.perf_counter() - start
                    totals["rest"] = whole - sum(totals.values())
                    rounds.append((whole, dict(totals)))
                del old, new, delta
            whole, totals = sorted(rounds, key=lambda r: r[0])[len(rounds) // 2]
            print(f"### {name}: whole make {whole:.3f} s (median of {runs})\n")
            print("| phase | s | share |")
            print("|---|---:|---:|")
            for phase, seconds in sorted(totals.items(), key=lambda kv: -kv[1]):
                print(f"| {phase} | {seconds:.3f} | {seconds / whole:.0%} |")
            print(flush=True)


def probe():
    """Per-stream compressed sizes behind the writer's rules."""
    import lzma

    def xz(data, props):
        filters = [{"id": lzma.FILTER_LZMA2, "preset": 9, "lc": props[0], "lp": props[1],
                    "pb": props[2], "dict_size": max(4096, len(data))}]
        return len(lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters))

    for name, old, new in pairs():
        records, diff, extra = core.diff(old, new)
        gaps, lengths, runs = _native.sparse_encode(diff)
        be32 = _native.encode_control(records, 1)
        var = _native.encode_control(records, 0)
        print(name, f"exact share {diff.count(0) / max(1, len(new)):.2f}",
              "control joint varint/be32", xz(b"".join(var[:3]), (1, 0, 2)),
              xz(b"".join(be32[:3]), (1, 0, 2)),
              "split be32", sum(xz(c, (1, 0, 2)) for c in be32[:3]),
              "sparse split", xz(gaps, (1, 0, 0)), xz(lengths, (0, 0, 0)), xz(runs, (0, 0, 0)),
              "plain diff", xz(diff, (1, 0, 0)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=None, help="the one core to run on")
    parser.add_argument("--baseline-python", help="an interpreter with the baseline bindelta")
    parser.add_argument("--skip-large", action="store_true")
    parser.add_argument("--probe", action="store_true")
    parser.add_argument("--phases", action="store_true", help="only where each make's time goes")
    parser.add_argument("--crafted-only", action="store_true", help="only the crafted files' table")
    args = parser.parse_args()
    cpu = args.cpu if args.cpu is not None else min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})  # children inherit it
    print(f"bindelta {bindelta.__version__}, hdiffpatch {getattr(hdiffpatch, '__version__', '?')}, "
          f"core {cpu}\n")
    if args.probe:
        probe()
        return
    if args.phases:
        phases_table(args.runs, not args.skip_large)
        return
    if args.crafted_only:
        crafted_table(args.runs)
        return
    corpus_table(args.runs, args.baseline_python)
    if not args.skip_large:
        large_table(args.runs)
    crafted_table(args.runs)


if __name__ == "__main__":
    main()
