"""The bench's report (BENCHMARKS.md and a plain-text summary) and its chart."""

from __future__ import annotations

from pathlib import Path

from goals import Verdict
from measure import fmt_int, fmt_mib, fmt_ratio, fmt_s, log, median, ratio, table
from results import CaseInfo, Measured, Results, figure
from tools import CORE_DIFF, REFERENCE

LIKE_HEADERS = ["case", "tool", "delta B", "make s", "apply s", "make RSS MiB", "apply RSS MiB",
                "runs", "size / hd", "make / hd", "apply / hd"]
SLOW_HEADERS = ["input", "new B", "core.diff s", "baseline", "baseline s", "ratio"]


def _row(case: CaseInfo, label: str, m: Measured, ref: Measured | None) -> list[str]:
    if m.error is not None:
        return [case.name, label, m.error, *[""] * (len(LIKE_HEADERS) - 3)]

    def vs(name: str) -> str:
        mine = figure(name, m, case)
        return "" if mine is None else fmt_ratio(ratio(mine, figure(name, ref, case)))

    return [case.name, label, fmt_int(m.size), fmt_s(median(m.make_s)), fmt_s(median(m.apply_s)),
            fmt_mib(max(m.make_rss, default=None)), fmt_mib(max(m.apply_rss, default=None)),
            str(m.runs), vs("size"), vs("make_s"), vs("apply_s")]


def like_rows(results: Results, groups: tuple[str, ...]) -> list[list[str]]:
    rows = []
    for case in results.cases:
        if case.group not in groups:
            continue
        ref = results.get(case.name, REFERENCE)
        for tool in results.tools:
            m = results.get(case.name, tool.key)
            if m is not None:
                rows.append(_row(case, tool.label, m, ref))
    return rows


def total_rows(results: Results) -> list[list[str]]:
    """Sums over the corpus pairs, per tool (only tools measured on every pair)."""
    corpus = [c for c in results.cases if c.group == "corpus"]
    if not corpus:
        return []
    sums: dict[str, tuple[float, float, float]] = {}
    for tool in results.tools:
        ms = [results.get(c.name, tool.key) for c in corpus]
        if any(m is None or m.error is not None for m in ms):
            continue
        size = sum(figure("size", m, c) or 0.0 for m, c in zip(ms, corpus, strict=True))
        make = sum(figure("make_s", m, c) or 0.0 for m, c in zip(ms, corpus, strict=True))
        apply = sum(figure("apply_s", m, c) or 0.0 for m, c in zip(ms, corpus, strict=True))
        sums[tool.key] = (size, make, apply)
    ref = sums.get(REFERENCE)
    rows = []
    for tool in results.tools:
        if tool.key not in sums:
            continue
        size, make, apply = sums[tool.key]
        rows.append([tool.label, fmt_int(size) if size else "", fmt_s(make),
                     fmt_s(apply) if apply else "",
                     fmt_ratio(ratio(size, ref[0])) if ref and size else "",
                     fmt_ratio(ratio(make, ref[1])) if ref else "",
                     fmt_ratio(ratio(apply, ref[2])) if ref and apply else ""])
    return rows


def slow_rows(results: Results) -> list[list[str]]:
    rows = []
    for case in results.cases:
        base = results.case(case.baseline) if case.baseline else None
        if case.group != "slow" or base is None:
            continue
        mine = figure("core_diff_s", results.get(case.name, CORE_DIFF.key), case)
        theirs = figure("core_diff_s", results.get(base.name, CORE_DIFF.key), base)
        rows.append([case.name, fmt_int(case.new_size), fmt_s(mine), base.name, fmt_s(theirs),
                     fmt_ratio(ratio(mine, theirs))])
    return rows


def goal_rows(verdicts: list[Verdict], bold: bool) -> list[list[str]]:
    def mark(status: str) -> str:
        return f"**{status}**" if bold else status

    return [[v.goal.issue or "–", v.goal.goal, mark(v.status), v.detail] for v in verdicts]


GOAL_HEADERS = ["issue", "goal", "status", "figures"]
TOTAL_HEADERS = ["tool", "delta B", "make s", "apply s", "size / hd", "make / hd", "apply / hd"]


def render_text(results: Results, verdicts: list[Verdict]) -> str:
    out = ["like with like, one core (ratios: the tool's figure / hdiffpatch's, same run)", ""]
    out += table(LIKE_HEADERS, like_rows(results, ("corpus", "generated", "large", "stress")),
                 [i > 1 for i in range(len(LIKE_HEADERS))]) + [""]
    totals = total_rows(results)
    if totals:
        out += ["corpus total", ""] + table(TOTAL_HEADERS, totals) + [""]
    slow = slow_rows(results)
    if slow:
        out += ["slow inputs (core.diff)", ""] + table(SLOW_HEADERS, slow) + [""]
    out += ["goals", ""]
    out += table(GOAL_HEADERS, goal_rows(verdicts, bold=False), [False] * 4)
    return "\n".join(out) + "\n"


