"""Type stubs for the compiled delta engine."""

def diff(old: bytes | str, new: bytes | str, /) -> tuple[list[tuple[int, int, int]], bytes, bytes]:
    """Compute a delta that turns old into new. str arguments are taken as UTF-8.

    Returns (control, diff_block, extra_block): a list of (diff_len,
    extra_len, old_seek) records, each a 32-bit signed integer, and two byte
    blocks. Raises OverflowError when old exceeds 2**31 - 2 bytes or old and
    new together exceed 2**31 - 1 bytes.
    """

def patch(
    old: bytes | str,
    new_size: int,
    control: list[tuple[int, int, int]],
    diff_block: bytes | str,
    extra_block: bytes | str,
    /,
) -> bytes:
    """Rebuild the new bytes of length new_size from old and a delta.

    Raises ValueError("corrupt patch (overflow)") when a record runs past
    new_size or a block, ValueError("corrupt patch (underflow)") when the
    records leave output or block bytes unused, and TypeError for records
    that are not 3-tuples.
    """

def encode_int64(value: int, /) -> bytes:
    """The 8-byte sign-magnitude form of value (|value| < 2**63)."""

def decode_int64(data: bytes, /) -> int:
    """The integer held in an 8-byte sign-magnitude form."""
