#!/usr/bin/env python3
"""Delta file sizes and speeds per corpus pair and codec, against zstd -22.

Usage: python3 bench/format_sizes.py [--corpus DIR] [--codec C ...]

Makes each corpus pair's delta with every codec through the installed
package's public API (`make_delta`, `apply_delta`, `read_info`) and prints,
as Markdown tables, per pair and codec the delta bytes, the ratio to the
`zstd --ultra -22 --long=31 --patch-from` figure in the corpus README,
whether the literal form won, and the make and apply times (in this process,
one run each: a size survey, not a timing; bench/benchmark.py times); then
the totals per codec.
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from pathlib import Path

from inputs import corpus_cases, corpus_dir
from measure import fmt_int, fmt_s, table

import bindelta


def peer_figures(corpus: Path) -> dict[str, int]:
    """The zstd -22 patch sizes from the corpus README, by pair name prefix."""
    readme = corpus / "README.md"
    if not readme.exists():
        return {}
    figures: dict[str, int] = {}
    column = None
    for line in readme.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if column is None:
            column = next((i for i, c in enumerate(cells) if "-22" in c and "patch-from" in c),
                          None)
        elif len(cells) > column and re.fullmatch(r"[\d,]+", cells[column]):
            figures[cells[0]] = int(cells[column].replace(",", ""))
    return figures


def peer_for(pair: str, figures: dict[str, int]) -> int | None:
    return next((size for name, size in figures.items() if pair.startswith(name)), None)


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=corpus_dir())
    parser.add_argument("--codec", action="append", choices=bindelta.CODECS)
    args = parser.parse_args()
    cases = corpus_cases(args.corpus)
    if not cases:
        return 1
    codecs = args.codec or list(bindelta.CODECS)
    figures = peer_figures(args.corpus)
    totals = dict.fromkeys(codecs, 0)
    peer_total = 0
    rows = []
    for case in cases:
        old, new = case.old.read_bytes(), case.new.read_bytes()
        peer = peer_for(case.name, figures)
        peer_total += peer or 0
        for codec in codecs:
            start = time.perf_counter()
            delta = bindelta.make_delta(old, new, codec=codec)
            make_s = time.perf_counter() - start
            start = time.perf_counter()
            rebuilt = bindelta.apply_delta(old, delta)
            apply_s = time.perf_counter() - start
            if rebuilt != new:
                sys.exit(f"{case.name} ({codec}): the delta does not rebuild NEW")
            totals[codec] += len(delta)
            literal = " (literal)" if bindelta.read_info(delta).literal else ""
            rows.append([case.name, codec, fmt_int(len(delta)) + literal,
                         f"{len(delta) / peer:.3f}" if peer else "?", fmt_s(make_s),
                         fmt_s(apply_s)])
        print(f"{case.name}: done", file=sys.stderr, flush=True)
    print("\n".join(table(["pair", "codec", "delta B", "/ zstd -22", "make s", "apply s"], rows,
                          [False, False, True, True, True, True])))
    print()
    total_rows = [[codec, fmt_int(totals[codec]),
                   f"{totals[codec] / peer_total:.3f}" if peer_total else "?"] for codec in codecs]
    total_rows.append(["zstd -22 --patch-from", fmt_int(peer_total), "1.000"])
    print("\n".join(table(["codec", "total B", "/ zstd -22"], total_rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
