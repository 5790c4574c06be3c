"""Crafted delta files: each must be refused with DeltaError, with the
expected reason, before the reader allocates anything large.

The files are put together here field by field from the format description
(docs/format.md), not with the package's writer, so that they can say
anything: sizes that overflow 32 or 64 bits, sizes past the end of the file,
sections that decompress to more or less than the header and the records
declare, absurd record counts, records that seek far outside the old bytes.
The reader's peak allocation is watched with tracemalloc, which sees every
allocation of the interpreter's allocator: bytes objects, lists, and the
output buffer of core.patch.
"""

import functools
import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

import bindelta
from bindelta import DeltaError
from memory_checks import traced_peak
from support import MAGIC, control, raw_delta_file, varints
from support import int8 as i64
from support import raw_lzma2 as xz

NONE, ZSTD, XZ, BZIP2 = 0, 1, 2, 3
STORED, COMPRESSED = 0, 1
OLD = bytes(range(256)) * 4
# What refusing a file of a few KiB may cost: parsing, one copy of a section,
# error messages. Far below any size the crafted headers declare.
PEAK_LIMIT = 4 << 20


# Refusals are checked against one old file unless a case gives its own.
delta = functools.partial(raw_delta_file, old=OLD)


def stored(records, diff=b"", extra=b"", **kw):
    """A delta with stored sections whose header agrees with the records."""
    kw.setdefault("new_size", sum(r[0] + r[1] for r in records))
    kw.setdefault("records", len(records))
    return delta(sections=(control(records), diff, extra), **kw)


def zstd_frame(data: bytes, declared=None) -> bytes:
    """A zstd frame without its magic; `declared` overwrites the content
    size field (kept at its width, so the frame stays well formed)."""
    import zstandard

    frame = zstandard.ZstdCompressor(write_content_size=True, write_checksum=False).compress(data)
    if declared is not None:
        fhd = frame[4]
        fcs_width = (1 if fhd & 0x20 else 0, 2, 4, 8)[fhd >> 6]
        at = 5 + (0 if fhd & 0x20 else 1) + (0, 1, 2, 4)[fhd & 3]
        value = declared - (256 if fcs_width == 2 else 0)
        frame = frame[:at] + value.to_bytes(fcs_width, "little") + frame[at + fcs_width :]
    return frame[4:]


GiB = 1 << 30
BIG = 2**31 - 1
ok_records = [(0, 3, 5), (4, 0, 0)]
ok_file = stored(ok_records, diff=b"\x01\x02\x03\x04", extra=b"xyz")

