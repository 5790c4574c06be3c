"""The goals of bench/goals.toml, checked against a run's figures."""

from __future__ import annotations

import operator
import tomllib
from dataclasses import dataclass
from pathlib import Path

from measure import fmt_ratio
from results import CaseInfo, Results, figure

GOALS_FILE = Path(__file__).resolve().parent / "goals.toml"
COMPARE = {"<=": operator.le, ">=": operator.ge}


@dataclass(frozen=True)
class Goal:
    issue: str
    goal: str
    figure: str
    tool: str
    cases: tuple[str, ...]
    over: str
    compare: str
    threshold: float
    against: str | None = None


@dataclass(frozen=True)
class Verdict:
    goal: Goal
    status: str  # "met", "not met" or "not measured"
    detail: str  # the figures behind it


def load_goals(path: Path = GOALS_FILE) -> list[Goal]:
    with path.open("rb") as f:
        rows = tomllib.load(f)["goal"]
    goals = []
    for row in rows:
        goal = Goal(issue=str(row["issue"]), goal=row["goal"], figure=row["figure"],
                    tool=row["tool"], cases=tuple(row["cases"]), over=row["over"],
                    compare=row["compare"], threshold=float(row["threshold"]),
                    against=row.get("against"))
        if goal.compare not in COMPARE or goal.over not in ("each", "total"):
            raise ValueError(f"{path}: bad compare or over in goal {goal.goal!r}")
        goals.append(goal)
    return goals


UNITS = {"make_rss_mib": " MiB", "apply_rss_mib": " MiB", "make_rss_per_input_byte": " B/B",
         "size": " B", "make_s": " s", "apply_s": " s", "core_diff_s": " s"}


def _format(goal: Goal, value: float) -> str:
    if goal.against is not None:
        return fmt_ratio(value)
    number = f"{value:.2f}" if value < 100 else f"{value:,.0f}"
    return number + UNITS.get(goal.figure, "")


def _value(goal: Goal, results: Results, case: CaseInfo) -> float | None:
    """The goal's figure on one case: a ratio when the goal compares, else the figure."""
    mine = figure(goal.figure, results.get(case.name, goal.tool), case)
    if goal.against is None:
        return mine
    if goal.against == "baseline":
        base = results.case(case.baseline or "")
        theirs = None if base is None else figure(goal.figure, results.get(base.name, goal.tool),
                                                  base)
    else:
        theirs = figure(goal.figure, results.get(case.name, goal.against), case)
    if mine is None or theirs is None or theirs <= 0:
        return None
    return mine / theirs


def evaluate(goal: Goal, results: Results) -> Verdict:
    cases = [c for c in results.cases if c.group in goal.cases or c.name in goal.cases]
    if goal.against == "baseline":
        cases = [c for c in cases if c.baseline]
    passes = COMPARE[goal.compare]
    relative = goal.against is not None
    if goal.over == "total":
        mine = [figure(goal.figure, results.get(c.name, goal.tool), c) for c in cases]
        theirs = [figure(goal.figure, results.get(c.name, goal.against or ""), c) for c in cases]
        if not cases or None in mine or (relative and None in theirs):
            return Verdict(goal, "not measured", "a figure is missing")
        total = sum(m for m in mine if m is not None)
        if relative:
            total /= sum(t for t in theirs if t is not None)
        status = "met" if passes(total, goal.threshold) else "not met"
        return Verdict(goal, status, f"total {_format(goal, total)} over {len(cases)} cases")
    values = [(c.name, _value(goal, results, c)) for c in cases]
    measured = [(name, v) for name, v in values if v is not None]
    if not measured:
        return Verdict(goal, "not measured", "no figures")
    failing = [name for name, v in measured if not passes(v, goal.threshold)]
    missing = [name for name, v in values if v is None]
    status = "not met" if failing else ("not measured" if missing else "met")
    parts = [f"{name}: {_format(goal, v)}" for name, v in measured]
    parts += [f"{name}: no figure" for name in missing]
    return Verdict(goal, status, "; ".join(parts))


def evaluate_all(results: Results, path: Path = GOALS_FILE) -> list[Verdict]:
    return [evaluate(goal, results) for goal in load_goals(path)]
