"""Type stubs for the package's private engine module."""

MAX_OLD_SIZE: int
"""Largest old input, in bytes, that diff accepts."""
MAX_TOTAL_SIZE: int
"""Largest old and new inputs together, in bytes, that diff accepts."""
MAX_NEW_SIZE: int
"""Largest new output, in bytes, that a patch can rebuild."""
