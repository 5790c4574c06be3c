"""Compact binary deltas: diff old and new bytes, patch them back exactly."""

from bindelta import core

__all__ = ["core"]
