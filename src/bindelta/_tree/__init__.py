"""Tree deltas: one delta file that turns a whole old folder into a new one.

The format is described byte by byte in docs/tree-format.md.
"""

from bindelta._tree.format import is_tree_delta
from bindelta._tree.reader import (
    TreeApplyResult,
    TreeInfo,
    apply_tree_delta,
    check_tree_delta,
    read_tree_info,
)
from bindelta._tree.writer import make_tree_delta

__all__ = [
    "TreeApplyResult",
    "TreeInfo",
    "apply_tree_delta",
    "check_tree_delta",
    "is_tree_delta",
    "make_tree_delta",
    "read_tree_info",
]
