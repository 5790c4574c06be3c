"""The delta-file reader on arbitrary bytes (atheris).

Run through scripts/fuzz.sh delta_file SECONDS. Every input must end in a
result or in DeltaError; anything else (another exception, a crash, a
sanitizer report, an allocation past the fuzzer's limit) is a finding.

Checksums would stop nearly every mutated file at the first CRC, so the first
input byte says what to repair before the reader sees the rest:
  bit 0  recompute the three section CRCs from the declared section sizes
  bit 1  recompute the header CRC
  bit 2  write the chosen old file's size and SHA-256 into the header
  bit 3  which old file to apply to: the empty one or the 600 seed bytes
"""

import hashlib
import random
import sys
import zlib

import atheris

with atheris.instrument_imports():
    import bindelta
    from bindelta import DeltaError, core

HEADER = 141
SIZE_FIELDS = (37, 45, 53)  # control, diff and extra stored sizes
# The same old files as fuzz/make_seeds.py uses for its seeds.
OLDS = (b"", random.Random(99).randbytes(600))


def repaired(mode: int, data: bytes) -> bytes:
    if len(data) < HEADER:
        return data
    out = bytearray(data)
    if mode & 4:
        old = OLDS[(mode >> 3) & 1]
        out[13:21] = core.encode_int64(len(old))
        out[61:93] = hashlib.sha256(old).digest()
    if mode & 1:
        start = HEADER
        for i, offset in enumerate(SIZE_FIELDS):
            size = core.decode_int64(bytes(out[offset : offset + 8]))
            if not 0 <= size <= len(out):
                break
            crc = zlib.crc32(out[start : start + size])
            out[125 + 4 * i : 129 + 4 * i] = crc.to_bytes(4, "little")
            start += size
    if mode & 2:
        out[137:141] = zlib.crc32(out[:137]).to_bytes(4, "little")
    return bytes(out)


def TestOneInput(raw: bytes) -> None:
    if not raw:
        return
    mode = raw[0]
    data = repaired(mode, raw[1:])
    old = OLDS[(mode >> 3) & 1]
    try:
        info = bindelta.read_info(data)
    except DeltaError as exc:
        assert exc.reason in DeltaError.REASONS, exc.reason
        info = None
    try:
        new = bindelta.apply_delta(old, data)
    except DeltaError as exc:
        assert exc.reason in DeltaError.REASONS, exc.reason
        return
    # Success only for an intact delta made from this old file (or whose
    # new file this old file already is), and the result is the one its
    # header promises; check_delta agrees.
    assert info is not None, "apply_delta took a delta that read_info refused"
    digest = hashlib.sha256(old).hexdigest()
    up_to_date = len(old) == info.new_size and digest == info.new_sha256
    assert up_to_date or (info.old_size == len(old) and info.old_sha256 == digest)
    assert len(new) == info.new_size
    assert hashlib.sha256(new).hexdigest() == info.new_sha256
    assert bindelta.check_delta(old, data).already_up_to_date == up_to_date


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
