"""The package's one exception class."""

from __future__ import annotations

__all__ = ["DeltaError"]


class DeltaError(ValueError):
    """A delta that cannot be read or applied, or inputs that cannot be diffed.

    ``reason`` tells the cases apart without parsing the message:

    ``"not-delta"``
        the data does not start with the delta magic number;
    ``"unsupported-version"``
        a format version this release cannot read;
    ``"unsupported-codec"``
        a codec (or codec option) this release cannot decode;
    ``"truncated"``
        the delta ends before its declared end;
    ``"damaged"``
        a checksum, a field or a section is not what the writer produced;
    ``"wrong-old-file"``
        the old bytes are not the ones the delta was made from;
    ``"result-mismatch"``
        the rebuilt bytes do not have the recorded SHA-256 digest;
    ``"too-large"``
        the inputs exceed the sizes the delta engine handles.
    """

    REASONS = frozenset(
        {
            "not-delta",
            "unsupported-version",
            "unsupported-codec",
            "truncated",
            "damaged",
            "wrong-old-file",
            "result-mismatch",
            "too-large",
        }
    )

    def __init__(self, reason: str, message: str) -> None:
        if reason not in self.REASONS:
            raise AssertionError(f"unknown DeltaError reason {reason!r}")
        super().__init__(message)
        self.reason = reason
