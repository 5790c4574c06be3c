#!/usr/bin/env python3
"""Delta file sizes and speeds per corpus pair and codec, against zstd -22.

Usage: python bench/format_sizes.py [--corpus DIR] [--codec C ...] [--cache DIR] [--peer]

Reads the pairs in ../shared/corpus (each folder holds old and new), runs the
engine's diff once per pair, then builds the delta file with every codec and
applies it back. Prints, as Markdown tables:

1. per pair and codec: delta bytes, ratio to the `zstd --ultra -22 --long=31
   --patch-from` figure in the corpus README, whether the literal form won,
   container build time and apply time (diff time is listed per pair);
2. totals per codec;
3. the compressed control section in the baseline encoding (three 8-byte
   integers per record, row by row) against the column encodings the writer
   chooses from.

--cache keeps the engine's diff output in pickles so that repeated runs skip
it. --peer also times zstd's own --patch-from encode in the same run.
"""

from __future__ import annotations

import argparse
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

import bindelta  # noqa: E402
from bindelta import _api, _format as fmt, core  # noqa: E402


def peer_figures(corpus: Path) -> dict[str, int]:
    """The zstd -22 patch sizes from the corpus README, by pair name prefix."""
    figures: dict[str, int] = {}
    readme = corpus / "README.md"
    if not readme.exists():
        return figures
    column = None
    for line in readme.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if column is None:
            for i, cell in enumerate(cells):
                if "-22" in cell and "patch-from" in cell:
                    column = i
            continue
        if len(cells) > column and re.fullmatch(r"[\d,]+", cells[column]):
            figures[cells[0]] = int(cells[column].replace(",", ""))
    return figures


def peer_for(pair: str, figures: dict[str, int]) -> int | None:
    for name, size in figures.items():
        if pair.startswith(name):
            return size
    return None


def engine_delta(pair: Path, old: bytes, new: bytes, cache: Path | None):
    if cache is not None:
        path = cache / f"{pair.name}.{len(old)}.{len(new)}.pkl"
        if path.exists():
            with open(path, "rb") as f:
                return pickle.load(f), float("nan")
    start = time.perf_counter()
    result = core.diff(old, new)
    elapsed = time.perf_counter() - start
    if cache is not None:
        cache.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as f:
            pickle.dump(result, f)
    return result, elapsed


def control_sizes(records, codec: str, level: int) -> dict[str, int]:
    """Smallest stored control section per encoding, for one codec."""
    records = fmt.normalize_records(records)
    encodings = {
        "int64 rows": b"".join(core.encode_int64(v) for rec in records for v in rec),
        "varint columns": fmt.encode_records(records, 0),
        "varint + be32 seek": fmt.encode_records(records, 1),
    }
    out = {}
    for name, raw in encodings.items():
        sizes = [
            len(thunk())
            for _, thunk in fmt._candidates(codec, fmt.CONTROL, raw, level, b"", b"")
        ]
        out[name] = min(sizes)
    return out


def time_peer(old: Path, new: Path) -> float | None:
    zstd = shutil.which("zstd")
    if zstd is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        subprocess.run(
            [zstd, "-q", "-f", "--ultra", "-22", "--long=31", f"--patch-from={old}", str(new),
             "-o", os.path.join(tmp, "p")],
            check=True,
            stderr=subprocess.DEVNULL,
        )
        return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--codec", action="append", choices=bindelta.CODECS)
    parser.add_argument("--cache", type=Path)
    parser.add_argument("--peer", action="store_true", help="time zstd --patch-from as well")
    args = parser.parse_args()
    if not args.corpus.is_dir():
        print(f"no corpus at {args.corpus}", file=sys.stderr)
        return 1
    codecs = args.codec or list(bindelta.CODECS)
    figures = peer_figures(args.corpus)
    pairs = sorted(p for p in args.corpus.iterdir() if (p / "old").exists() and (p / "new").exists())

    rows = []
    totals = {c: 0 for c in codecs}
    peer_total = 0
    control_rows = []
    print("| pair | new bytes | diff s | zstd -22 | " + " | ".join(
        f"{c} bytes | {c} ratio | {c} build s | {c} apply s" for c in codecs) + " |")
    print("|---|---:|---:|---:|" + "---:|" * (4 * len(codecs)))
    for pair in pairs:
        old = (pair / "old").read_bytes()
        new = (pair / "new").read_bytes()
        delta_result, diff_s = engine_delta(pair, old, new, args.cache)
        peer = peer_for(pair.name, figures)
        peer_total += peer or 0
        cells = [pair.name, f"{len(new):,}", f"{diff_s:.2f}", f"{peer:,}" if peer else "?"]
        for codec in codecs:
            level = fmt.check_codec(codec, None)
            start = time.perf_counter()
            delta = _api._container(old, new, delta_result, codec, level)
            build_s = time.perf_counter() - start
            start = time.perf_counter()
            rebuilt = bindelta.apply_delta(old, delta)
            apply_s = time.perf_counter() - start
            assert rebuilt == new, (pair.name, codec)
            info = bindelta.read_info(delta)
            totals[codec] += len(delta)
            ratio = f"{len(delta) / peer:.3f}" if peer else "?"
            mark = " (literal)" if info.literal else ""
            cells += [f"{len(delta):,}{mark}", ratio, f"{build_s:.2f}", f"{apply_s:.2f}"]
        print("| " + " | ".join(cells) + " |", flush=True)
        for codec in codecs:
            if codec == "none":
                continue
            sizes = control_sizes(delta_result[0], codec, fmt.check_codec(codec, None))
            control_rows.append((pair.name, codec, sizes))
        if args.peer:
            t = time_peer(pair / "old", pair / "new")
            if t is not None:
                rows.append((pair.name, t))

    print()
    print("| codec | total bytes | ratio to zstd -22 total |")
    print("|---|---:|---:|")
    for codec in codecs:
        ratio = f"{totals[codec] / peer_total:.3f}" if peer_total else "?"
        print(f"| {codec} | {totals[codec]:,} | {ratio} |")
    print(f"| zstd -22 --patch-from | {peer_total:,} | 1.000 |")

    print()
    print("Control section, stored bytes (best setting of each codec):")
    print()
    names = ["int64 rows", "varint columns", "varint + be32 seek"]
    print("| pair | codec | " + " | ".join(names) + " |")
    print("|---|---|" + "---:|" * len(names))
    sums: dict[tuple[str, str], int] = {}
    for pair_name, codec, sizes in control_rows:
        print(f"| {pair_name} | {codec} | " + " | ".join(f"{sizes[n]:,}" for n in names) + " |")
        for n in names:
            sums[(codec, n)] = sums.get((codec, n), 0) + sizes[n]
    for codec in codecs:
        if codec != "none":
            print(f"| total | {codec} | " + " | ".join(f"{sums[(codec, n)]:,}" for n in names) + " |")
    if rows:
        print()
        print("zstd --ultra -22 --long=31 --patch-from encode time, same run:")
        for name, t in rows:
            print(f"  {name}: {t:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
