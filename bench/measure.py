"""Measuring helpers shared by the bench scripts.

A measured run is a child process, pinned with ``taskset`` to the cores
given (one core unless a goal names more), so that its peak RSS is its own
(GNU time reports it). Times are medians of several runs: the machine is
shared, so compare tools through ratios measured in the same run rather than
through the seconds. Typical use::

    runs = repeat([sys.executable, "script.py"], 3, cores=default_core())
    print(median([r.seconds for r in runs]), max(r.peak_rss for r in runs))
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

MIB = 1024 * 1024
GNU_TIME = "/usr/bin/time"


@dataclass(frozen=True)
class Run:
    """One child process: wall time, peak RSS and what it printed."""

    seconds: float
    peak_rss: int  # bytes; of the child, or of its largest waited-for descendant
    returncode: int
    stdout: str
    stderr: str
    timed_out: bool

    @property
    def ok(self) -> bool:
        return self.returncode == 0 and not self.timed_out

    def reported(self) -> dict[str, float]:
        """The JSON object a worker printed on its last stdout line ({} if none)."""
        lines = self.stdout.strip().splitlines()
        if not lines:
            return {}
        try:
            value = json.loads(lines[-1])
        except ValueError:
            return {}
        return value if isinstance(value, dict) else {}

    def failure(self) -> str:
        """A one-line reason for a failed run."""
        if self.timed_out:
            return f"timed out after {self.seconds:.0f} s"
        tail = self.stderr.strip().splitlines()
        return f"exit {self.returncode}: {tail[-1] if tail else 'no message'}"


def default_core() -> int:
    """The highest-numbered core this process may use: a fixed choice, away from core 0."""
    return max(os.sched_getaffinity(0))


Cores = int | str | None  # one core, a taskset list such as "2-5", or no pinning


def pinned(argv: Sequence[str], cores: Cores) -> list[str]:
    """argv run on the cores given (``taskset`` execs the command in the same process)."""
    if cores is None:
        return list(argv)
    return ["taskset", "-c", str(cores), *argv]


def run_child(argv: Sequence[str], *, cores: Cores = None, timeout: float | None = None,
              env: dict[str, str] | None = None) -> Run:
    """Run argv to completion as a child and measure it.

    GNU time reports the peak RSS: a child forked from this interpreter would
    inherit its high-water mark, while time's own is small. The child gets a
    session of its own, so that a timeout kills everything it started. Output
    goes to temporary files, never to pipes that could fill.
    """
    with tempfile.TemporaryDirectory(prefix="bench-run-") as tmp:
        rss_file = Path(tmp) / "rss"
        out_path, err_path = Path(tmp) / "out", Path(tmp) / "err"
        command = [GNU_TIME, "-f", "%M", "-o", str(rss_file), *pinned(argv, cores)]
        with out_path.open("wb") as out, err_path.open("wb") as err:
            start = time.perf_counter()
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    env=env, start_new_session=True)
            try:
                returncode = proc.wait(timeout)
                timed_out = False
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                returncode = proc.wait()
                timed_out = True
            seconds = time.perf_counter() - start
        rss_text = rss_file.read_text().split() if rss_file.exists() else []
        # GNU time prints "Command exited with non-zero status N" before the figure.
        peak_kib = int(rss_text[-1]) if rss_text and rss_text[-1].isdigit() else 0
        return Run(seconds=seconds, peak_rss=peak_kib * 1024, returncode=returncode,
                   stdout=out_path.read_text(errors="replace"),
                   stderr=err_path.read_text(errors="replace"), timed_out=timed_out)


def repeat(argv: Sequence[str], times: int, *, cores: Cores = None,
           timeout: float | None = None) -> list[Run]:
    """times runs of argv, stopping at the first that fails (it is the last in the list)."""
    runs: list[Run] = []
    while len(runs) < times and (not runs or runs[-1].ok):
        runs.append(run_child(argv, cores=cores, timeout=timeout))
    return runs


def median_seconds(call: Callable[[], object], runs: int) -> float:
    """The median wall time of `runs` calls of call() in this process: for
    figures that a child's start-up would blur, compared in the same run."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def median(values: Sequence[float]) -> float | None:
    return statistics.median(values) if values else None


def alternating_medians(calls: dict[str, Callable[[], object]], runs: int
                        ) -> tuple[dict[str, float], dict[str, object]]:
    """In-process timing: each call once per round, ``runs`` rounds, so that
    the machine's load falls on every call alike. The median seconds of
    each, and what each returned in its last round."""
    times: dict[str, list[float]] = {name: [] for name in calls}
    results: dict[str, object] = {}
    for _ in range(runs):
        for name, call in calls.items():
            start = time.perf_counter()
            results[name] = call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}, results


def require_tools() -> None:
    if shutil.which("taskset") is None:
        sys.exit("taskset (util-linux) is needed to pin each run to one core")
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit(f"GNU time ({GNU_TIME}, Debian package time) is needed for peak RSS")


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Formatting


def fmt_int(n: float | None) -> str:
    return "–" if n is None else f"{int(n):,}"


def fmt_mib(n: float | None) -> str:
    return "–" if n is None else f"{n / MIB:.1f}"


def three_digits(x: float) -> str:
    """Three significant digits (at least one decimal below 100)."""
    for bound, decimals in ((100, 0), (10, 1), (1, 2), (0.01, 3)):
        if x >= bound:
            return f"{x:.{decimals}f}"
    return f"{x:.4f}"


def fmt_s(t: float | None) -> str:
    return "–" if t is None else three_digits(t)


def fmt_ratio(r: float | None) -> str:
    return "–" if r is None else three_digits(r) + "×"


def ratio(a: float | None, b: float | None) -> float | None:
    if a is None or b is None or b <= 0:
        return None
    return a / b


def table(headers: Sequence[str], rows: Sequence[Sequence[str]],
          right: Sequence[bool] | None = None) -> list[str]:
    """A Markdown table, padded so that it also reads as plain text.

    ``right`` says per column whether it is right-aligned; by default every
    column but the first is.
    """
    align = list(right) if right is not None else [False] + [True] * (len(headers) - 1)
    widths = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(headers)]

    def line(cells: Sequence[str]) -> str:
        padded = [c.rjust(w) if a else c.ljust(w)
                  for c, w, a in zip(cells, widths, align, strict=True)]
        return "| " + " | ".join(padded) + " |"

    rule = "|" + "|".join(("-" * (w + 1) + ":") if a else ("-" * (w + 2))
                          for w, a in zip(widths, align, strict=True)) + "|"
    return [line(headers), rule, *(line(r) for r in rows)]