def render_markdown(results: Results, verdicts: list[Verdict], chart: str | None) -> str:
    meta = results.meta
    versions = ", ".join(f"{t.label.split()[0]} {t.version}" for t in results.tools
                         if t.version and t.key not in ("bindelta-cmd", CORE_DIFF.key))
    md = ["# Benchmarks", "",
          f"Measured {meta['measured']} by `{meta['command']}` in {meta['minutes']:.1f} minutes, "
          f"the repository at commit {meta['commit']}; bindelta from {meta['bindelta_path']}.",
          f"Machine: {meta['cores']} cores ({meta['cpu']}), Python {meta['python']}; {versions}. "
          f"Every run was pinned to core {meta['core']} with `taskset`. The machine is shared "
          f"and was loaded (load average {meta['load_before']} at the start, "
          f"{meta['load_after']} at the end, other engineers building): read the ratios, "
          "measured in the same run with the tools' runs interleaved, rather than the seconds.",
          (f"Times are medians of up to {meta['repeat']} runs; a tool whose first run of a case "
           f"took more than {meta['single_run_s']:g} s runs that case once." if meta["repeat"] > 1
           else "Every figure is from one run.")
          + " Peak RSS is the child "
          "process's as GNU time reports it (`/usr/bin/time -f %M`), the highest of its runs."
          + (f" A bare `python3 -c pass` takes {fmt_s(meta['interpreter_start_s'])} s on that "
             "core; the command's rows include it." if "interpreter_start_s" in meta else ""), ""]
    if chart:
        md += [f"![delta size and make time against hdiffpatch, per tool and pair]({chart})", ""]
    md += ["## Goals", "", *table(GOAL_HEADERS, goal_rows(verdicts, bold=True), [False] * 4), ""]
    md += ["## Like with like", "",
           "Whole make (read, diff, encode, compress, write) against whole make, whole apply "
           "against whole apply, every tool a child process on one core. `/ hd` columns: the "
           "tool's figure divided by hdiffpatch's on the same case (below 1: smaller or faster). "
           "`core.diff only` is extra detail: the engine's diff alone, inputs already in memory, "
           "against hdiffpatch's whole make (left out on the large pairs). The bindelta API "
           "runs on the corpus and the generated inputs; on the large pairs and the 256 MiB "
           "stress pair the command stands for it (the same work through `make_delta_file`).",
           "",
           "| tool | what is measured |", "|---|---|",
           *[f"| {t.label} | {t.how} |" for t in results.tools], "",
           *table(LIKE_HEADERS, like_rows(results, ("corpus", "generated", "large", "stress")),
                  [i > 1 for i in range(len(LIKE_HEADERS))]), ""]
    totals = total_rows(results)
    if totals:
        md += ["### Corpus total", "", *table(TOTAL_HEADERS, totals), ""]
    slow = slow_rows(results)
    if slow:
        md += ["## Slow inputs", "",
               "Long runs of one byte value and short periods, against independent random bytes "
               "of the same size (`core.diff` alone; goal: at most 5×).", "",
               *table(SLOW_HEADERS, slow, [False, True, True, False, True, True]), ""]
    md += ["## How to run", "",
           "`bash bench/run.sh` installs what is missing (xdelta3 and zstd from Debian, hdiffpatch "
           "and matplotlib from PyPI, this package from the tree) and runs `bench/benchmark.py`, "
           "which rewrites this file and `bench/benchmarks.png`; `--quick` is a short trial on "
           "small inputs whose report goes to a temporary folder. `--no-large` leaves out the "
           "large pairs (`--large-dir DIR` or `$BINDELTA_LARGE` says where they are cached; "
           "they are fetched by `../shared/corpus/large/fetch.sh` when missing), `--repeat N`, "
           "`--core N`, `--only REGEX`, `--json PATH` keeps the raw figures and `--render PATH` "
           "writes the report again from them. Goals live in `bench/goals.toml`; the shared "
           "measuring helpers in `bench/measure.py`.", ""]
    md += ["## Cases", "",
           *table(["case", "group", "old B", "new B", "what"],
                  [[c.name, c.group, fmt_int(c.old_size), fmt_int(c.new_size), c.note]
                   for c in results.cases], [False, False, True, True, False]), ""]
    return "\n".join(md)


def draw_chart(results: Results, path: Path) -> bool:
    """Each tool's delta size and make time against hdiffpatch's, per corpus and large pair."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FuncFormatter, NullFormatter
    except ImportError as exc:
        log(f"no chart: {exc}")
        return False
    markers = {"corpus": "o", "large": "s"}
    cases = [c for c in results.cases if c.group in markers]
    tools = [t for t in results.tools if t.key not in (REFERENCE, CORE_DIFF.key)]
    fig, ax = plt.subplots(figsize=(9, 5))
    colours = plt.get_cmap("tab10")
    plotted = False
    for i, tool in enumerate(tools):
        for group, marker in markers.items():
            points = []
            for case in (c for c in cases if c.group == group):
                ref = results.get(case.name, REFERENCE)
                m = results.get(case.name, tool.key)
                x = ratio(figure("make_s", m, case), figure("make_s", ref, case))
                y = ratio(figure("size", m, case), figure("size", ref, case))
                if x is not None and y is not None:
                    points.append((x, y))
            if points:
                plotted = True
                ax.scatter([p[0] for p in points], [p[1] for p in points], color=colours(i),
                           marker=marker, s=45, label=f"{tool.label} ({group})")
    if not plotted:
        plt.close(fig)
        return False
    ax.axhline(1.0, color="grey", linewidth=0.8)
    ax.axvline(1.0, color="grey", linewidth=0.8)
    ax.set_xscale("log")
    ax.set_yscale("log")
    plain = FuncFormatter(lambda value, _: f"{value:g}")
    ax.xaxis.set_major_formatter(plain)
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.yaxis.set_major_formatter(plain)
    ax.yaxis.set_minor_formatter(plain)
    ax.set_xlabel("whole make time / hdiffpatch's (one core)")
    ax.set_ylabel("delta size / hdiffpatch LZMA's")
    ax.set_title("Against hdiffpatch, same run: below and left of the lines is better", fontsize=10)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
