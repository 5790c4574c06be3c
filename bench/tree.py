"""Tree deltas against the usual workaround: reproducible tars and a delta of the tars.

    python3 bench/tree.py [--cache DIR] [--runs N] [--cores 0-3]

Pairs: unpacked wheels of consecutive releases (fetched with pip into the
cache folder, outside the repository) and a synthetic tree with links, modes,
renames, empty folders and a file that becomes a folder. For each pair it
prints:

- sizes: the tree delta against a single-file bindelta delta of the tars and
  against ``zstd --patch-from`` of the tars (goals: <= 1.0x and <= 0.5x);
- make time on the given cores (4 by default, through ``taskset -c``): the
  tree delta against the tar delta on the same cores, medians of ``--runs``
  runs, both in the same run (goal: <= 0.5x);
- apply peak RSS (GNU time, through bench/measure.py) against the largest
  file + 100 MiB (goal: <= 1.0x).

Every command is the whole make or apply as a user runs it. Each goal is
printed with its ratio and whether it is met, per pair and for the worst pair.
"""

from __future__ import annotations

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path
from typing import Dict, List, Sequence, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402

WHEELS = [("pip", "24.2", "24.3"), ("pandas", "2.2.2", "2.2.3")]
PIP_TARGET = ["--python-version", "3.11", "--platform", "manylinux2014_x86_64"]
MiB = measure.MIB
# Goal name, what the ratio compares, its ceiling.
GOALS = [
    ("size_vs_tar", "size / tar delta", 1.0),
    ("size_vs_zstd", "size / zstd --patch-from of the tars", 0.5),
    ("time", "make time / tar delta's", 0.5),
    ("rss", "apply peak RSS / (largest file + 100 MiB)", 1.0),
]


def fetch_wheel(cache: Path, name: str, version: str) -> Path:
    tree = cache / "trees" / f"{name}-{version}"
    if tree.is_dir():
        return tree
    wheels = cache / "wheels"
    wheels.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--only-binary=:all:",
         *PIP_TARGET, "-d", str(wheels), f"{name}=={version}"],
        check=True,
    )
    pattern = re.compile(rf"{re.escape(name)}-{re.escape(version)}-.*\.whl$", re.I)
    wheel = next(p for p in wheels.iterdir() if pattern.match(p.name))
    part = tree.with_name(tree.name + ".part")
    shutil.rmtree(part, ignore_errors=True)
    with zipfile.ZipFile(wheel) as z:
        z.extractall(part)
    part.rename(tree)
    return tree


def synthetic(cache: Path) -> Tuple[Path, Path]:
    """Two trees of a made-up application release: edits, renames, links, modes."""
    root = cache / "trees" / "synthetic"
    old, new = root / "old", root / "new"
    if new.is_dir():
        return old, new
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(2024)
    words = [rng.randbytes(rng.randint(3, 9)).hex().encode() for _ in range(2000)]

    def text(n: int) -> bytes:
        return b" ".join(rng.choice(words) for _ in range(n)) + b"\n"

    def write(tree: Path, rel: str, data: bytes, mode: int = 0o644) -> None:
        path = tree / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(mode)

    modules = {f"app/mod{i:03}/code{j}.py": text(rng.randint(50, 3000)) for i in range(40) for j in range(8)}
    blobs = {f"app/data/blob{i}.bin": rng.randbytes(rng.randint(10_000, 3_000_000)) for i in range(6)}
    for rel, data in {**modules, **blobs}.items():
        write(old, rel, data)
        if rel.endswith("code3.py"):
            continue  # removed in the new tree
        changed = data
        if rng.random() < 0.3:
            at = rng.randrange(len(data))
            changed = data[:at] + text(20) + data[at + 10 :]
        rel_new = rel.replace("app-1.0", "app-1.1").replace("mod00", "moved/mod00")
        write(new, rel_new, changed)
    for tree, version in ((old, b"1.0"), (new, b"1.1")):
        meta = f"app-{version.decode()}.dist-info"
        write(tree, f"{meta}/METADATA", b"Name: app\nVersion: " + version + b"\n" + text(400))
        write(tree, f"{meta}/RECORD", b"".join(b"%s,sha256=x\n" % p.encode() for p in modules))
        write(tree, "bin/app", b"#!/bin/sh\nexec python -m app \"$@\"\n", 0o755)
        (tree / "var/empty").mkdir(parents=True)
        os.symlink("../app/data", tree / "bin/data")
    (new / "bin/app").chmod(0o700)
    write(old, "config", text(100))
    write(new, "config/default.conf", text(100))  # a file that becomes a folder
    os.symlink("mod001", new / "app/latest")
    return old, new