# (name, file bytes, reason)
CASES = [
    ("empty", b"", "not-delta"),
    ("foreign", b"PK\x03\x04" + bytes(200), "not-delta"),
    ("magic only", MAGIC, "truncated"),
    ("cut in the header", ok_file[:100], "truncated"),
    ("cut in a section", ok_file[:-2], "truncated"),
    ("version 3", delta(version=3), "unsupported-version"),
    ("header crc", delta(fix_header_crc=False), "damaged"),
    ("unknown codec", delta(codec=9), "unsupported-codec"),
    ("undefined option bits", delta(options=(0x04, 0, 0)), "unsupported-codec"),
    ("compressed with codec none", delta(options=(COMPRESSED, 0, 0)), "unsupported-codec"),
    # Sizes that a reader working in 32 or 64 bits would wrap around.
    ("old size past the limit", delta(fields={"old_size": i64(BIG)}), "damaged"),
    ("old size 2**32 + 5", delta(fields={"old_size": i64(2**32 + 5)}), "damaged"),
    ("new size 2**32 + 4", stored([(0, 4, 0)], extra=b"abcd", fields={"new_size": i64(2**32 + 4)}),
     "damaged"),
    ("old plus new past the limit", delta(fields={"old_size": i64(GiB), "new_size": i64(GiB)}),
     "damaged"),
    ("sizes adding up to 2**63", delta(fields={"old_size": i64(2**62), "new_size": i64(2**62)}),
     "damaged"),
    ("sign bit set", delta(fields={"diff_size": bytes(7) + b"\x80"}), "damaged"),
    ("negative size", delta(fields={"extra_size": i64(-5)}), "damaged"),
    ("stored sizes adding up past 2**64",
     delta(fields={n: i64(2**63 - 1) for n in ("control_size", "diff_size", "extra_size")}),
     "truncated"),
    ("stored size 2**32 + its real size",
     stored([(0, 3, 0)], extra=b"abc", fields={"extra_size": i64(2**32 + 3)}), "truncated"),
    ("stored size past the file", stored([(0, 3, 0)], extra=b"abc", fields={"extra_size": i64(3000)}),
     "truncated"),
    ("bytes after the sections", stored([(0, 3, 0)], extra=b"abc", tail=b"\0"), "damaged"),
    ("section crc", stored([(0, 3, 0)], extra=b"abc", crcs=[0, 0, 0]), "damaged"),
    # Record counts far beyond what the sections hold.
    ("a billion records, stored control",
     delta(sections=(control([(0, 1, 0)] * 4), b"", b"abcd"), new_size=10**9, records=10**9),
     "damaged"),
    ("a billion records, compressed control",
     delta(sections=(xz(control([(0, 1, 0)] * 4)), b"", b"abcd"), codec=XZ,
           options=(COMPRESSED, 0, 0), new_size=10**9, records=10**9), "damaged"),
    ("2**62 records", delta(sections=(b"\0\0\0", b"", b""), new_size=1, records=2**62), "damaged"),
    ("more records than new bytes", stored([(0, 0, 0)] * 5, new_size=3), "damaged"),
    ("a pure seek after the first record",
     stored([(0, 0, 4), (0, 1, 0), (0, 0, 5), (0, 1, 0)], extra=b"ab"), "damaged"),
    ("no records for new bytes", delta(new_size=5, records=0), "damaged"),
    # Records that do not describe the sections they come with.
    ("record length past 2**31 - 1", stored([(2**31, 0, 0)], new_size=5), "damaged"),
    ("record lengths wrapping 32 bits",
     stored([(0, BIG, 0), (0, BIG, 0), (0, 4, 0)], extra=b"abcd", new_size=2),
     "damaged"),
    ("overlong varint", delta(sections=(b"\x80\x80\x80\x80\x80\x01\0\0", b"", b"x"),
                              new_size=1, records=1), "damaged"),
    ("seek past 2**32", delta(sections=(b"\0\x01" + varints([2**33]), b"", b"x"),
                              new_size=1, records=1), "damaged"),
    ("records short of the new size", stored([(0, 3, 0)], extra=b"abc", new_size=5), "damaged"),
    ("extra section longer than the records need", stored([(0, 3, 0)], extra=b"abcdef"), "damaged"),
    ("diff section shorter than the records need", stored([(6, 0, 0)], diff=b"abc"), "damaged"),
    ("diff section for no diff bytes", stored([(0, 3, 0)], diff=b"\0", extra=b"abc"), "damaged"),
    ("sparse runs past the block",
     delta(sections=(control([(4, 0, 0)]), varints([1, 2, 9]) + b"\x01" * 9, b""),
           options=(0, 0x10, 0), new_size=4, records=1), "damaged"),
    ("sparse run count of 2**31",
     delta(sections=(control([(4, 0, 0)]), varints([2**31 - 1]) + b"\x01\x01", b""),
           options=(0, 0x10, 0), new_size=4, records=1), "damaged"),
    # Sections that decompress to more or less than their records declare.
    ("xz section longer than declared",
     delta(sections=(control([(0, 3, 0)]), b"", xz(b"abc" * 1000)), codec=XZ,
           options=(0, 0, COMPRESSED), new_size=3, records=1), "damaged"),
    ("xz section shorter than declared",
     delta(sections=(control([(0, 3000, 0)]), b"", xz(b"abc")), codec=XZ,
           options=(0, 0, COMPRESSED), new_size=3000, records=1), "damaged"),
    ("xz section that is no stream",
     delta(sections=(control([(0, 3, 0)]), b"", b"\xff" * 40), codec=XZ,
           options=(0, 0, COMPRESSED), new_size=3, records=1), "damaged"),
    ("xz stream with bytes after it",
     delta(sections=(control([(0, 3, 0)]), b"", xz(b"abc") + b"\0"), codec=XZ,
           options=(0, 0, COMPRESSED), new_size=3, records=1), "damaged"),
    ("bzip2 section shorter than declared",
     delta(sections=(control([(0, 3000, 0)]), b"", __import__("bz2").compress(b"abc")),
           codec=BZIP2, options=(0, 0, COMPRESSED), new_size=3000, records=1), "damaged"),
    ("zstd frame declaring more than the records need",
     delta(sections=(control([(0, 3, 0)]), b"", zstd_frame(b"abcdef")), codec=ZSTD,
           options=(0, 0, COMPRESSED), new_size=3, records=1), "damaged"),
    ("zstd frame declaring 4 GiB",
     delta(sections=(control([(0, 3, 0)]), b"", zstd_frame(bytes(70_000), declared=2**32 - 1)),
           codec=ZSTD, options=(0, 0, COMPRESSED), new_size=3, records=1), "damaged"),
    ("zstd frame holding less than it declares",
     delta(sections=(control([(0, 300_000, 0)]), b"", zstd_frame(bytes(70_000), declared=300_000)),
           codec=ZSTD, options=(0, 0, COMPRESSED), new_size=300_000, records=1), "damaged"),
    ("zstd control frame with a byte after it",
     delta(sections=(zstd_frame(control([(0, 3, 0)])) + b"\0", b"", b"abc"), codec=ZSTD,
           options=(COMPRESSED, 0, 0), new_size=3, records=1), "damaged"),
    ("zstd control frame cut short",
     delta(sections=(zstd_frame(control([(0, 3, 0)]))[:-1], b"", b"abc"), codec=ZSTD,
           options=(COMPRESSED, 0, 0), new_size=3, records=1), "damaged"),
    ("zstd control frame declaring less than it holds",
     delta(sections=(zstd_frame(control([(0, 3, 0)]), declared=2), b"", b"abc"), codec=ZSTD,
           options=(COMPRESSED, 0, 0), new_size=3, records=1), "damaged"),
    # Structurally sound files that still must not apply.
    ("made for another old file", stored(ok_records, diff=b"\x01\x02\x03\x04", extra=b"xyz",
                                         old=b"another old file"), "wrong-old-file"),
    ("seek far before the old bytes",
     stored([(0, 1, -(2**31)), (4, 0, 0)], diff=b"\x01\x02\x03\x04", extra=b"x"), "result-mismatch"),
    ("seek far past the old bytes",
     stored([(0, 1, 2**31 - 1), (4, 0, 0)], diff=b"\x01\x02\x03\x04", extra=b"x"), "result-mismatch"),
    ("seeks wrapping the old position",
     stored([(0, 1, 2**31 - 1), (0, 1, 2**31 - 1), (0, 1, 3), (4, 0, 0)],
            diff=b"\x01\x02\x03\x04", extra=b"xyz"), "result-mismatch"),
    ("result digest", ok_file, "result-mismatch"),
]


