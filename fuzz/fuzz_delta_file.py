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
    from bindelta._container.header import FIELDS, HEADER_SIZE


def span(name: str) -> slice:
    offset, size = FIELDS[name]
    return slice(offset, offset + size)


SIZES = FIELDS["stored_sizes"][0]  # control, diff and extra, 8 bytes each
CHECKSUMS = FIELDS["checksums"][0]  # their CRC-32s, 4 bytes each
OLD_SIZE, OLD_SHA, HEADER_CRC = span("old_size"), span("old_sha256"), span("header_crc")
HEAD = slice(0, HEADER_CRC.start)  # what the header's CRC-32 covers
# The same old files as fuzz/make_seeds.py uses for its seeds.
OLDS = (b"", random.Random(99).randbytes(600))


def repaired(mode: int, data: bytes) -> bytes:
    if len(data) < HEADER_SIZE:
        return data
    out = bytearray(data)
    if mode & 4:
        old = OLDS[(mode >> 3) & 1]
        out[OLD_SIZE] = core.encode_int64(len(old))
        out[OLD_SHA] = hashlib.sha256(old).digest()
    if mode & 1:
        start = HEADER_SIZE
        for i in range(3):  # control, diff and extra
            size = core.decode_int64(bytes(out[SIZES + 8 * i : SIZES + 8 * i + 8]))
            if not 0 <= size <= len(out):
                break
            crc = zlib.crc32(out[start : start + size])
            out[CHECKSUMS + 4 * i : CHECKSUMS + 4 * i + 4] = crc.to_bytes(4, "little")
            start += size
    if mode & 2:
        out[HEADER_CRC] = zlib.crc32(out[HEAD]).to_bytes(4, "little")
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
    # Success only for an intact delta made from a file of this old file's
    # size (its old digest need not match: the result's digest proves the
    # rebuild), or whose new file this old file already is; the result is
    # the one its header promises. check_delta agrees, and calls the old
    # file up to date only when it is, and always when the header's old
    # digest is this old file's.
    assert info is not None, "apply_delta took a delta that read_info refused"
    digest = hashlib.sha256(old).hexdigest()
    up_to_date = len(old) == info.new_size and digest == info.new_sha256
    assert up_to_date or info.old_size == len(old)
    assert len(new) == info.new_size
    assert hashlib.sha256(new).hexdigest() == info.new_sha256
    reported = bindelta.check_delta(old, data).already_up_to_date
    assert reported == up_to_date or (up_to_date and info.old_sha256 != digest)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
