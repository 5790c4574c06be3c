#!/usr/bin/env python3
"""Side-by-side benchmark of bindelta against hdiffpatch, xdelta3 and zstd.

One run measures every pair of the shared corpus, synthetic cases and the slow
inputs, prints a table, writes BENCHMARKS.md and draws bench/benchmarks.png.
Run it through ``bash bench/run.sh`` (which installs the peers and the package)
or directly as ``python3 bench/benchmark.py``; ``--help`` lists the options.

Every bindelta measurement runs in a fresh subprocess (so that its memory peak
is its own) and every diff in it is guarded by ``--timeout``: a diff that takes
longer is killed and reported as "timeout > N s".  Peers run as black boxes:
xdelta3 and zstd as commands, hdiffpatch through its Python API in a fresh
subprocess.  Times are medians of ``--repeat`` runs; compare tools through the
ratios, which are measured in the same run.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gc
import hashlib
import inspect
import json
import math
import os
import platform
import random
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

REPO = Path(__file__).resolve().parent.parent
KIB = 1024
MIB = 1024 * 1024
CODECS = ("zstd", "xz", "bzip2", "none")

# Tool keys, in table order, with their display names.
BD = "bindelta"
TOOLS = {
    BD: "bindelta",
    "hdiff": "hdiffpatch",
    "hdiff-zstd": "hdiffpatch zstd",
    "xdelta3": "xdelta3 -9",
    "zstd": "zstd -19 patch-from",
}
PEERS = [k for k in TOOLS if k != BD]

# A diff whose first run takes longer than this is not repeated: the slow
# inputs are quadratic today, and one run of them says all there is to say.
SLOW_SINGLE_RUN_S = 20.0
# One that takes less than this runs at least FAST_REPEAT times: quick runs are
# the noisiest, and more of them cost little.
FAST_RUN_S = 0.5
FAST_REPEAT = 5
# The tracemalloc run repeats the diff; it is left out when the diff took longer.
TRACE_MAX_S = 60.0


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def fmt_bytes(n: Optional[float]) -> str:
    if n is None:
        return "–"
    return f"{int(n):,}"


def fmt_mib(n: Optional[float]) -> str:
    if n is None:
        return "–"
    return f"{n / MIB:.1f}"


def fmt_s(t: Optional[float]) -> str:
    if t is None:
        return "–"
    if t >= 100:
        return f"{t:.0f}"
    if t >= 10:
        return f"{t:.1f}"
    if t >= 1:
        return f"{t:.2f}"
    if t >= 0.01:
        return f"{t:.3f}"
    return f"{t:.4f}"


def fmt_ratio(r: Optional[float]) -> str:
    if r is None:
        return "–"
    if r >= 100:
        return f"{r:.0f}×"
    if r >= 10:
        return f"{r:.1f}×"
    return f"{r:.2f}×"


def human_size(n: int) -> str:
    if n % MIB == 0:
        return f"{n // MIB} MiB"
    if n % KIB == 0:
        return f"{n // KIB} KiB"
    return f"{n} B"


def median(values: List[float]) -> Optional[float]:
    return statistics.median(values) if values else None


# --------------------------------------------------------------------------
# Inputs


def rand_bytes(n: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(n)


def scattered_edit(data: bytes, fraction: float, seed: int) -> bytes:
    """A copy of data with about fraction × len edits at scattered places.

    Most edits replace one byte; some insert or delete 1 to 8 bytes, so the
    alignment shifts now and then as it does in real edits.
    """
    rng = random.Random(seed)
    count = max(1, int(len(data) * fraction))
    positions = sorted(rng.sample(range(len(data)), min(count, len(data))))
    out = bytearray()
    last = 0
    for pos in positions:
        if pos < last:
            continue
        out += data[last:pos]
        kind = rng.random()
        if kind < 0.8:  # replace one byte by a different one
            out.append((data[pos] + rng.randrange(1, 256)) & 0xFF)
            last = pos + 1
        elif kind < 0.9:  # insert
            out += rng.randbytes(rng.randint(1, 8))
            last = pos
        else:  # delete
            last = pos + rng.randint(1, 8)
    out += data[last:]
    return bytes(out)


def sparse_edit(data: bytes, every: int, seed: int) -> bytes:
    """A slightly edited copy: one changed byte in each block of `every` bytes."""
    rng = random.Random(seed)
    out = bytearray(data)
    for start in range(0, len(out), every):
        pos = start + rng.randrange(min(every, len(out) - start))
        out[pos] = (out[pos] + rng.randrange(1, 256)) & 0xFF
    return bytes(out)


def few_edits(data: bytes, count: int, seed: int) -> bytes:
    """A slightly edited copy: count changed bytes at random places, so long runs stay long."""
    rng = random.Random(seed)
    out = bytearray(data)
    for pos in rng.sample(range(len(out)), count):
        out[pos] = (out[pos] + rng.randrange(1, 256)) & 0xFF
    return bytes(out)


def text_with_repeats(size: int, seed: int) -> bytes:
    """Deterministic English-like text in which long passages recur.

    Words come from a made-up vocabulary with a Zipf-like frequency; every few
    paragraphs a passage of 4 to 64 KiB written earlier recurs verbatim (like
    boilerplate, licence blocks or copied sections).
    """
    rng = random.Random(seed)
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    vocab = []
    for _ in range(6000):
        length = rng.choice((1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 11))
        vocab.append("".join(rng.choice(letters[: 8 + length * 2]) for _ in range(length)))
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    cum = []
    acc = 0.0
    for w in weights:
        acc += w
        cum.append(acc)
    out = bytearray()
    while len(out) < size:
        if len(out) > 256 * KIB and rng.random() < 0.15:
            span = rng.randint(4 * KIB, 64 * KIB)
            start = rng.randrange(0, len(out) - span)
            out += out[start : start + span]
            continue
        sentences = []
        for _ in range(rng.randint(3, 9)):
            words = rng.choices(vocab, cum_weights=cum, k=rng.randint(5, 25))
            sentences.append(" ".join(words).capitalize() + rng.choice(".....?!;"))
        out += (" ".join(sentences) + "\n\n").encode()
    return bytes(out[:size])


def text_edit(data: bytes, seed: int) -> bytes:
    """Edits a writer would make: rewritten sentences, insertions, deletions, a moved block."""
    rng = random.Random(seed)
    buf = bytearray(data)
    n_edits = max(4, len(buf) // (20 * KIB))
    for _ in range(n_edits):
        pos = rng.randrange(len(buf))
        kind = rng.random()
        if kind < 0.5:
            length = rng.randint(20, 200)
            piece = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz  ") for _ in range(length))
            buf[pos : pos + length] = piece
        elif kind < 0.75:
            buf[pos:pos] = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz  .") for _ in range(rng.randint(10, 2000)))
        else:
            del buf[pos : pos + rng.randint(10, 3000)]
    # Move one block of 64 KiB elsewhere.
    if len(buf) > 512 * KIB:
        start = rng.randrange(len(buf) - 64 * KIB)
        block = bytes(buf[start : start + 64 * KIB])
        del buf[start : start + 64 * KIB]
        dest = rng.randrange(len(buf))
        buf[dest:dest] = block
    return bytes(buf)


class Case:
    def __init__(self, name: str, group: str, note: str, old_path: Path, new_path: Path,
                 baseline: Optional[str] = None) -> None:
        self.name = name
        self.group = group  # "corpus", "synthetic" or "slow"
        self.note = note
        self.old_path = old_path
        self.new_path = new_path
        self.old_size = old_path.stat().st_size
        self.new_size = new_path.stat().st_size
        self.baseline = baseline  # name of the random case of the same size (slow inputs)


def corpus_dir() -> Path:
    env = os.environ.get("BINDELTA_CORPUS")
    return Path(env) if env else REPO.parent / "shared" / "corpus"


def build_cases(workdir: Path, quick: bool, only: Optional[str]) -> List[Case]:
    """The corpus pairs, then the synthetic cases, then the slow inputs."""
    pattern = re.compile(only, re.IGNORECASE) if only else None
    cases: List[Case] = []

    def wanted(name: str) -> bool:
        return pattern is None or bool(pattern.search(name))

    cdir = corpus_dir()
    if cdir.is_dir():
        for pair in sorted(p for p in cdir.iterdir() if (p / "old").is_file() and (p / "new").is_file()):
            if wanted(pair.name):
                note = ""
                if (pair / "NOTE.txt").is_file():
                    note = (pair / "NOTE.txt").read_text(errors="replace").strip().splitlines()[0]
                cases.append(Case(pair.name, "corpus", note, pair / "old", pair / "new"))
    else:
        log(f"warning: no corpus at {cdir} (set BINDELTA_CORPUS); measuring synthetic cases only")

    big = 512 * KIB if quick else 8 * MIB  # "8 MB" cases
    small = 64 * KIB if quick else 1 * MIB  # "1 MiB" slow inputs
    text_size = 256 * KIB if quick else 4 * MIB
    zero_run = 64 * KIB if quick else 1 * MIB

    specs: List[Tuple[str, str, str, Callable[[], Tuple[bytes, bytes]], Optional[str]]] = []

    def add(name: str, group: str, note: str, make: Callable[[], Tuple[bytes, bytes]],
            baseline: Optional[str] = None) -> None:
        specs.append((name, group, note, make, baseline))

    rand_big = f"random {human_size(big)}"
    rand_small = f"random {human_size(small)}"
    add(rand_big, "synthetic", "old and new: independent random bytes",
        lambda: (rand_bytes(big, 1), rand_bytes(big, 2)))
    add(f"zeros {human_size(big)} = itself", "synthetic", "one byte value (0x00), old = new",
        lambda: (bytes(big), bytes(big)), rand_big)
    add(f"random {human_size(big)} 1% edits", "synthetic", "1% scattered edits (replace, insert, delete) of random bytes",
        lambda: (rand_bytes(big, 1), scattered_edit(rand_bytes(big, 1), 0.01, 3)))
    add(f"text {human_size(text_size)} repeats", "synthetic", "text with recurring 4-64 KiB passages, edited",
        lambda: (text_with_repeats(text_size, 4), text_edit(text_with_repeats(text_size, 4), 5)))
    add(rand_small, "slow", "baseline for the 1 MiB slow inputs: independent random bytes",
        lambda: (rand_bytes(small, 6), rand_bytes(small, 7)))
    add(f"zeros {human_size(small)} = itself", "slow", "zeros against themselves",
        lambda: (bytes(small), bytes(small)), rand_small)
    add(f"zeros {human_size(small)} edited", "slow", "zeros against a copy with 4 changed bytes",
        lambda: (bytes(small), few_edits(bytes(small), 4, 8)), rand_small)
    add(f"zeros {human_size(big)} edited", "slow", "zeros against a copy with 4 changed bytes",
        lambda: (bytes(big), few_edits(bytes(big), 4, 9)), rand_big)

    def random_then_zeros() -> Tuple[bytes, bytes]:
        head = rand_bytes(big - zero_run, 10)
        return head + bytes(zero_run), sparse_edit(head, 64 * KIB, 11) + bytes(zero_run)

    add(f"random+zeros {human_size(big)}", "slow",
        f"{human_size(big - zero_run)} random then {human_size(zero_run)} zeros, against a copy with one "
        "changed byte per 64 KiB of the random part", random_then_zeros, rand_big)

    def periodic(size: int, seed: int) -> Tuple[bytes, bytes]:
        data = (b"bindelt" * (size // 7 + 1))[:size]  # a 7-byte period
        return data, few_edits(data, 4, seed)

    add(f"period-7 {human_size(small)} edited", "slow", "a 7-byte pattern repeated, against a copy with 4 changed bytes",
        lambda: periodic(small, 12), rand_small)
    add(f"period-7 {human_size(big)} edited", "slow", "a 7-byte pattern repeated, against a copy with 4 changed bytes",
        lambda: periodic(big, 13), rand_big)

    for name, group, note, make, baseline in specs:
        # A slow input needs its baseline measured too.
        needed = wanted(name) or any(wanted(n) and b == name for n, _, _, _, b in specs)
        if not needed:
            continue
        slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
        old_b, new_b = make()
        d = workdir / slug
        d.mkdir(parents=True, exist_ok=True)
        (d / "old").write_bytes(old_b)
        (d / "new").write_bytes(new_b)
        cases.append(Case(name, group, note, d / "old", d / "new", baseline))
    return cases


# --------------------------------------------------------------------------
# The delta-file API of the package (written by another part of the project)


def find_file_api() -> Tuple[Optional[Dict[str, Any]], str]:
    """Locate the package's delta-file functions: (api, reason when missing).

    The API is expected in ``bindelta`` itself: one function that makes a delta
    (file) from old and new with a ``codec`` argument, one that applies it.
    Both path-based and bytes-based forms are recognised.
    """
    try:
        import bindelta
    except Exception as exc:  # pragma: no cover - reported in the output
        return None, f"bindelta not importable: {exc}"

    public = {n: getattr(bindelta, n) for n in dir(bindelta) if not n.startswith("_")}
    funcs = {n: f for n, f in public.items() if callable(f) and not isinstance(f, type)}

    def params(f: Callable[..., Any]) -> List[str]:
        try:
            return list(inspect.signature(f).parameters)
        except (TypeError, ValueError):
            return []

    # Preferred names first, then anything that looks right.
    make_names = ["make_delta_file", "write_delta_file", "create_delta_file", "diff_files", "diff_file",
                  "make_delta", "create_delta", "encode_delta", "make_patch", "diff_bytes", "delta"]
    apply_names = ["apply_delta_file", "apply_delta_files", "patch_files", "patch_file", "apply_file",
                   "apply_delta", "apply_patch", "decode_delta", "patch_bytes", "apply"]
    make = next((funcs[n] for n in make_names if n in funcs and "codec" in params(funcs[n])), None)
    if make is None:
        make = next((f for n, f in funcs.items() if "codec" in params(f) and n not in ("diff", "patch")), None)
    apply = next((funcs[n] for n in apply_names if n in funcs), None)
    if make is None or apply is None:
        return None, ("bindelta has no delta-file functions yet (looked for a function with a `codec` "
                      f"argument and an apply function among: {', '.join(sorted(funcs)) or 'nothing'})")
    default_codec = getattr(bindelta, "DEFAULT_CODEC", None) or "zstd"
    try:
        p = inspect.signature(make).parameters["codec"]
        if isinstance(p.default, str) and not hasattr(bindelta, "DEFAULT_CODEC"):
            default_codec = p.default
    except (KeyError, TypeError, ValueError):
        pass
    return {"make": make, "apply": apply, "make_name": make.__name__, "apply_name": apply.__name__,
            "make_params": params(make), "apply_params": params(apply), "default_codec": default_codec}, ""


def _path_style(param_names: List[str]) -> bool:
    return any("path" in p or "file" in p or p in ("out", "output", "dest", "target") for p in param_names)


def make_delta_file(api: Dict[str, Any], old: bytes, new: bytes, old_path: str, new_path: str,
                    out_path: str, codec: str) -> None:
    make = api["make"]
    names = api["make_params"]
    if _path_style(names) or len([p for p in names if p != "codec"]) >= 3:
        try:
            make(old_path, new_path, out_path, codec=codec)
            return
        except TypeError:
            pass
    result = make(old, new, codec=codec)
    if isinstance(result, (bytes, bytearray, memoryview)):
        Path(out_path).write_bytes(bytes(result))
    else:
        raise TypeError(f"{api['make_name']} returned {type(result).__name__}, expected bytes")


def apply_delta_file(api: Dict[str, Any], old_path: str, delta_path: str, out_path: str) -> None:
    """Whole-file apply: read, decompress, patch, verify, write."""
    apply = api["apply"]
    names = api["apply_params"]
    if _path_style(names) or len(names) >= 3:
        try:
            apply(old_path, delta_path, out_path)
            return
        except TypeError:
            pass
    old = Path(old_path).read_bytes()
    delta = Path(delta_path).read_bytes()
    result = apply(old, delta)
    Path(out_path).write_bytes(bytes(result))


# --------------------------------------------------------------------------
# Workers: run in a fresh interpreter, report JSON lines on stdout


def emit(**kw: Any) -> None:
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def install_diff_cache(core: Any, old: bytes, new: bytes, delta: Any) -> None:
    """Let the file API reuse the diff just measured instead of computing it again."""
    original = core.diff

    def cached_diff(a: Any, b: Any) -> Any:
        if (a is old or a == old) and (b is new or b == new):
            return delta
        return original(a, b)

    for mod in list(sys.modules.values()):
        if mod is None or not getattr(mod, "__name__", "").startswith("bindelta"):
            continue
        if getattr(mod, "diff", None) is original:
            try:
                setattr(mod, "diff", cached_diff)
            except (AttributeError, TypeError):
                pass
    try:
        core.diff = cached_diff
    except (AttributeError, TypeError):
        pass


def worker_bindelta(a: argparse.Namespace) -> None:
    """sort and diff timings; with --full also patch, the memory trace and the delta saved for the files worker."""
    import marshal

    from bindelta import core

    old = Path(a.old).read_bytes()
    new = Path(a.new).read_bytes()
    gc.collect()
    emit(phase="sort")
    t = time.perf_counter()
    core.diff(old, b"")
    emit(sort_s=time.perf_counter() - t)
    emit(phase="diff")
    t = time.perf_counter()
    delta = core.diff(old, new)
    diff_s = time.perf_counter() - t
    control, diff_block, extra_block = delta
    emit(diff_s=diff_s, records=len(control), diff_len=len(diff_block), extra_len=len(extra_block))
    if not a.full:
        return
    emit(phase="patch")
    times = []
    out = b""
    budget = time.perf_counter() + 2.0
    while len(times) < 3 or (len(times) < 9 and time.perf_counter() < budget):
        t = time.perf_counter()
        out = core.patch(old, len(new), control, diff_block, extra_block)
        times.append(time.perf_counter() - t)
    emit(patch_s=statistics.median(times), patch_runs=len(times), patch_ok=(out == new))
    del out
    if a.save:
        Path(a.save).write_bytes(marshal.dumps(delta))
        emit(saved=True)
    if a.trace_max is not None and diff_s <= a.trace_max:
        import tracemalloc

        del delta, control, diff_block, extra_block
        gc.collect()
        emit(phase="trace")
        tracemalloc.start()
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = core.diff(old, new)
        held, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        del result
        # held: what the returned delta still occupies (everything else is freed).
        emit(trace_peak=peak - base, trace_result=held - base)


def worker_files(a: argparse.Namespace) -> None:
    """Delta-file size per codec and whole-file apply time, reusing the saved diff."""
    import marshal

    from bindelta import core

    api, reason = find_file_api()
    if api is None:
        emit(files_unavailable=reason)
        return
    old = Path(a.old).read_bytes()
    new = Path(a.new).read_bytes()
    delta = marshal.loads(Path(a.save).read_bytes())
    install_diff_cache(core, old, new, delta)
    files: Dict[str, Any] = {"api": f"{api['make_name']} / {api['apply_name']}",
                             "default_codec": api["default_codec"]}
    tmp = Path(tempfile.mkdtemp(prefix="bindelta-bench-files-"))
    try:
        for codec in CODECS:
            emit(phase=f"files {codec}")
            dpath = tmp / f"delta.{codec}"
            opath = tmp / f"out.{codec}"
            try:
                t = time.perf_counter()
                make_delta_file(api, old, new, a.old, a.new, str(dpath), codec)
                make_s = time.perf_counter() - t
                size = dpath.stat().st_size
                apply_times = []
                ok = True
                runs = 5 if codec == api["default_codec"] else 3
                for _ in range(runs):
                    if opath.exists():
                        opath.unlink()
                    t = time.perf_counter()
                    apply_delta_file(api, a.old, str(dpath), str(opath))
                    apply_times.append(time.perf_counter() - t)
                    ok = ok and opath.read_bytes() == new
                files[codec] = {"size": size, "make_s": make_s, "apply_s": statistics.median(apply_times),
                                "ok": ok}
            except Exception as exc:  # reported, not fatal
                files[codec] = {"error": f"{type(exc).__name__}: {exc}"}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    emit(files=files)


def worker_hdiff(a: argparse.Namespace) -> None:
    import hdiffpatch

    old = Path(a.old).read_bytes()
    new = Path(a.new).read_bytes()
    compression = None if a.codec == "none" else a.codec
    emit(phase="diff")
    t = time.perf_counter()
    delta = hdiffpatch.diff(old, new, compression, validate=False)
    diff_s = time.perf_counter() - t
    emit(diff_s=diff_s, size=len(delta))
    emit(phase="apply")
    t = time.perf_counter()
    out = hdiffpatch.apply(old, delta)
    emit(apply_s=time.perf_counter() - t, ok=(out == new))


def worker_probe(a: argparse.Namespace) -> None:
    try:
        from bindelta import core

        d = core.diff(b"hello, old world", b"hello, new world!")
        assert core.patch(b"hello, old world", 17, *d) == b"hello, new world!"
        import bindelta

        emit(ok=True, where=os.path.dirname(os.path.realpath(core.__file__)),
             version=getattr(bindelta, "__version__", "?"))
    except Exception as exc:
        emit(ok=False, reason=f"{type(exc).__name__}: {exc}")


# --------------------------------------------------------------------------
# Running measurements


class Outcome:
    def __init__(self) -> None:
        self.records: Dict[str, Any] = {}
        self.timeout_phase: Optional[str] = None
        self.error: Optional[str] = None
        self.wall_s = 0.0
        self.maxrss: Optional[int] = None


# With --bindelta-site DIR, bindelta workers import the package from DIR only
# (python -S: no site-packages, so no editable install of a tree that others
# may be rebuilding during the run).
BINDELTA_SITE: Optional[str] = None


def run_worker(argv: List[str], timeout: float) -> Outcome:
    """Run this script as a worker; kill it when one phase outlasts timeout."""
    res = Outcome()
    errf = tempfile.TemporaryFile()
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker"] + argv
    env = None
    if BINDELTA_SITE and argv[0] in ("bindelta", "files", "probe"):
        cmd.insert(1, "-S")
        env = dict(os.environ, PYTHONPATH=BINDELTA_SITE)
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errf, stdin=subprocess.DEVNULL, env=env)
    assert proc.stdout is not None
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    phase = "start"
    phase_start = time.perf_counter()
    buf = b""
    eof = False
    while not eof:
        remaining = phase_start + timeout - time.perf_counter()
        if remaining <= 0:
            res.timeout_phase = phase
            proc.kill()
            break
        for _key, _ in sel.select(timeout=min(remaining, 1.0)):
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                eof = True
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if "phase" in rec:
                    phase = rec["phase"]
                    phase_start = time.perf_counter()
                else:
                    res.records.update(rec)
    sel.close()
    proc.stdout.close()
    _pid, status, _ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    res.wall_s = time.perf_counter() - start
    # Not ru_maxrss: a child starts from its parent's peak RSS, so that of a
    # small worker would read as the size of this process.
    res.maxrss = res.records.get("vmhwm")
    if res.timeout_phase is None and proc.returncode != 0:
        errf.seek(0)
        tail = errf.read().decode(errors="replace").strip().splitlines()[-3:]
        res.error = f"exit {proc.returncode}: " + " | ".join(tail)
    errf.close()
    return res


GNU_TIME = "/usr/bin/time"


def run_command(argv: List[str], timeout: float) -> Outcome:
    """Run a peer command; wall time and the peak RSS of that one process.

    The peak comes from GNU time, which forks the command from its own small
    process: ru_maxrss of a child forked from this (large) process would start
    at this process's peak.
    """
    res = Outcome()
    errf = tempfile.TemporaryFile()
    rssf = None
    cmd = argv
    if os.access(GNU_TIME, os.X_OK):
        rssf = tempfile.NamedTemporaryFile(prefix="bindelta-bench-rss-", delete=False)
        rssf.close()
        cmd = [GNU_TIME, "-f", "%M", "-o", rssf.name] + argv
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=errf, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    timed_out = threading.Event()

    def kill() -> None:
        timed_out.set()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    _pid, status, _ru = os.wait4(proc.pid, 0)
    timer.cancel()
    res.wall_s = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if rssf is not None:
        try:
            lines = Path(rssf.name).read_text().strip().splitlines()
            res.maxrss = int(lines[-1]) * 1024
        except (OSError, ValueError, IndexError):
            res.maxrss = None
        os.unlink(rssf.name)
    if timed_out.is_set():
        res.timeout_phase = "run"
    elif proc.returncode != 0:
        errf.seek(0)
        tail = errf.read().decode(errors="replace").strip().splitlines()[-3:]
        res.error = f"{argv[0]} exit {proc.returncode}: " + " | ".join(tail)
    errf.close()
    return res


def files_equal(a: Path, b: Path) -> bool:
    if a.stat().st_size != b.stat().st_size:
        return False
    return hashlib.sha256(a.read_bytes()).digest() == hashlib.sha256(b.read_bytes()).digest()


class Bench:
    def __init__(self, args: argparse.Namespace, workdir: Path) -> None:
        self.args = args
        self.workdir = workdir
        self.results: Dict[str, Dict[str, Any]] = {}
        self.unavailable: Dict[str, str] = {}
        self.started = time.perf_counter()
        self.bindelta_where = "?"

    def progress(self, msg: str) -> None:
        elapsed = time.perf_counter() - self.started
        log(f"[{int(elapsed) // 60:3d}:{int(elapsed) % 60:02d}] {msg}")

    # --- availability -------------------------------------------------------

    def check_tools(self) -> None:
        if self.args.no_bindelta:
            self.unavailable[BD] = "skipped (--no-bindelta)"
        else:
            out = run_worker(["probe"], 60)
            self.bindelta_where = f"{out.records.get('version', '?')} from {out.records.get('where', '?')}"
            if not out.records.get("ok"):
                self.unavailable[BD] = out.records.get("reason") or out.error or "bindelta.core not usable"
        if self.args.no_peers:
            for k in PEERS:
                self.unavailable[k] = "skipped (--no-peers)"
            return
        try:
            import hdiffpatch  # noqa: F401
        except Exception as exc:
            self.unavailable["hdiff"] = self.unavailable["hdiff-zstd"] = f"hdiffpatch not installed ({exc})"
        for tool in ("xdelta3", "zstd"):
            if shutil.which(tool) is None:
                self.unavailable[tool] = f"`{tool}` command not found"

    def versions(self) -> Dict[str, str]:
        v: Dict[str, str] = {}
        try:
            from importlib.metadata import version

            v["hdiffpatch"] = version("hdiffpatch")
        except Exception:
            pass
        for tool, flag in (("xdelta3", "-V"), ("zstd", "-V")):
            if shutil.which(tool):
                p = subprocess.run([tool, flag], capture_output=True, text=True)
                m = re.search(r"v?(\d+\.\d+(?:\.\d+)?)", p.stdout + p.stderr)
                v[tool] = m.group(1) if m else "?"
        try:
            import matplotlib

            v["matplotlib"] = matplotlib.__version__
        except Exception:
            pass
        return v

    # --- bindelta -----------------------------------------------------------

    def reps_for(self, first_s: float) -> int:
        """Runs for a measurement whose first run took first_s."""
        if first_s > SLOW_SINGLE_RUN_S:
            return 1
        if first_s < FAST_RUN_S:
            return max(self.args.repeat, FAST_REPEAT) if self.args.repeat > 1 else 1
        return self.args.repeat

    def measure_bindelta(self, case: Case) -> Dict[str, Any]:
        a = self.args
        r: Dict[str, Any] = {"sort": [], "diff": [], "scan": [], "rss": [], "runs": 0}
        base = ["bindelta", "--old", str(case.old_path), "--new", str(case.new_path)]
        saved = self.workdir / "delta.marshal"
        first = run_worker(base + ["--full", "--trace-max", str(TRACE_MAX_S), "--save", str(saved)], a.timeout)
        if first.error:
            r["error"] = first.error
        rec = first.records
        if "sort_s" in rec:
            r["sort"].append(rec["sort_s"])
        if first.timeout_phase in ("start", "sort", "diff"):
            r["timeout"] = "sort" if first.timeout_phase == "start" else first.timeout_phase
            return r
        if "diff_s" not in rec:
            r.setdefault("error", "no diff result")
            return r
        r["diff"].append(rec["diff_s"])
        r["scan"].append(max(0.0, rec["diff_s"] - rec["sort_s"]))
        r["runs"] = 1
        if first.maxrss:
            r["rss"].append(first.maxrss)
        for k in ("records", "diff_len", "extra_len", "patch_s", "patch_runs", "patch_ok", "trace_peak",
                  "trace_result"):
            if k in rec:
                r[k] = rec[k]
        if first.timeout_phase:
            r["late_timeout"] = first.timeout_phase
        if rec.get("saved"):
            self.progress("    bindelta: delta files")
            f = run_worker(["files", "--old", str(case.old_path), "--new", str(case.new_path),
                            "--save", str(saved)], a.timeout)
            r["files_unavailable"] = f.records.get("files_unavailable")
            if "files" in f.records:
                r["files"] = f.records["files"]
            elif f.timeout_phase or f.error:
                r["files_error"] = f.error or f"timeout > {a.timeout:g} s in {f.timeout_phase}"
        if saved.exists():
            saved.unlink()
        reps = self.reps_for(rec["diff_s"])
        for i in range(1, reps):
            self.progress(f"    bindelta diff run {i + 1}/{reps}")
            o = run_worker(base, a.timeout)
            if "sort_s" in o.records:
                r["sort"].append(o.records["sort_s"])
            if "diff_s" in o.records:
                r["diff"].append(o.records["diff_s"])
                r["scan"].append(max(0.0, o.records["diff_s"] - o.records["sort_s"]))
                r["runs"] += 1
                if o.maxrss:
                    r["rss"].append(o.maxrss)
        return r

    # --- peers --------------------------------------------------------------

    def measure_hdiff(self, case: Case, codec: str) -> Dict[str, Any]:
        r: Dict[str, Any] = {"diff": [], "apply": [], "rss": []}
        i, reps = 0, self.args.repeat
        while i < reps:
            i += 1
            o = run_worker(["hdiff", "--old", str(case.old_path), "--new", str(case.new_path), "--codec", codec],
                           self.args.timeout)
            if o.timeout_phase:
                r["timeout"] = o.timeout_phase
                break
            if o.error or "diff_s" not in o.records:
                r["error"] = o.error or "no result"
                break
            r["size"] = o.records["size"]
            r["diff"].append(o.records["diff_s"])
            r["rss"].append(o.maxrss)
            if "apply_s" in o.records:
                r["apply"].append(o.records["apply_s"])
                r["ok"] = r.get("ok", True) and o.records.get("ok", False)
            if i == 1:
                reps = self.reps_for(o.records["diff_s"])
        return r

    def measure_command_peer(self, case: Case, tool: str) -> Dict[str, Any]:
        r: Dict[str, Any] = {"diff": [], "apply": [], "rss": [], "apply_rss": []}
        d = self.workdir / "peer-out"
        d.mkdir(exist_ok=True)
        delta, out = d / f"{tool}.delta", d / f"{tool}.out"
        old, new = str(case.old_path), str(case.new_path)
        if tool == "xdelta3":
            enc = ["xdelta3", "-e", "-9", "-f", "-s", old, new, str(delta)]
            dec = ["xdelta3", "-d", "-f", "-s", old, str(delta), str(out)]
        else:
            enc = ["zstd", "-q", "-f", "-19", "--long=31", f"--patch-from={old}", new, "-o", str(delta)]
            dec = ["zstd", "-q", "-f", "-d", "--long=31", f"--patch-from={old}", str(delta), "-o", str(out)]
        i, reps = 0, self.args.repeat
        while i < reps:
            i += 1
            o = run_command(enc, self.args.timeout)
            if o.timeout_phase:
                r["timeout"] = "diff"
                break
            if o.error:
                r["error"] = o.error
                break
            r["diff"].append(o.wall_s)
            r["rss"].append(o.maxrss)
            r["size"] = delta.stat().st_size
            o = run_command(dec, self.args.timeout)
            if o.error or o.timeout_phase:
                r["apply_error"] = o.error or "timeout"
            else:
                r["apply"].append(o.wall_s)
                r["apply_rss"].append(o.maxrss)
                r["ok"] = r.get("ok", True) and files_equal(out, case.new_path)
            if i == 1:
                reps = self.reps_for(r["diff"][0])
        for p in (delta, out):
            if p.exists():
                p.unlink()
        return r

    # --- one case -----------------------------------------------------------

    def run_case(self, idx: int, total: int, case: Case) -> None:
        res: Dict[str, Any] = {"case": case.name, "group": case.group, "note": case.note,
                               "old": case.old_size, "new": case.new_size, "baseline": case.baseline}
        self.results[case.name] = res
        self.progress(f"[{idx}/{total}] {case.name}: old {case.old_size:,} B, new {case.new_size:,} B")
        if BD not in self.unavailable:
            self.progress("    bindelta: sort, diff, patch, delta files, memory")
            r = self.measure_bindelta(case)
            res[BD] = r
            if r.get("timeout"):
                self.progress(f"    bindelta: timeout > {self.args.timeout:g} s in {r['timeout']}")
            elif r.get("error"):
                self.progress(f"    bindelta: error: {r['error']}")
            else:
                self.progress(f"    bindelta: diff {fmt_s(median(r['diff']))} s "
                              f"(sort {fmt_s(median(r['sort']))} s), {r['runs']} run(s)")
        for tool in PEERS:
            if tool in self.unavailable:
                continue
            self.progress(f"    {TOOLS[tool]}")
            if tool == "hdiff":
                r = self.measure_hdiff(case, "none")
            elif tool == "hdiff-zstd":
                r = self.measure_hdiff(case, "zstd")
            else:
                r = self.measure_command_peer(case, tool)
            res[tool] = r
            if r.get("timeout") or r.get("error"):
                self.progress(f"    {TOOLS[tool]}: {r.get('error') or 'timeout'}")
            else:
                self.progress(f"    {TOOLS[tool]}: {fmt_bytes(r.get('size'))} B in {fmt_s(median(r['diff']))} s")


# --------------------------------------------------------------------------
# Derived figures


DEFAULT_CODEC_SEEN: List[str] = []


def bd_view(res: Dict[str, Any], timeout: float) -> Dict[str, Any]:
    """bindelta's figures for one case, with None where not measured."""
    r = res.get(BD)
    v: Dict[str, Any] = {"available": r is not None}
    if r is None:
        return v
    v["sort"] = median(r.get("sort", []))
    v["diff"] = median(r.get("diff", []))
    v["scan"] = median(r.get("scan", []))
    v["timeout"] = r.get("timeout")
    v["error"] = r.get("error")
    v["runs"] = r.get("runs", 0)
    v["trace_peak"] = r.get("trace_peak")
    v["trace_result"] = r.get("trace_result")
    v["trace_work"] = (r["trace_peak"] - r["trace_result"]) if r.get("trace_result") is not None else None
    v["rss"] = max(r["rss"]) if r.get("rss") else None
    v["files_error"] = r.get("files_error")
    v["patch_s"] = r.get("patch_s")
    v["patch_ok"] = r.get("patch_ok")
    v["patch_gbs"] = (res["new"] / r["patch_s"] / 1e9) if r.get("patch_s") else None
    v["bound"] = 8 * (res["old"] + 1) + 2 * (res["new"] + 1)
    files = r.get("files") or {}
    v["files"] = files
    v["files_unavailable"] = r.get("files_unavailable")
    default = files.get("default_codec") or (DEFAULT_CODEC_SEEN[0] if DEFAULT_CODEC_SEEN else "?")
    v["default_codec"] = default
    dc = files.get(default) or {}
    v["size"] = dc.get("size")
    v["apply"] = dc.get("apply_s")
    v["make"] = dc.get("make_s")
    if "diff_len" in r:
        v["raw_size"] = 24 * r["records"] + r["diff_len"] + r["extra_len"]
    return v