def refusal(call):
    """The DeltaError a call raises (None if it returns), and the peak of
    what it allocated; any other exception propagates."""
    outcome, peak, _ = traced_peak(call)
    if isinstance(outcome, Exception) and not isinstance(outcome, DeltaError):
        raise outcome
    return (outcome if isinstance(outcome, DeltaError) else None), peak


def case_params():
    for name, data, reason in CASES:
        yield pytest.param(data, reason, id=name)


@pytest.mark.parametrize("data, reason", list(case_params()))
def test_hostile_file_is_refused_cheaply(data, reason):
    applied, peak = refusal(lambda: bindelta.apply_delta(OLD, data))
    assert applied is not None, "applied"
    assert applied.reason == reason, str(applied)
    assert peak < PEAK_LIMIT + 4 * len(data)
    # read_info runs the header and checksum checks that apply_delta starts
    # with: it refuses exactly the files those checks refuse, in the same words.
    read, peak = refusal(lambda: bindelta.read_info(data))
    if read is not None:
        assert (read.reason, str(read)) == (applied.reason, str(applied))
    else:
        assert reason not in ("not-delta", "truncated", "unsupported-version", "unsupported-codec")
    assert peak < PEAK_LIMIT + 4 * len(data)


def test_the_crafting_is_sound():
    # The same helpers make files the reader takes, so each refusal above is
    # down to the field the case changes.
    new = bytes([OLD[5] + 1, OLD[6] + 2, OLD[7] + 3, OLD[8] + 4])
    data = stored([(0, 3, 5), (4, 0, 0)], diff=b"\x01\x02\x03\x04", extra=b"xyz",
                  new_sha=hashlib.sha256(b"xyz" + new).digest())
    assert bindelta.apply_delta(OLD, data) == b"xyz" + new
    extra = bytes(300_000)
    data = delta(sections=(control([(0, 300_000, 0)]), b"", zstd_frame(extra)), codec=ZSTD,
                 options=(0, 0, COMPRESSED), new_size=300_000, records=1,
                 new_sha=hashlib.sha256(extra).digest())
    assert bindelta.apply_delta(OLD, data) == extra
    data = delta(sections=(xz(control([(0, 3, 0)])), b"", xz(b"abc")), codec=XZ,
                 options=(COMPRESSED, 0, COMPRESSED), new_size=3, records=1,
                 new_sha=hashlib.sha256(b"abc").digest())
    assert bindelta.apply_delta(OLD, data) == b"abc"


