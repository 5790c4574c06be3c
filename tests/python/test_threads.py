"""diff and patch called from many threads at once, and bindelta.diff on
many threads.

diff gives the interpreter lock up while it sorts and searches, so calls on
other threads really overlap with it; every result must still be exactly the
one a call on its own gives, and errors must stay with the call that raised
them.
"""

import random
import signal
import sys
import threading
import time

import pytest

import bindelta
from bindelta import core
from delta_checks import assert_valid_delta
from support import edited, periodic

THREADS = 8
ROUNDS = 6


def run_together(work, count):
    """Runs work(i) on `count` threads released at the same moment; re-raises
    the first failure of any of them."""
    start = threading.Barrier(count)
    failures = []

    def body(i):
        try:
            start.wait()
            work(i)
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    # A short switch interval makes the threads interleave often between the
    # stretches in which diff runs without the lock.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    if failures:
        raise failures[0]


@pytest.fixture(scope="module")
def pairs():
    """One pair per thread, each of another shape, with its delta as a call
    on its own makes it."""
    rng = random.Random(8)
    made = []
    for i in range(THREADS):
        old = rng.randbytes(40_000 + 7_000 * i)
        if i % 3 == 0:
            new = edited(rng, old, 60)
        elif i % 3 == 1:
            new = old[len(old) // 2 :] + rng.randbytes(500) + old[: len(old) // 3]
        else:
            new = rng.randbytes(30_000)
        made.append((old, new, core.diff(old, new)))
    return made


def test_diff_and_patch_on_eight_threads(pairs):
    def work(i):
        old, new, alone = pairs[i]
        for _ in range(ROUNDS):
            delta = core.diff(old, new)
            assert delta == alone
            assert core.patch(old, len(new), *delta) == new
            # A corrupt delta on this thread fails with its own error while
            # other threads are inside successful calls.
            control, diff_block, extra_block = delta
            with pytest.raises(ValueError, match=r"^corrupt patch \(underflow\)$"):
                core.patch(old, len(new) + 1, control, diff_block, extra_block)
            with pytest.raises(ValueError, match=r"^corrupt patch \(overflow\)$"):
                core.patch(old, len(new) - 1, control, diff_block, extra_block)
            with pytest.raises(TypeError, match=r"^expecting tuple$"):
                core.patch(old, len(new), [list(r) for r in control], diff_block, extra_block)

    run_together(work, THREADS)
    for old, new, alone in pairs:
        assert_valid_delta(old, new, alone)


def test_threads_diff_against_the_same_old_bytes():
    rng = random.Random(9)
    old = rng.randbytes(150_000)
    old_copy = bytes(bytearray(old))
    news = [edited(rng, old, 40 * (i + 1)) for i in range(THREADS - 2)]
    # Two threads also share the new bytes, with one another and with a
    # third thread that has the same pair as separate objects.
    news += [news[0], bytes(bytearray(news[0]))]
    expected = [core.diff(old, new) for new in news]

    def work(i):
        for _ in range(ROUNDS // 2):
            delta = core.diff(old, news[i])
            assert delta == expected[i]
            assert core.patch(old, len(news[i]), *delta) == news[i]

    run_together(work, THREADS)
    assert old == old_copy
    for new, delta in zip(news, expected):
        assert_valid_delta(old, new, delta)


# bindelta.diff: the same Delta as core.diff on every thread count.

THREAD_COUNTS = [1, 2, 3, 4, 16]


def engine_pairs():
    rng = random.Random(21)
    noise = rng.randbytes(300_000)
    period = periodic(b"0123456789abcdefg", 300_000)
    return {
        "unrelated": (noise, rng.randbytes(200_000)),
        "edited": (noise, edited(rng, noise, 400)),
        # Stretches of unrelated bytes between long matches: batches of
        # searches start, are left early and start again.
        "patchwork": (noise, b"".join(
            noise[i : i + 3000] + rng.randbytes(rng.randrange(50, 5000)) for i in range(0, 290_000, 9000)
        )),
        "zeros": (bytes(200_000), bytes(150_000) + b"\x01" + bytes(60_000)),
        "periodic": (period, edited(rng, period, 30)),
        "empty-old": (b"", rng.randbytes(10_000)),
        "empty-new": (noise, b""),
        "text": ("grüße " * 5000, "grüße, wörld " * 3000),
    }


@pytest.mark.parametrize("name", list(engine_pairs()))
def test_engine_diff_is_core_diff_for_every_thread_count(name):
    old, new = engine_pairs()[name]
    expected = core.diff(old, new)
    for threads in THREAD_COUNTS:
        assert bindelta.diff(old, new, threads=threads) == expected, f"{threads} threads"
    assert bindelta.diff(old, new) == expected
    assert bindelta.diff(old, new, threads=0) == expected


def test_engine_diff_reports_progress_in_phase_order():
    rng = random.Random(22)
    old = rng.randbytes(1_000_000)
    # Long enough to scan for several stretches on a fast machine too.
    new = rng.randbytes(3_000_000)
    calls = []
    delta = bindelta.diff(old, new, threads=4, progress=lambda *call: calls.append(call))
    assert delta == core.diff(old, new)
    phases = [phase for phase, _, _ in calls]
    assert phases[0] == "sorting" and phases[-1] == "scanning"
    assert phases == sorted(phases, key=["sorting", "scanning"].index)
    for phase, total in (("sorting", len(old)), ("scanning", len(new))):
        done = [d for p, d, t in calls if p == phase and t == total]
        assert len(done) == len([c for c in calls if c[0] == phase])
        assert done == sorted(done) and done[-1] == total
    # Unrelated bytes scan slowly enough for reports in between.
    assert len([c for c in calls if c[0] == "scanning"]) > 2


class Stop(Exception):
    pass


@pytest.mark.parametrize("phase", ["sorting", "scanning"])
def test_exception_from_progress_ends_the_call(phase):
    rng = random.Random(23)
    old = rng.randbytes(200_000)

    def progress(reported, done, total):
        if reported == phase:
            raise Stop(reported)

    with pytest.raises(Stop, match=phase):
        bindelta.diff(old, rng.randbytes(200_000), threads=3, progress=progress)


@pytest.mark.parametrize(
    "threads, error",
    [(-1, ValueError), (2.0, TypeError), ("2", TypeError), (True, TypeError)],
)
def test_engine_diff_refuses_bad_thread_counts(threads, error):
    with pytest.raises(error, match="threads"):
        bindelta.diff(b"a", b"b", threads=threads)


def test_thread_counts_beyond_reason_are_capped():
    old, new = engine_pairs()["patchwork"]
    assert bindelta.diff(old, new, threads=1_000_000) == core.diff(old, new)


def test_engine_diff_refuses_what_core_diff_refuses():
    for args in [(bytearray(b"abc"), b"abc"), (b"abc", memoryview(b"abc")), (None, b"")]:
        with pytest.raises(TypeError):
            bindelta.diff(*args, threads=2)
    with pytest.raises(TypeError, match="progress"):
        bindelta.diff(b"a", b"b", progress=3)


def test_engine_diffs_on_many_threads_at_once(pairs):
    def work(i):
        old, new, alone = pairs[i]
        for threads in (2, 4):
            assert bindelta.diff(old, new, threads=threads) == alone

    run_together(work, THREADS)


def phase_seconds(call, phase):
    """How long `phase` of call(progress) lasts, from its first report to the
    first report of another phase or the end of the call: the shorter of two
    runs, so that a run slowed by other work does not set an alarm past the
    end of a faster one."""

    def once():
        first = {}

        def progress(reported, done, total):
            first.setdefault(reported, time.perf_counter())

        call(progress)
        ended = time.perf_counter()
        later = [moment for moment in first.values() if moment > first[phase]]
        return min(later, default=ended) - first[phase]

    return min(once(), once())


def assert_alarm_in_phase_ends_the_call(call, phase, delay):
    """An alarm whose handler raises, set off `delay` seconds after the first
    report of `phase`, ends call(progress) with the handler's exception."""
    armed = []

    def progress(reported, done, total):
        if reported == phase and not armed:
            # Noted first: a short alarm may go off before setitimer returns.
            armed.append(delay)
            signal.setitimer(signal.ITIMER_REAL, delay)

    previous = signal.signal(signal.SIGALRM, raise_stop)
    try:
        with pytest.raises(Stop):
            call(progress)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert armed


def test_signal_during_the_threaded_scan_ends_the_call():
    rng = random.Random(24)
    old = rng.randbytes(1 << 20)
    new = rng.randbytes(4 << 20)

    def call(progress):
        return bindelta.diff(old, new, threads=4, progress=progress)

    # A quarter into the scan, as long as it takes on this machine.
    assert_alarm_in_phase_ends_the_call(call, "scanning", phase_seconds(call, "scanning") / 4)


def raise_stop(signum, frame):
    raise Stop


def long_agreements():
    """4 MiB of one 1000-byte block over and over, and the same after 2000
    other bytes: searches compare MiBs, and the search guide gets built."""
    rng = random.Random(25)
    block = rng.randbytes(1000)
    old = (block * 4200)[: 4 << 20]
    return old, rng.randbytes(2000) + old


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("phase, share", [("sorting", 0.2), ("scanning", 0.0), ("scanning", 0.2)])
def test_signal_during_long_searches_ends_the_call(threads, phase, share):
    # The alarm goes off in the sort, or in the scan's first long searches
    # or the guide's build, which follow the first report of the scan: at
    # once, or a share into the phase as long as it takes on this machine.
    old, new = long_agreements()

    def call(progress):
        return bindelta.diff(old, new, threads=threads, progress=progress)

    delay = max(1e-4, share * phase_seconds(call, phase))
    assert_alarm_in_phase_ends_the_call(call, phase, delay)


def test_a_handler_that_returns_lets_long_searches_finish():
    # Searches given up at a cutoff are made again, so a signal whose
    # handler returns changes nothing in the delta.
    old, new = long_agreements()
    expected = core.diff(old, new)
    seen = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: seen.append(signum))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        for threads in (1, 4):
            assert bindelta.diff(old, new, threads=threads) == expected
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen
