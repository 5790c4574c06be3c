#!/usr/bin/env python3
"""Whole make and whole apply of bindelta against hdiffpatch, xdelta3 and zstd.

Every tool runs as a child process pinned to one core, on the shared corpus,
generated inputs, a 256 MiB stress pair and the two large pairs; the tools'
runs are interleaved, so that the machine's noise falls on all of them
alike. Prints the tables, checks the goals of bench/goals.toml and writes
BENCHMARKS.md and bench/benchmarks.png (a --quick run writes to a temporary
folder instead; --out PATH puts the chart beside PATH). Run it through ``bash bench/run.sh``, which installs the
peers and the package first.
"""

from __future__ import annotations

import argparse
import datetime as dt
import hashlib
import os
import platform
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from goals import evaluate_all
from inputs import (
    REPO,
    Case,
    corpus_cases,
    corpus_dir,
    default_large_dir,
    generated_cases,
    large_cases,
    select,
)
from measure import default_core, log, median, repeat, require_tools, run_child
from report import draw_chart, render_markdown, render_text
from results import CaseInfo, Measured, Results, ToolInfo
from tools import CORE_DIFF, TOOLS, Tool

# A tool whose first run of a case takes longer runs that case once: repeating
# a minute-long run costs more than its noise.
SINGLE_RUN_S = 10.0
QUICK_MAX_NEW = 1 << 20  # corpus pairs in a --quick run


def sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def seconds(tool: Tool, run_seconds: float, reported: dict[str, float]) -> float:
    return float(reported["seconds"]) if tool.reports_time else run_seconds


def measure_round(case: Case, tool: Tool, m: Measured, *, core: int, timeout: float,
                  scratch: Path, expected: str | None) -> None:
    """One make (and apply) run of tool on case, added to m; the first apply is verified."""
    delta, rebuilt = scratch / "delta", scratch / "rebuilt"
    run = run_child(tool.make(case.old, case.new, delta), cores=core, timeout=timeout)
    if not run.ok:
        m.error = f"make: {run.failure()}"
        return
    m.make_s.append(seconds(tool, run.seconds, run.reported()))
    m.make_rss.append(run.peak_rss)
    if tool.apply is None:
        return
    m.size = delta.stat().st_size
    run = run_child(tool.apply(case.old, delta, rebuilt), cores=core, timeout=timeout)
    if not run.ok:
        m.error = f"apply: {run.failure()}"
    elif expected is not None and sha256(rebuilt) != expected:
        m.error = "apply: the result differs from NEW"
    else:
        m.apply_s.append(seconds(tool, run.seconds, run.reported()))
        m.apply_rss.append(run.peak_rss)
    delta.unlink(missing_ok=True)
    rebuilt.unlink(missing_ok=True)


def measure_case(case: Case, tools: list[Tool], *, repeat: int, core: int, timeout: float,
                 scratch: Path) -> dict[str, Measured]:
    """Every tool on one case, run after run in turn."""
    chosen = [t for t in tools if case.group in t.groups]
    figures = {t.key: Measured() for t in chosen}
    expected = sha256(case.new)
    for round_no in range(repeat):
        for tool in chosen:
            m = figures[tool.key]
            if m.error is not None or (round_no > 0 and m.make_s[0] > SINGLE_RUN_S):
                continue
            measure_round(case, tool, m, core=core, timeout=timeout, scratch=scratch,
                          expected=expected if round_no == 0 else None)
            if m.error is not None:
                log(f"  {tool.label}: {m.error}")
    return figures


def machine_facts() -> dict[str, str]:
    cpu = "?"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return {"cpu": cpu, "cores": str(os.cpu_count()), "python": platform.python_version()}


def git_commit() -> str:
    def git(*args: str) -> str:
        done = subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True)
        return done.stdout.strip()

    dirty = git("status", "--porcelain", "--untracked-files=no")
    return git("rev-parse", "--short", "HEAD") + (" (with uncommitted changes)" if dirty else "")