def peer_view(res: Dict[str, Any], tool: str) -> Dict[str, Any]:
    r = res.get(tool)
    if r is None:
        return {"available": False}
    return {"available": True, "size": r.get("size"), "diff": median(r.get("diff", [])),
            "apply": median(r.get("apply", [])), "rss": max(r["rss"]) if r.get("rss") else None,
            "timeout": r.get("timeout"), "error": r.get("error"), "ok": r.get("ok"),
            "runs": len(r.get("diff", []))}


def ratio(a: Optional[float], b: Optional[float]) -> Optional[float]:
    if a is None or b is None or b == 0:
        return None
    return a / b


def bd_time_cell(v: Dict[str, Any], key: str, timeout: float) -> str:
    if v.get("timeout"):
        if key == "sort" and v["timeout"] == "diff" and v.get("sort") is not None:
            return fmt_s(v["sort"])
        return f"timeout > {timeout:g} s"
    if v.get("error"):
        return "error"
    return fmt_s(v.get(key))


def evaluate_goals(bench: Bench) -> List[Dict[str, Any]]:
    """Each goal of the issue: its status ("met", "not met", "unknown") and figures."""
    a = bench.args
    res = bench.results
    corpus = [r for r in res.values() if r["group"] == "corpus"]
    goals: List[Dict[str, Any]] = []
    bd_ok = BD not in bench.unavailable

    # 1. diff time <= xdelta3 -9 encode time on every corpus pair.
    rows, status = [], "met"
    for r in corpus:
        b, x = bd_view(r, a.timeout), peer_view(r, "xdelta3")
        t = None if b.get("timeout") else b.get("diff")
        q = ratio(t, x.get("diff"))
        rows.append(f"{r['case']}: {fmt_ratio(q)}" if q is not None else f"{r['case']}: –")
        if b.get("timeout"):
            status = "not met"
        elif q is None:
            status = "unknown" if status == "met" else status
        elif q > 1.0:
            status = "not met"
    if not corpus or not bd_ok or "xdelta3" in bench.unavailable:
        status = "unknown"
    goals.append({"goal": "diff time ≤ xdelta3 -9 encode time on every corpus pair",
                  "status": status, "figures": "bindelta diff / xdelta3 encode: " + "; ".join(rows)})

    # 2. core.patch >= 2 GB/s on the largest pair.
    status, fig = "unknown", "–"
    if corpus and bd_ok:
        largest = max(corpus, key=lambda r: r["new"])
        b = bd_view(largest, a.timeout)
        if b.get("patch_gbs") is not None:
            status = "met" if b["patch_gbs"] >= 2.0 else "not met"
            fig = f"{largest['case']}: {b['patch_gbs']:.2f} GB/s ({fmt_s(b['patch_s'])} s for {largest['new']:,} B)"
    goals.append({"goal": "core.patch ≥ 2 GB/s of output on the largest pair", "status": status, "figures": fig})

    # 3. whole-file apply no slower than zstd -d --patch-from.
    rows, status = [], "met"
    for r in corpus:
        b, z = bd_view(r, a.timeout), peer_view(r, "zstd")
        q = ratio(b.get("apply"), z.get("apply"))
        rows.append(f"{r['case']}: {fmt_ratio(q)}")
        if q is None:
            status = "unknown" if status == "met" else status
        elif q > 1.0:
            status = "not met"
    tb = sum(bd_view(r, a.timeout).get("apply") or 0 for r in corpus)
    tz = sum(peer_view(r, "zstd").get("apply") or 0 for r in corpus)
    if not corpus or not bd_ok or "zstd" in bench.unavailable:
        status = "unknown"
    goals.append({"goal": "whole-file apply (read, decompress, patch, verify, write) no slower than "
                          "`zstd -d --patch-from`", "status": status,
                  "figures": "bindelta apply / zstd -d: " + "; ".join(rows)
                             + (f"; corpus total {fmt_ratio(ratio(tb, tz))}" if tb and tz else "")})

    # 4. delta size (default codec) below zstd on the corpus total; no pair worse than xdelta3.
    sizes_b = [bd_view(r, a.timeout).get("size") for r in corpus]
    sizes_z = [peer_view(r, "zstd").get("size") for r in corpus]
    if corpus and all(s is not None for s in sizes_b + sizes_z):
        tb, tz = sum(sizes_b), sum(sizes_z)  # type: ignore[arg-type]
        status = "met" if tb < tz else "not met"
        fig = f"corpus total {tb:,} B vs zstd {tz:,} B ({fmt_ratio(tb / tz)})"
    else:
        status, fig = "unknown", "delta-file sizes not measured"
    goals.append({"goal": "delta-file size (default codec) below zstd's patch mode on the corpus total",
                  "status": status, "figures": fig})
    rows, status = [], "met"
    for r in corpus:
        sb, sx = bd_view(r, a.timeout).get("size"), peer_view(r, "xdelta3").get("size")
        q = ratio(sb, sx)
        rows.append(f"{r['case']}: {fmt_ratio(q)}")
        if q is None:
            status = "unknown" if status == "met" else status
        elif q > 1.0:
            status = "not met"
    if not corpus:
        status = "unknown"
    goals.append({"goal": "no corpus pair's delta file larger than xdelta3's", "status": status,
                  "figures": "bindelta / xdelta3 size: " + "; ".join(rows)})

    # 5. diff working memory <= 8 (old + 1) + 2 (new + 1).  The tracemalloc
    # peak counts the returned delta too; peak minus what that delta holds at
    # the end is a lower bound of the working memory alone, the peak an upper one.
    over_total, over_work, worst, n = [], [], None, 0
    for r in res.values():
        b = bd_view(r, a.timeout)
        if not b.get("available") or b.get("trace_peak") is None:
            continue
        n += 1
        peak, work, bound = b["trace_peak"], b.get("trace_work"), b["bound"]
        q = peak / bound
        if worst is None or q > worst[0]:
            worst = (q, r["case"], peak, bound, work)
        if peak > bound:
            over_total.append(f"{r['case']} +{(q - 1) * 100:.1f}%")
        if work is not None and work > bound:
            over_work.append(f"{r['case']} {work:,} B > {bound:,} B (+{(work / bound - 1) * 100:.1f}%)")
    missing = [r["case"] for r in res.values()
               if bd_view(r, a.timeout).get("available") and bd_view(r, a.timeout).get("trace_peak") is None]
    if worst is None:
        status, fig = "unknown", "not measured"
    else:
        if over_work:
            status = "not met"
        elif over_total:
            status = "partly met: over the bound by no more than the returned delta occupies"
        else:
            status = "met"
        fig = (f"{n} inputs traced; highest peak/bound: {worst[1]} {worst[2]:,} B of {worst[3]:,} B "
               f"({worst[0]:.3f})")
        if not over_work:
            fig += "; peak minus the returned delta (a lower bound of the working memory) within the bound on all"
        if over_work:
            fig += (f"; peak minus the returned delta over the bound on {len(over_work)}: "
                    + "; ".join(over_work[:5]) + ("; …" if len(over_work) > 5 else ""))
        if over_total:
            fig += (f"; peak including the returned delta over the bound on {len(over_total)}: "
                    + "; ".join(over_total[:8]) + ("; …" if len(over_total) > 8 else ""))
        if missing:
            fig += f"; not traced (diff timed out or slower than {TRACE_MAX_S:g} s): {', '.join(missing)}"
    goals.append({"goal": "diff working memory ≤ 8 × (old + 1) + 2 × (new + 1) bytes (tracemalloc peak)",
                  "status": status, "figures": fig})

    # 6. no input diffs more than 5x slower than random bytes of its size.
    rows, status = [], "met"
    any_slow = False
    for r in res.values():
        if not r.get("baseline") or r["baseline"] not in res:
            continue
        any_slow = True
        b, base = bd_view(r, a.timeout), bd_view(res[r["baseline"]], a.timeout)
        if not b.get("available") or not base.get("available"):
            status = "unknown"
            continue
        if b.get("timeout"):
            q_text = f"> {a.timeout / base['diff']:.0f}×" if base.get("diff") else "timeout"
            rows.append(f"{r['case']}: {q_text} (timeout)")
            status = "not met"
            continue
        q = ratio(b.get("diff"), base.get("diff"))
        rows.append(f"{r['case']}: {fmt_ratio(q)}")
        if q is not None and q > 5.0:
            status = "not met"
    if not any_slow or not bd_ok:
        status = "unknown"
    goals.append({"goal": "no input diffs more than 5 × slower than random bytes of its size",
                  "status": status, "figures": "diff time / random of same size: " + "; ".join(rows)})
    return goals


