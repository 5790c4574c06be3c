"""diff and patch at and just past their size limits.

Inputs of 2 GiB and more are made with bytes(n), which the allocator hands
out as untouched zero pages, so they cost address space but no memory. A
refused call must say so before it allocates anything for the inputs; an
accepted one is shown to pass the size check by running it in a child
process whose address space has room for the inputs but not for the
working memory, so that it stops with MemoryError at its first large
allocation instead of sorting gigabytes.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from bindelta import core
from memory_checks import traced_peak

GiB = 1 << 30
OLD_MAX = 2**31 - 2  # the suffix index needs old length + 1 slots of 32 bits
TOTAL_MAX = 2**31 - 1  # every position the scan forms is a 32-bit value
SMALL = 1 << 20  # what a refusal may allocate at most: no buffer for the inputs


PAST_THE_LIMITS = [
    (OLD_MAX + 1, 0),
    (OLD_MAX, 2),
    (1, TOTAL_MAX),
    (0, TOTAL_MAX + 1),
    (GiB, GiB),
    # Lengths that a 32-bit narrowing would turn into small ones.
    (2**32 + 5, 0),
    (0, 2**32 + 5),
    (2**32 - 1, 2**32 - 1),
]

AT_THE_LIMITS = [
    (OLD_MAX, 0),
    (OLD_MAX, 1),
    (OLD_MAX - 1, 1),
    (0, TOTAL_MAX),
    (GiB, GiB - 1),
]

# Runs each diff with the address space capped a little above what the
# process already holds. The cap also keeps a faulty build from sorting
# gigabytes here: it fails fast with MemoryError instead.
CHILD = textwrap.dedent(
    """
    import json, resource, sys, tracemalloc
    from bindelta import core

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    results = []
    for old_len, new_len in json.loads(sys.argv[1]):
        old, new = bytes(old_len), bytes(new_len)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        tracemalloc.start()
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (512 << 20), hard))
        try:
            core.diff(old, new)
            outcome = "returned"
        except Exception as exc:
            outcome = type(exc).__name__ + ": " + str(exc)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        left, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        del old, new
        results.append([outcome, peak, left])
    print(json.dumps(results))
    """
)


@pytest.fixture(scope="module")
def capped_diffs():
    cases = PAST_THE_LIMITS + AT_THE_LIMITS
    env = dict(os.environ)
    # Under AddressSanitizer a refused mmap must come back as a null pointer
    # (and so MemoryError) instead of ending the process.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    run = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(cases)],
        capture_output=True, text=True, env=env, timeout=300, check=False,
    )
    assert run.returncode == 0, run.stderr
    results = json.loads(run.stdout.splitlines()[-1])
    assert len(results) == len(cases)
    return dict(zip(cases, results))


@pytest.mark.parametrize("sizes", PAST_THE_LIMITS, ids=str)
def test_diff_past_the_limits_is_refused_before_allocating(capped_diffs, sizes):
    outcome, peak, left = capped_diffs[sizes]
    assert outcome.startswith("OverflowError: ") and "limit" in outcome, outcome
    assert peak < SMALL
    assert left < 4096


@pytest.mark.parametrize("sizes", AT_THE_LIMITS, ids=str)
def test_diff_at_the_limits_passes_the_size_check(capped_diffs, sizes):
    outcome, _, left = capped_diffs[sizes]
    # MemoryError from the allocator, not OverflowError from the check.
    assert outcome == "MemoryError: ", outcome
    # Whatever the call allocated before it ran out is released.
    assert left < 64 * 1024


@pytest.mark.parametrize("new_size", [2**31, 2**32, 2**32 + 3, 2**63 - 1])
def test_patch_past_the_limit_is_refused_before_allocating(new_size):
    outcome, peak, left = traced_peak(lambda: core.patch(b"", new_size, [(0, 1, 0)], b"", b"x"))
    assert type(outcome) is ValueError and str(outcome) == "corrupt patch (overflow)"
    assert peak < SMALL and left < 4096


def test_patch_at_the_limit_allocates_its_output_and_walks():
    # The largest new size is taken: the walk runs, finds the output short,
    # and frees the 2 GiB buffer it asked for.
    outcome, peak, left = traced_peak(lambda: core.patch(b"", TOTAL_MAX, [(0, 1, 0)], b"", b"x"))
    assert type(outcome) is ValueError and str(outcome) == "corrupt patch (underflow)"
    assert peak >= TOTAL_MAX
    assert left < 4096


@pytest.mark.parametrize(
    "control",
    [
        [(0, 1, 0), (0, TOTAL_MAX, 0)],
        [(1, 0, 0), (TOTAL_MAX, 0, 0)],
        [(1, TOTAL_MAX, 0)],
        [(TOTAL_MAX, 1, 0)],
    ],
    ids=["extra-run", "diff-run", "diff-then-extra", "extra-after-diff"],
)
def test_patch_run_one_past_the_largest_size(control):
    # The run would end at 2**31, which wraps to a negative 32-bit position;
    # both blocks are long enough, so only the bound on new_size can stop it.
    block = bytes(TOTAL_MAX + 1)
    with pytest.raises(ValueError, match=r"^corrupt patch \(overflow\)$"):
        core.patch(b"", TOTAL_MAX, control, block, block)


def test_patch_rebuilds_the_largest_size():
    # A run that ends exactly at 2**31 - 1 passes. The 2 GiB result is freed
    # at once.
    extra = bytes(TOTAL_MAX)
    rebuilt = core.patch(b"", TOTAL_MAX, [(0, TOTAL_MAX, 0)], b"", extra)
    assert len(rebuilt) == TOTAL_MAX
    assert rebuilt[-1] == 0 and rebuilt[:16] == bytes(16)
    del rebuilt, extra


# ---------------------------------------------------------------------------
# Delta files apply in bounded memory whatever the new size they declare.

STREAMING_APPLY = textwrap.dedent(
    """
    import hashlib, os, resource, sys
    import bindelta
    from bindelta import _native
    from bindelta._container import header as hdr

    # A new file of COPIES copies of a 1 MiB old file: one record each,
    # with a diff block of zeros (sparse: no runs) and no extra bytes. The
    # delta is a few hundred bytes, the new file many times the bound.
    folder, copies = sys.argv[1], int(sys.argv[2])
    old = os.urandom(1 << 20)
    digest = hashlib.sha256()
    for _ in range(copies):
        digest.update(old)
    records = [(len(old), 0, -len(old))] * copies
    diff_lens, extra_lens, seeks, count = _native.encode_control(records, 0)
    control = diff_lens + extra_lens + seeks
    sparse = b"\\0"  # no runs: the block is all zeros
    sections = (control, sparse, b"")
    header = hdr.Header(version=2, codec="none", options=(0, 0x10, 0), old_size=len(old),
                        new_size=copies * len(old), record_count=count,
                        stored_sizes=tuple(map(len, sections)),
                        old_sha256=hashlib.sha256(old).digest(), new_sha256=digest.digest(),
                        checksums=tuple(__import__("zlib").crc32(s) for s in sections))
    with open(os.path.join(folder, "old"), "wb") as f:
        f.write(old)
    with open(os.path.join(folder, "d"), "wb") as f:
        f.write(hdr.pack(header) + b"".join(sections))
    del old, records
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    bindelta.apply_delta_file(os.path.join(folder, "old"), os.path.join(folder, "d"),
                              os.path.join(folder, "new"))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(os.path.getsize(os.path.join(folder, "new")), before << 10, after << 10)
    """
)


def test_a_large_new_file_is_written_as_it_is_rebuilt(tmp_path):
    # 96 MiB of output through a walk whose peak stays a fraction of it:
    # the new file is never held whole, the old one only mapped.
    copies = 96
    run = subprocess.run([sys.executable, "-c", STREAMING_APPLY, str(tmp_path), str(copies)],
                         capture_output=True, text=True, timeout=300, check=False)
    assert run.returncode == 0, run.stderr[-3000:]
    size, before, after = map(int, run.stdout.split())
    assert size == copies << 20
    assert after - before < 32 << 20, (before, after)
