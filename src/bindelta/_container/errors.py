"""The delta-file layer's errors: every decoder failure becomes DeltaError here."""

from __future__ import annotations

import bz2  # noqa: F401  (its errors are OSError and EOFError)
import lzma
from typing import Tuple, Type

__all__ = ["CODEC_ERRORS", "damaged", "undecodable", "zstandard"]

from bindelta._errors import DeltaError

try:
    import zstandard
except ImportError:  # pragma: no cover - zstandard is a declared dependency
    zstandard = None  # type: ignore[assignment]

# What the decoders raise for data they cannot decode.
CODEC_ERRORS: Tuple[Type[BaseException], ...] = (lzma.LZMAError, OSError, EOFError, ValueError) + (
    (zstandard.ZstdError,) if zstandard is not None else ()
)


def damaged(message: str) -> DeltaError:
    return DeltaError("damaged", f"damaged delta: {message}")


def undecodable(name: str, exc: BaseException) -> DeltaError:
    """The one place where a decoder's own error becomes DeltaError."""
    if isinstance(exc, DeltaError):
        return exc
    return damaged(f"the {name} section does not decompress ({exc or type(exc).__name__})")