# --------------------------------------------------------------------------
# Output: text table, Markdown, chart


def table(headers: List[str], rows: List[List[str]], right: Optional[List[bool]] = None) -> List[str]:
    """A Markdown table whose columns are padded, so that it reads as text too."""
    right = right or [i > 0 for i in range(len(headers))]
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]

    def line(cells: List[str]) -> str:
        return "| " + " | ".join(c.rjust(w) if rt else c.ljust(w)
                                 for c, w, rt in zip(cells, widths, right)) + " |"

    sep = "|" + "|".join(("-" * (w + 1) + ":") if rt else ("-" * (w + 2)) for w, rt in zip(widths, right)) + "|"
    return [line(headers), sep] + [line(r) for r in rows]


def bindelta_rows(bench: Bench) -> List[List[str]]:
    t = bench.args.timeout
    rows = []
    for r in bench.results.values():
        b = bd_view(r, t)
        if not b["available"]:
            continue
        files = b.get("files") or {}
        size_cells = []
        for codec in CODECS:
            c = files.get(codec) or {}
            size_cells.append(fmt_bytes(c.get("size")) if "size" in c else ("error" if "error" in c else "–"))
        rows.append([
            r["case"], fmt_bytes(r["old"]), fmt_bytes(r["new"]),
            bd_time_cell(b, "sort", t), bd_time_cell(b, "scan", t), bd_time_cell(b, "diff", t),
            str(b.get("runs") or "–"),
            fmt_mib(b.get("trace_peak")), fmt_mib(b.get("trace_work")), fmt_mib(b["bound"]), fmt_mib(b.get("rss")),
            fmt_s(b.get("patch_s")), f"{b['patch_gbs']:.2f}" if b.get("patch_gbs") else "–",
            *size_cells, fmt_s(b.get("make")), fmt_s(b.get("apply")),
        ])
    return rows


