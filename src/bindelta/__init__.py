"""Compact binary deltas: diff old and new bytes, patch them back exactly.

Bytes in, bytes out::

    import bindelta
    delta = bindelta.make_delta(old, new)          # a self-checking delta file
    assert bindelta.apply_delta(old, delta) == new
    info = bindelta.read_info(delta)               # sizes, codec, digests

Files, written atomically (a temporary file in the target folder, then a
rename)::

    bindelta.make_delta_file("app-1.0", "app-1.1", "app.delta")
    bindelta.apply_delta_file("app-1.0", "app.delta", "app-1.1.rebuilt")
    bindelta.read_info_file("app.delta")

Every problem with a delta (not a delta, unsupported version or codec,
truncated or damaged, made for another old file, result digest mismatch)
raises :class:`DeltaError`, a ValueError; its ``reason`` attribute names the
case. File system problems raise OSError as usual. The container format is
described in docs/format.md; the engine is :mod:`bindelta.core`, and
:func:`diff` computes core.diff's Delta on several cores.
"""

from bindelta import core
from bindelta._api import (
    CODECS,
    DEFAULT_CODEC,
    ApplyResult,
    DeltaInfo,
    apply_delta,
    apply_delta_file,
    check_delta,
    check_delta_file,
    make_delta,
    make_delta_file,
    read_info,
    read_info_file,
)
from bindelta._engine import diff
from bindelta._errors import DeltaError
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from bindelta._tree.format import is_tree_delta
    from bindelta._tree.reader import (
        TreeApplyResult,
        TreeInfo,
        apply_tree_delta,
        check_tree_delta,
        read_tree_info,
    )
    from bindelta._tree.writer import make_tree_delta

# Tree deltas are imported on first use, from the module that defines each
# name: a command on files would otherwise spend a tenth of its start there.
_TREE_MODULES = {
    "TreeApplyResult": "reader",
    "TreeInfo": "reader",
    "apply_tree_delta": "reader",
    "check_tree_delta": "reader",
    "read_tree_info": "reader",
    "make_tree_delta": "writer",
    "is_tree_delta": "format",
}


def __getattr__(name: str) -> Any:
    if name not in _TREE_MODULES:
        raise AttributeError(f"module 'bindelta' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f"bindelta._tree.{_TREE_MODULES[name]}"), name)
    globals()[name] = value
    return value


def __dir__() -> "list[str]":
    return sorted(set(globals()) | set(_TREE_MODULES))


__version__ = "0.1.0"

__all__ = [
    "CODECS",
    "DEFAULT_CODEC",
    "ApplyResult",
    "DeltaError",
    "DeltaInfo",
    "TreeApplyResult",
    "TreeInfo",
    "__version__",
    "apply_delta",
    "apply_delta_file",
    "apply_tree_delta",
    "check_delta",
    "check_delta_file",
    "check_tree_delta",
    "core",
    "diff",
    "is_tree_delta",
    "make_delta",
    "make_delta_file",
    "make_tree_delta",
    "read_info",
    "read_info_file",
    "read_tree_info",
]