BOMB = textwrap.dedent(
    """
    import resource, sys, zstandard
    sys.path.insert(0, sys.argv[1])
    import test_hostile_files as t

    # count records of (0, 0, 0): three zero bytes each once decompressed,
    # which a zstd frame of some tens of KiB holds.
    count = int(sys.argv[2])
    cctx = zstandard.ZstdCompressor(level=1, write_content_size=True)
    chunk = bytes(1 << 24)
    out = cctx.compressobj(size=3 * count)
    frame = b"".join(out.compress(chunk[: min(len(chunk), 3 * count - i)])
                     for i in range(0, 3 * count, len(chunk))) + out.flush()
    data = t.delta(sections=(frame[4:], b"", b""), codec=t.ZSTD, options=(t.COMPRESSED, 0, 0),
                   new_size=count, records=count)
    with open("/proc/self/status") as status:
        vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[3]), resource.RLIM_INFINITY))
    try:
        t.bindelta.apply_delta(t.OLD, data)
        print("applied")
    except t.DeltaError as exc:
        print(exc.reason)
    except MemoryError:
        print("MemoryError")
    print(f"{len(data)} byte file", file=sys.stderr)
    """
)


def test_a_billion_records_in_a_small_compressed_section():
    # A run of identical records compresses some ten-thousand-fold, so a
    # file of tens of KiB can declare a billion of them consistently with
    # every header check. The reader must refuse it within a few hundred MiB
    # of address space, which the child process is capped at.
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    run = subprocess.run([sys.executable, "-c", BOMB, here, str(10**9), str(512 << 20)],
                         capture_output=True, text=True, env=env, timeout=300, check=False)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.split() == ["damaged"], run.stderr


def test_a_valid_delta_of_many_records_is_applied_in_bounded_memory():
    # Records may be as many as new bytes: listed whole as Python tuples they
    # would cost over 70 bytes each, many times the file they make.
    count = 300_000
    extra = os.urandom(count)
    column = zstd_frame(bytes(count) + b"\x01" * count + bytes(count))
    data = delta(sections=(column, b"", zstd_frame(extra)), codec=ZSTD,
                 options=(COMPRESSED, 0, COMPRESSED), new_size=count, records=count,
                 new_sha=hashlib.sha256(extra).digest())
    applied, peak, _ = traced_peak(lambda: bindelta.apply_delta(OLD, data))
    assert applied == extra
    assert peak < (4 << 20) + 16 * count