BD_HEADERS = ["case", "old B", "new B", "sort s", "scan s", "diff s", "runs", "peak MiB", "work MiB",
              "bound MiB", "RSS MiB", "patch s", "patch GB/s", "zstd B", "xz B", "bzip2 B", "none B", "write s", "apply s"]


def comparison_rows(bench: Bench) -> List[List[str]]:
    t = bench.args.timeout
    rows = []
    for r in bench.results.values():
        b = bd_view(r, t)
        bsize = b.get("size")
        bdiff = None if b.get("timeout") else b.get("diff")
        for tool in TOOLS:
            if tool == BD:
                if not b["available"]:
                    continue
                diff_cell = bd_time_cell(b, "diff", t)
                rows.append([r["case"], f"bindelta ({b['default_codec']})", fmt_bytes(bsize), diff_cell,
                             fmt_s(b.get("apply")), fmt_mib(b.get("rss")), "", "", ""])
                continue
            p = peer_view(r, tool)
            if not p["available"]:
                continue
            if p.get("timeout"):
                diff_cell = f"timeout > {t:g} s"
            elif p.get("error"):
                diff_cell = "error"
            else:
                diff_cell = fmt_s(p.get("diff"))
            if b.get("timeout") and p.get("diff"):
                diff_ratio = f"> {fmt_ratio(t / p['diff'])}"
            else:
                diff_ratio = fmt_ratio(ratio(bdiff, p.get("diff")))
            rows.append([r["case"], TOOLS[tool], fmt_bytes(p.get("size")), diff_cell, fmt_s(p.get("apply")),
                         fmt_mib(p.get("rss")), fmt_ratio(ratio(bsize, p.get("size"))),
                         diff_ratio, fmt_ratio(ratio(b.get("apply"), p.get("apply")))])
    return rows