def load_average() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def bindelta_path() -> str:
    done = subprocess.run([sys.executable, "-c", "import bindelta; print(bindelta.__file__)"],
                          capture_output=True, text=True)
    return str(Path(done.stdout.strip()).parent) if done.returncode == 0 else "(not importable)"


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true",
                   help="small inputs, corpus pairs up to 1 MiB, one run, no large pairs; "
                        "report to a temporary folder")
    p.add_argument("--repeat", type=int, default=3, help="runs per figure (default 3)")
    p.add_argument("--core", type=int, default=None,
                   help="the core every run is pinned to (default: the highest one allowed)")
    p.add_argument("--timeout", type=float, default=900.0, help="limit for one run, s")
    p.add_argument("--only", metavar="REGEX", help="only the cases whose name matches")
    p.add_argument("--no-large", action="store_true", help="leave out the large pairs")
    p.add_argument("--large-dir", type=Path, default=None,
                   help="where the large pairs are cached (default $BINDELTA_LARGE or "
                        "~/.cache/bindelta-bench/large); fetched there when missing")
    p.add_argument("--out", type=Path, default=None, help="the report (default BENCHMARKS.md)")
    p.add_argument("--json", type=Path, default=None, help="also save the raw figures here")
    p.add_argument("--render", type=Path, default=None, metavar="JSON",
                   help="write the report again from saved figures; measure nothing")
    return p.parse_args(argv)


def measure(a: argparse.Namespace, argv: list[str], workdir: Path) -> Results:
    require_tools()
    core = a.core if a.core is not None else default_core()
    tools = [t for t in (*TOOLS, CORE_DIFF) if t.available()]
    for t in (*TOOLS, CORE_DIFF):
        if t not in tools:
            log(f"warning: {t.label} is not available; its rows are left out")
    cases = corpus_cases(corpus_dir(), QUICK_MAX_NEW if a.quick else None)
    cases += generated_cases(workdir / "inputs", a.quick)
    if not (a.quick or a.no_large):
        cases += large_cases(a.large_dir or default_large_dir())
    cases = select(cases, a.only)
    runner = "bash bench/run.sh" if os.environ.get("BINDELTA_BENCH_RUNNER") == "run.sh" \
        else "python3 bench/benchmark.py"
    results = Results(
        meta={"measured": dt.datetime.now(dt.UTC).strftime("%Y-%m-%d %H:%M UTC"),
              "command": " ".join([runner, *map(shlex.quote, argv)]), "commit": git_commit(),
              "bindelta_path": bindelta_path(), "core": core, "load_before": load_average(),
              "repeat": 1 if a.quick else a.repeat, "single_run_s": SINGLE_RUN_S,
              **machine_facts()},
        cases=[CaseInfo(c.name, c.group, c.note, c.old_size, c.new_size, c.baseline)
               for c in cases],
        tools=[ToolInfo(t.key, t.label, t.how, t.version()) for t in tools])
    # What every Python child pays before its first line: the command rows include it.
    bare = repeat([sys.executable, "-c", "pass"], 5, cores=core)
    results.meta["interpreter_start_s"] = median([r.seconds for r in bare])
    scratch = workdir / "scratch"
    scratch.mkdir()
    start = time.monotonic()
    for case in cases:
        log(f"{case.name} ({case.old_size:,} -> {case.new_size:,} B)")
        results.figures[case.name] = measure_case(
            case, tools, repeat=results.meta["repeat"], core=core, timeout=a.timeout,
            scratch=scratch)
    results.meta["minutes"] = (time.monotonic() - start) / 60
    results.meta["load_after"] = load_average()
    return results


def main(argv: list[str]) -> int:
    a = parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="bindelta-bench-") as tmp:
        workdir = Path(tmp)
        results = Results.load(a.render) if a.render else measure(a, argv, workdir)
        if a.json:
            results.save(a.json)
        verdicts = evaluate_all(results)
        print(render_text(results, verdicts))
        out_dir = workdir if a.quick else REPO
        out = a.out or out_dir / "BENCHMARKS.md"
        # A report written elsewhere (--out) keeps its chart beside it, so the
        # committed chart changes only with the committed report.
        default_chart = (out_dir / "bench" if not a.quick else out_dir) / "benchmarks.png"
        chart = out.with_suffix(".png") if a.out else default_chart
        chart.parent.mkdir(parents=True, exist_ok=True)
        drawn = draw_chart(results, chart)
        chart_ref = os.path.relpath(chart, out.parent) if drawn else None
        out.write_text(render_markdown(results, verdicts, chart_ref))
        if a.quick:
            kept = Path(tempfile.gettempdir()) / "bindelta-bench-quick.md"
            kept.write_text(out.read_text())
            log(f"quick run: report in {kept}")
        else:
            log(f"wrote {out}" + (f" and {chart}" if drawn else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
