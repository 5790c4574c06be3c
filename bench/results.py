"""What one bench run measured, in a form that goes to JSON and back.

The report and the goals read only this, so that ``--render`` can write the
report again from a saved run.
"""

from __future__ import annotations

import json
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

from measure import MIB, median


@dataclass
class Measured:
    """One tool on one case: every run's figures."""

    make_s: list[float] = field(default_factory=list)
    make_rss: list[int] = field(default_factory=list)
    apply_s: list[float] = field(default_factory=list)
    apply_rss: list[int] = field(default_factory=list)
    size: int | None = None
    error: str | None = None

    @property
    def runs(self) -> int:
        return len(self.make_s)


@dataclass(frozen=True)
class CaseInfo:
    name: str
    group: str
    note: str
    old_size: int
    new_size: int
    baseline: str | None = None


@dataclass(frozen=True)
class ToolInfo:
    key: str
    label: str
    how: str
    version: str


@dataclass
class Results:
    meta: dict[str, Any]
    cases: list[CaseInfo]
    tools: list[ToolInfo]
    # case name -> tool key -> figures
    figures: dict[str, dict[str, Measured]] = field(default_factory=dict)

    def case(self, name: str) -> CaseInfo | None:
        return next((c for c in self.cases if c.name == name), None)

    def get(self, case: str, tool: str) -> Measured | None:
        return self.figures.get(case, {}).get(tool)

    def save(self, path: Path) -> None:
        path.write_text(json.dumps(asdict(self), indent=1) + "\n")

    @classmethod
    def load(cls, path: Path) -> Results:
        raw = json.loads(path.read_text())
        return cls(meta=raw["meta"], cases=[CaseInfo(**c) for c in raw["cases"]],
                   tools=[ToolInfo(**t) for t in raw["tools"]],
                   figures={case: {tool: Measured(**m) for tool, m in by_tool.items()}
                            for case, by_tool in raw["figures"].items()})


def _peak(values: list[int]) -> float | None:
    return float(max(values)) if values else None


def figure(name: str, measured: Measured | None, case: CaseInfo) -> float | None:
    """A named figure of one tool on one case (None when it was not measured)."""
    if measured is None or measured.error is not None:
        return None
    if name == "size":
        return None if measured.size is None else float(measured.size)
    if name in ("make_s", "core_diff_s"):
        return median(measured.make_s)
    if name == "apply_s":
        return median(measured.apply_s)
    peak = {"make_rss_mib": measured.make_rss, "apply_rss_mib": measured.apply_rss,
            "make_rss_per_input_byte": measured.make_rss}.get(name)
    if peak is None:
        raise ValueError(f"unknown figure {name!r}")
    value = _peak(peak)
    if value is None:
        return None
    if name == "make_rss_per_input_byte":
        return value / max(1, case.old_size + case.new_size)
    return value / MIB