CMP_HEADERS = ["case", "tool", "delta B", "diff s", "apply s", "peak RSS MiB", "bd/tool size", "bd/tool diff",
               "bd/tool apply"]


def totals_rows(bench: Bench) -> List[List[str]]:
    t = bench.args.timeout
    corpus = [r for r in bench.results.values() if r["group"] == "corpus"]
    if not corpus:
        return []
    rows = []
    for tool in TOOLS:
        if tool in bench.unavailable:
            continue
        views = [bd_view(r, t) if tool == BD else peer_view(r, tool) for r in corpus]
        sizes = [v.get("size") for v in views]
        diffs = [None if v.get("timeout") else v.get("diff") for v in views]
        applies = [v.get("apply") for v in views]
        name = f"bindelta ({views[0].get('default_codec', 'zstd')})" if tool == BD else TOOLS[tool]
        rows.append([name,
                     fmt_bytes(sum(sizes)) if all(s is not None for s in sizes) else "–",
                     fmt_s(sum(diffs)) if all(d is not None for d in diffs) else "–",  # type: ignore[arg-type]
                     fmt_s(sum(applies)) if all(x is not None for x in applies) else "–"])  # type: ignore[arg-type]
    return rows


def slow_rows(bench: Bench) -> List[List[str]]:
    t = bench.args.timeout
    rows = []
    for r in bench.results.values():
        if not r.get("baseline") or r["baseline"] not in bench.results:
            continue
        b, base = bd_view(r, t), bd_view(bench.results[r["baseline"]], t)
        if not b["available"]:
            continue
        if b.get("timeout"):
            q = f"> {t / base['diff']:.0f}×" if base.get("diff") else "–"
            met = "no"
        else:
            qq = ratio(b.get("diff"), base.get("diff"))
            q = fmt_ratio(qq)
            met = "–" if qq is None else ("yes" if qq <= 5 else "no")
        rows.append([r["case"], fmt_bytes(r["new"]), bd_time_cell(b, "sort", t), bd_time_cell(b, "scan", t),
                     bd_time_cell(b, "diff", t), r["baseline"], fmt_s(base.get("diff")), q, met])
    return rows