def tar(tree: Path, out: Path) -> None:
    subprocess.run(
        ["tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
         "-C", str(tree), "-cf", str(out), "."],
        check=True,
    )


def measured(cmd: Sequence[str], cores: measure.Cores = None) -> measure.Run:
    run = measure.run_child(cmd, cores=cores)
    if not run.ok:
        sys.exit(f"{' '.join(cmd)}: {run.failure()}")
    return run


def largest_file(tree: Path) -> int:
    return max((p.lstat().st_size for p in tree.rglob("*") if p.is_file() and not p.is_symlink()), default=0)


def bench_pair(name: str, old: Path, new: Path, work: Path, runs: int, cores: str) -> Dict[str, float]:
    work.mkdir()
    old_tar, new_tar = work / "old.tar", work / "new.tar"
    tar(old, old_tar)
    tar(new, new_tar)
    bindelta = [sys.executable, "-m", "bindelta"]
    tree_d, tar_d, zstd_d = work / "tree.bdt", work / "tar.bdelta", work / "tar.zst"
    tree_times, tar_times = [], []
    for _ in range(runs):  # alternate the two, so both see the same machine
        tree_times.append(measured([*bindelta, "diff", "--force", str(old), str(new), str(tree_d)], cores).seconds)
        tar_times.append(
            measured([*bindelta, "diff", "--force", str(old_tar), str(new_tar), str(tar_d)], cores).seconds
        )
    measured(["zstd", "-q", "-f", "-19", "--long=31", f"--patch-from={old_tar}", str(new_tar), "-o", str(zstd_d)])
    rss = measured([*bindelta, "patch", str(old), str(tree_d), str(work / "out")]).peak_rss
    check = subprocess.run(["diff", "-r", "--no-dereference", str(new), str(work / "out")], capture_output=True)
    assert check.returncode == 0, check.stdout[:2000]
    sizes = {p: p.stat().st_size for p in (tree_d, tar_d, zstd_d)}
    biggest = largest_file(new)
    tree_t, tar_t = measure.median(tree_times), measure.median(tar_times)
    assert tree_t is not None and tar_t is not None
    ratios = {
        "size_vs_tar": sizes[tree_d] / sizes[tar_d],
        "size_vs_zstd": sizes[tree_d] / sizes[zstd_d],
        "time": tree_t / tar_t,
        "rss": rss / (biggest + 100 * MiB),
    }
    print(f"\n{name}: {new_tar.stat().st_size / MiB:.1f} MiB tar, largest file {biggest / MiB:.1f} MiB")
    print(f"  size   tree delta {sizes[tree_d]:>11,}  tar delta {sizes[tar_d]:>11,}  zstd {sizes[zstd_d]:>11,}")
    print(f"  make   tree {measure.fmt_s(tree_t)} s, tar delta {measure.fmt_s(tar_t)} s on cores {cores} "
          f"(medians of {runs})")
    print(f"  apply  peak RSS {measure.fmt_mib(rss)} MiB, largest file + 100 MiB = "
          f"{measure.fmt_mib(biggest + 100 * MiB)} MiB")
    for key, what, ceiling in GOALS:
        print(f"  {what:45} {ratios[key]:.3f}  {verdict(ratios[key], ceiling)}")
    return ratios


def verdict(ratio: float, ceiling: float) -> str:
    return f"<= {ceiling}: " + ("met" if ratio <= ceiling else "not met")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", type=Path, default=Path.home() / ".cache" / "bindelta-bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cores", default="0-3")
    parser.add_argument("--only", help="run only the pair of this name (pip, pandas, synthetic)")
    args = parser.parse_args()
    measure.require_tools()
    pairs: List[Tuple[str, Path, Path]] = []
    for name, before, after in WHEELS:
        if args.only in (None, name):
            pairs.append((name, fetch_wheel(args.cache, name, before), fetch_wheel(args.cache, name, after)))
    if args.only in (None, "synthetic"):
        pairs.append(("synthetic", *synthetic(args.cache)))
    results = {}
    with tempfile.TemporaryDirectory(prefix="bindelta-tree-bench-") as tmp:
        for name, old, new in pairs:
            results[name] = bench_pair(name, old, new, Path(tmp) / name, args.runs, args.cores)
    print("\ngoals, worst pair:")
    for key, what, ceiling in GOALS:
        worst = max(results, key=lambda n: results[n][key])
        print(f"  {what:45} {results[worst][key]:.3f} ({worst})  {verdict(results[worst][key], ceiling)}")


if __name__ == "__main__":
    main()