SLOW_HEADERS = ["input", "new B", "sort s", "scan s", "diff s", "baseline", "baseline diff s", "ratio", "≤ 5×"]


def render_text(bench: Bench, goals: List[Dict[str, Any]]) -> str:
    out: List[str] = []
    if BD not in bench.unavailable:
        out += ["bindelta (times: median s; peak: tracemalloc; bound: 8(old+1)+2(new+1); sizes: delta files)", ""]
        out += table(BD_HEADERS, bindelta_rows(bench), [i > 0 for i in range(len(BD_HEADERS))]) + [""]
    out += ["side by side (bd/tool: bindelta divided by the tool, same run; < 1 is better for bindelta)", ""]
    out += table(CMP_HEADERS, comparison_rows(bench), [i > 1 for i in range(len(CMP_HEADERS))]) + [""]
    tr = totals_rows(bench)
    if tr:
        out += ["corpus total", ""] + table(["tool", "delta B", "diff s", "apply s"], tr) + [""]
    sr = slow_rows(bench)
    if sr:
        out += ["slow inputs (bindelta diff)", ""] + table(SLOW_HEADERS, sr) + [""]
    out += ["goals", ""]
    out += table(["goal", "status", "figures"], [[g["goal"], g["status"], g["figures"]] for g in goals],
                 [False, False, False]) + [""]
    if bench.unavailable:
        out += ["unavailable: " + "; ".join(f"{TOOLS[k]}: {v}" for k, v in bench.unavailable.items())]
    return "\n".join(out)


def git_describe() -> str:
    try:
        p = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        rev = p.stdout.strip()
        q = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True)
        return rev + (" (with uncommitted changes)" if q.stdout.strip() else "")
    except OSError:
        return "?"


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def render_markdown(bench: Bench, goals: List[Dict[str, Any]], png_rel: Optional[str], argv: List[str],
                    duration: float) -> str:
    a = bench.args
    saved = getattr(bench, "saved", {})
    v = saved.get("versions") or bench.versions()
    now = _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    if saved.get("measured"):
        now = _dt.datetime.fromisoformat(saved["measured"]).strftime("%Y-%m-%d %H:%M UTC")
    commit = saved.get("commit") or git_describe()
    md: List[str] = ["# Benchmarks", ""]
    shown: List[str] = []
    skip = False
    for arg in argv:  # the command as run, less the note (printed below it)
        if skip:
            skip = False
        elif arg == "--note":
            skip = True
        elif not arg.startswith("--note="):
            shown.append(arg)
    argv = shown
    runner = "bash bench/run.sh" if os.environ.get("BINDELTA_BENCH_RUNNER") == "run.sh" else "python3 bench/benchmark.py"
    md += [f"Measured {now} by `{runner}{' ' + ' '.join(argv) if argv else ''}` "
           f"in {duration / 60:.1f} minutes, the repository at commit {commit}; bindelta {bench.bindelta_where}.",
           f"Machine: {os.cpu_count()} cores ({cpu_model()}), Python {platform.python_version()}; "
           + ", ".join(f"{k} {val}" for k, val in v.items()) + ".",
           f"Times are medians of up to {a.repeat} runs (a diff slower than {SLOW_SINGLE_RUN_S:g} s runs once); "
           f"each bindelta diff is killed after {a.timeout:g} s. The machine is shared and noisy: "
           "read the ratios, measured in the same run, rather than the seconds.", ""]
    if png_rel:
        md += [f"![delta size against diff time per tool]({png_rel})", ""]
    if a.note:
        md += [a.note, ""]
    md += ["## Goals", ""]
    md += table(["goal", "status", "figures"], [[g["goal"], f"**{g['status']}**", g["figures"]] for g in goals],
                [False, False, False])
    md += [""]
    if bench.unavailable:
        md += ["Not measured: " + "; ".join(f"{TOOLS[k]}: {val}" for k, val in bench.unavailable.items()) + ".", ""]
    if BD not in bench.unavailable:
        fu = {bd_view(r, a.timeout).get("files_unavailable") for r in bench.results.values()} - {None}
        md += ["## bindelta", "",
               "Each run is a fresh process. sort = `core.diff(old, b\"\")` (builds the suffix index, scans "
               "nothing); diff = `core.diff(old, new)` in the same process; scan = diff − sort, per run. "
               "peak = tracemalloc peak of one more `core.diff` call (the module allocates through `PyMem_Malloc`; "
               "the returned delta is included; left out for a diff slower than "
               f"{TRACE_MAX_S:g} s); work = peak minus what the returned delta occupies once the call is done "
               "(a lower bound of the working memory alone: the delta grows during the call); bound = 8 × (old + 1) + 2 × (new + 1), the goal for it; RSS = peak RSS of "
               "the whole process (interpreter, both inputs, the diffs and the patches). patch = `core.patch` "
               "alone. Sizes are delta files per codec (`make_delta_file`, the codec's default level); write = "
               "`make_delta_file` with the default codec minus the diff (reading, digests, compression, writing: "
               "the diff result is reused); apply = whole-file apply with the default codec (`apply_delta_file`: "
               "read, decompress, patch, verify, write), in process.", ""]
        if fu:
            md += ["Delta files not measured: " + "; ".join(sorted(fu)) + ".", ""]
        md += table(BD_HEADERS, bindelta_rows(bench)) + [""]
    md += ["## Side by side", "",
           "bd/tool = bindelta's figure divided by the tool's, from the same run (below 1: bindelta is smaller "
           "or faster). hdiffpatch runs through its Python API (`hdiffpatch.diff(old, new, compression, "
           "validate=False)`, default = no compression, and `\"zstd\"`), in a fresh process per run that "
           "also applies the delta. xdelta3 (`-e -9 -s old`) and zstd (`-19 --long=31 "
           "--patch-from=old`) run as commands; their time includes process start and file I/O, and apply is "
           "`xdelta3 -d -s old` and `zstd -d --long=31 --patch-from=old`. peak RSS is that of the whole process "
           "that diffs, for every tool (for bindelta and hdiffpatch a Python process holding both inputs). "
           "A time ratio against a bindelta diff that timed out is a lower bound (\"> N×\"). Runs shorter than "
           f"{FAST_RUN_S:g} s are repeated at least {FAST_REPEAT} times.", ""]
    md += table(CMP_HEADERS, comparison_rows(bench), [i > 1 for i in range(len(CMP_HEADERS))]) + [""]
    tr = totals_rows(bench)
    if tr:
        md += ["### Corpus total", ""] + table(["tool", "delta B", "diff s", "apply s"], tr) + [""]
    sr = slow_rows(bench)
    if sr:
        md += ["## Slow inputs", "",
               "Long runs of one byte value and short periods are the inputs that made the match search quadratic "
               "(1 MiB of zeros against itself took about 17 s to scan when the issue was written). Each input is "
               "compared with the diff time of independent random bytes of the same size (goal: at most 5 ×).", ""]
        md += table(SLOW_HEADERS, sr) + [""]
    md += ["## How to run", "",
           "`bash bench/run.sh` installs what is missing (xdelta3 and zstd from Debian, hdiffpatch and matplotlib "
           "from PyPI, this package from the tree) and runs `bench/benchmark.py` with the arguments given, which "
           "rewrites this file and `bench/benchmarks.png`. `--quick` measures small synthetic sizes once "
           "(about a minute; its report goes to a temporary folder), `--repeat N` sets the runs per figure, "
           "`--timeout S` the limit for one diff, `--only REGEX` picks cases, `--json PATH` keeps the raw figures "
           "and `--render PATH` writes the report again from them. The corpus is read from `../shared/corpus` "
           "or `$BINDELTA_CORPUS`; synthetic inputs are made from fixed seeds in a temporary folder.", ""]
    md += ["## Cases", ""]
    md += table(["case", "group", "old B", "new B", "what"],
                [[r["case"], r["group"], fmt_bytes(r["old"]), fmt_bytes(r["new"]), r["note"]]
                 for r in bench.results.values()], [False, False, True, True, False]) + [""]
    md += ["Synthetic inputs are generated from fixed seeds by `bench/benchmark.py`; the corpus is "
           "`../shared/corpus` (its README describes the pairs).", ""]
    return "\n".join(md)


def draw_chart(bench: Bench, path: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as exc:
        log(f"no chart: matplotlib unavailable ({exc})")
        return False
    t = bench.args.timeout
    cases = [r for r in bench.results.values() if r["group"] in ("corpus", "synthetic")]
    corpus = [r for r in cases if r["group"] == "corpus"]
    panels: List[Tuple[str, List[Dict[str, Any]]]] = []
    if corpus:
        panels.append(("corpus total", corpus))
    panels += [(r["case"], [r]) for r in cases]
    if not panels:
        return False
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    def size_label(y: float, _pos: Any = None) -> str:
        if y >= 1e6:
            return f"{y / 1e6:.3g} MB"
        if y >= 1e3:
            return f"{y / 1e3:.3g} kB"
        return f"{y:.3g} B"

    def time_label(x: float, _pos: Any = None) -> str:
        return f"{x:.3g} s"

    colors = {BD: "#d62728", "hdiff": "#1f77b4", "hdiff-zstd": "#17becf", "xdelta3": "#2ca02c", "zstd": "#9467bd"}
    markers = {BD: "o", "hdiff": "s", "hdiff-zstd": "D", "xdelta3": "^", "zstd": "v"}
    ncols = 3
    nrows = (len(panels) + ncols - 1) // ncols
    fig, axes = plt.subplots(nrows, ncols, figsize=(5.0 * ncols, 3.7 * nrows + 0.9), squeeze=False)
    handles: Dict[str, Any] = {}
    for ax, (title, rs) in zip(axes.flat, panels):
        xs: List[float] = []
        ys: List[float] = []
        for tool in TOOLS:
            if tool in bench.unavailable:
                continue
            sizes, times, timed_out = 0.0, 0.0, False
            ok = True
            for r in rs:
                v = bd_view(r, t) if tool == BD else peer_view(r, tool)
                size = v.get("size")
                if tool == BD and size is None:
                    size = v.get("raw_size")
                if v.get("timeout"):
                    timed_out = True
                    tm = t
                else:
                    tm = v.get("diff")
                if size is None or tm is None:
                    ok = False
                    break
                sizes += size
                times += tm
            if not ok:
                continue
            xs.append(times)
            ys.append(max(sizes, 1.0))
            h = ax.scatter([times], [max(sizes, 1.0)], s=70, color=colors[tool], marker=markers[tool],
                           facecolors="none" if timed_out else colors[tool], linewidths=1.5, zorder=3)
            if timed_out:
                ax.annotate(f"timeout > {t:g} s", (times, max(sizes, 1.0)), textcoords="offset points",
                            xytext=(-8, 8), fontsize=7, ha="right", color=colors[tool])
            label = TOOLS[tool]
            if tool == BD:
                v0 = bd_view(rs[0], t)
                label = (f"bindelta ({v0['default_codec']} delta file)" if v0.get("size") is not None
                         else "bindelta (raw delta: 24 B/record + blocks, no codec)")
            handles.setdefault(label, h)
        ax.set_xscale("log")
        ax.set_yscale("log")
        if xs:
            ax.set_xlim(min(xs) / 2.2, max(xs) * 2.2)
            ax.set_ylim(min(ys) / 2.2, max(ys) * 2.2)
        for axis, fmt, lim in ((ax.xaxis, time_label, ax.get_xlim()), (ax.yaxis, size_label, ax.get_ylim())):
            decades = math.log10(max(lim[1], 1e-12) / max(lim[0], 1e-12))
            axis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0) if decades < 2.5 else (1.0,)))
            axis.set_major_formatter(FuncFormatter(fmt))
            axis.set_minor_formatter(NullFormatter())
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("diff time (log scale)", fontsize=8)
        ax.set_ylabel("delta size (log scale)", fontsize=8)
        ax.tick_params(labelsize=7)
        ax.grid(True, which="major", alpha=0.3)
    for ax in list(axes.flat)[len(panels):]:
        ax.axis("off")
    top = 1 - 0.9 / (3.7 * nrows + 0.9)
    fig.suptitle("Delta size against diff time per tool (lower left is better; hollow = timed out)",
                 y=0.995, fontsize=12)
    fig.legend(list(handles.values()), list(handles.keys()), loc="upper center", ncol=min(len(handles), 3),
               fontsize=9, frameon=False, bbox_to_anchor=(0.5, 1 - 0.35 / (3.7 * nrows + 0.9)))
    fig.tight_layout(rect=(0, 0, 1, top))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# --------------------------------------------------------------------------


def parse_args(argv: List[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="small synthetic sizes and 1 run each, outputs to a temp dir unless given")
    p.add_argument("--repeat", type=int, default=None, help="runs per measurement (median); default 3, 1 with --quick")
    p.add_argument("--timeout", type=float, default=120.0, help="seconds after which one diff is killed")
    p.add_argument("--only", metavar="REGEX", help="measure only the cases whose name matches (case-insensitive)")
    p.add_argument("--md", type=Path, default=None, help="Markdown report (default BENCHMARKS.md in the repo)")
    p.add_argument("--png", type=Path, default=None, help="chart (default bench/benchmarks.png)")
    p.add_argument("--json", type=Path, default=None, help="also write the raw results as JSON")
    p.add_argument("--no-peers", action="store_true", help="measure bindelta only")
    p.add_argument("--no-bindelta", action="store_true", help="measure the peers only")
    p.add_argument("--list", action="store_true", help="list the cases and exit")
    p.add_argument("--render", metavar="JSON", type=Path,
                   help="measure nothing: write the report and chart again from the JSON of an earlier run")
    p.add_argument("--note", default="", help="a sentence for the head of the Markdown report")
    p.add_argument("--bindelta-site", metavar="DIR",
                   help="import bindelta in its workers from DIR alone (a `pip install --target DIR` snapshot)")
    a = p.parse_args(argv)
    if a.repeat is None:
        a.repeat = 1 if a.quick else 3
    a.repeat = max(1, a.repeat)
    if a.md is None or a.png is None:
        outdir = Path(tempfile.gettempdir()) / "bindelta-bench-quick" if a.quick else REPO
        if a.md is None:
            a.md = outdir / "BENCHMARKS.md"
        if a.png is None:
            a.png = outdir / ("benchmarks.png" if a.quick else "bench/benchmarks.png")
    return a


def worker_main(argv: List[str]) -> None:
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["bindelta", "files", "hdiff", "probe"])
    p.add_argument("--old")
    p.add_argument("--new")
    p.add_argument("--codec", default="none")
    p.add_argument("--full", action="store_true")
    p.add_argument("--trace-max", type=float, default=None)
    p.add_argument("--save")
    a = p.parse_args(argv)
    {"bindelta": worker_bindelta, "files": worker_files, "hdiff": worker_hdiff, "probe": worker_probe}[a.kind](a)
    hwm = own_peak_rss()
    if hwm is not None:
        emit(vmhwm=hwm)


def own_peak_rss() -> Optional[int]:
    """Peak RSS of this process's own memory map (VmHWM), in bytes."""
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def main(argv: List[str]) -> int:
    if argv[:1] == ["--worker"]:
        worker_main(argv[1:])
        return 0
    a = parse_args(argv)
    global BINDELTA_SITE
    BINDELTA_SITE = a.bindelta_site
    if a.render:
        return render_again(a, argv)
    started = time.perf_counter()
    workdir = Path(tempfile.mkdtemp(prefix="bindelta-bench-"))
    try:
        log(f"generating inputs in {workdir} ...")
        cases = build_cases(workdir, a.quick, a.only)
        if a.list:
            for c in cases:
                print(f"{c.group:9s} {c.name:32s} old {c.old_size:>10,} new {c.new_size:>10,}  {c.note}")
            return 0
        if not cases:
            log("no case matches")
            return 2
        bench = Bench(a, workdir)
        bench.started = started
        bench.check_tools()
        for k, why in bench.unavailable.items():
            log(f"unavailable: {TOOLS[k]}: {why}")
        for i, case in enumerate(cases, 1):
            bench.run_case(i, len(cases), case)
        duration = time.perf_counter() - started
        if a.json:
            a.json.parent.mkdir(parents=True, exist_ok=True)
            a.json.write_text(json.dumps({
                "results": bench.results, "unavailable": bench.unavailable, "args": argv,
                "timeout": a.timeout, "repeat": a.repeat, "duration": duration,
                "bindelta_where": bench.bindelta_where, "versions": bench.versions(),
                "commit": git_describe(), "measured": _dt.datetime.now(_dt.timezone.utc).isoformat(),
            }, indent=1, default=str))
            log(f"wrote {a.json}")
        report(bench, argv, duration)
        log(f"done in {duration / 60:.1f} min")
        return 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def report(bench: Bench, argv: List[str], duration: float) -> None:
    a = bench.args
    for r in bench.results.values():
        codec = ((r.get(BD) or {}).get("files") or {}).get("default_codec")
        if codec:
            DEFAULT_CODEC_SEEN[:] = [codec]
            break
    goals = evaluate_goals(bench)
    print(render_text(bench, goals))
    png_rel = None
    if draw_chart(bench, a.png):
        try:
            png_rel = os.path.relpath(a.png, a.md.parent)
        except ValueError:
            png_rel = str(a.png)
        log(f"wrote {a.png}")
    a.md.parent.mkdir(parents=True, exist_ok=True)
    a.md.write_text(render_markdown(bench, goals, png_rel, argv, duration))
    log(f"wrote {a.md}")


def render_again(a: argparse.Namespace, argv: List[str]) -> int:
    data = json.loads(a.render.read_text())
    a.timeout = data.get("timeout", a.timeout)
    a.repeat = data.get("repeat", a.repeat)
    bench = Bench(a, Path(tempfile.gettempdir()))
    bench.results = data["results"]
    bench.unavailable = data.get("unavailable", {})
    bench.bindelta_where = data.get("bindelta_where", "?")
    bench.saved = data
    report(bench, data.get("args", []), data.get("duration", 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
