"""diff on large inputs, with other threads, signals and its memory use."""

import random
import signal
import sys
import threading
import time
import tracemalloc

import pytest

from bindelta import _engine, _native, core
from delta_checks import assert_valid_delta
from support import edited, periodic, spliced

MB = 1 << 20


def large_pairs():
    rng = random.Random(7)
    noise = rng.randbytes(3 * MB)
    period = periodic(b"\x00\x01\x02\x03\x04\x05\xfe", 3 * MB)
    return {
        "random-vs-random": (noise, rng.randbytes(2 * MB)),
        "mutated-copy": (noise, edited(rng, noise, 3000, span=8)),
        "short-period": (period, edited(rng, period, 50, span=8)),
        "single-value-run": (bytes(100_000), bytes(100_000)),
        "single-value-vs-unrelated": (b"\xaa" * (4 * MB), rng.randbytes(MB)),
    }


@pytest.mark.parametrize("name", list(large_pairs()))
def test_large_inputs_round_trip(name):
    old, new = large_pairs()[name]
    control, diff_block, extra_block = core.diff(old, new)
    assert sum(r[0] for r in control) == len(diff_block)
    assert sum(r[1] for r in control) == len(extra_block)
    assert core.patch(old, len(new), control, diff_block, extra_block) == new


def test_spliced_copy_is_mostly_diff_bytes():
    rng = random.Random(3)
    old = rng.randbytes(200_000)
    new = spliced(rng, old, 200_000)
    delta = core.diff(old, new)
    assert_valid_delta(old, new, delta)
    assert len(delta[2]) < len(new) // 4


def test_other_threads_run_while_diff_works():
    rng = random.Random(11)
    old = rng.randbytes(4 * MB)
    # Unrelated new bytes keep the scan in one long search phase, so the
    # lock is given up for the sort and for nearly all of the scan.
    new = rng.randbytes(MB)
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    worker = threading.Thread(target=count)
    worker.start()
    try:
        before = ticks
        core.diff(old, new)
        during = ticks - before
    finally:
        stop.set()
        worker.join()
    # Holding the lock for the whole call would let the counter move only at
    # the few moments the call gives the lock up.
    assert during > 10_000


def test_signal_handler_exception_ends_diff_and_frees_everything():
    rng = random.Random(5)
    old = rng.randbytes(4 * MB)
    new = spliced(rng, old, 4 * MB)

    class Alarm(Exception):
        pass

    def on_alarm(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, on_alarm)
    tracemalloc.start()
    try:
        baseline = tracemalloc.get_traced_memory()[0]
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(Alarm):
            core.diff(old, new)
        assert tracemalloc.get_traced_memory()[0] - baseline < 64 * 1024
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        tracemalloc.stop()


def busy_thread():
    """A thread that computes in Python until told to stop, as in a program
    with a GUI or a worker pool."""
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            sum(range(100))

    thread = threading.Thread(target=spin)
    thread.start()
    return stop, thread


def test_a_busy_thread_does_not_hold_up_a_diff_with_many_records():
    # At the default switch interval every retake of the lock can wait a
    # whole interval for the busy thread, so the scan must retake it seldom,
    # not once per record.
    rng = random.Random(12)
    old = rng.randbytes(MB)
    new = spliced(rng, old, MB)
    assert sys.getswitchinterval() == pytest.approx(0.005)
    start = time.perf_counter()
    alone = core.diff(old, new)
    solo = time.perf_counter() - start
    assert len(alone[0]) > 10_000
    stop, thread = busy_thread()
    try:
        start = time.perf_counter()
        beside = core.diff(old, new)
        busy = time.perf_counter() - start
    finally:
        stop.set()
        thread.join()
    assert beside == alone
    # Retaking the lock per record takes hundreds of times longer.
    assert busy < 5 * solo + 0.5


class Alarm(Exception):
    pass


def raise_alarm(signum, frame):
    raise Alarm


@pytest.mark.parametrize("diff", [core.diff, lambda old, new: _native.diff(old, new, 4, None)],
                         ids=["core", "native-4-threads"])
def test_signal_during_the_sort_ends_the_call(diff):
    # With empty new bytes there is no scan, so only the sort can notice the
    # handler's exception.
    old = random.Random(13).randbytes(8 * MB)
    previous = signal.signal(signal.SIGALRM, raise_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        start = time.perf_counter()
        with pytest.raises(Alarm):
            diff(old, b"")
        assert time.perf_counter() - start < 5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_keyboard_interrupt_from_default_handler():
    rng = random.Random(6)
    old = rng.randbytes(2 * MB)
    new = spliced(rng, old, 2 * MB)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(KeyboardInterrupt):
            core.diff(old, new)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("old_size, new_size", [(2 * MB, 1 * MB), (1 * MB, 3 * MB)])
def test_working_memory_is_bounded_by_the_index_and_buffers(old_size, new_size):
    rng = random.Random(old_size + new_size)
    old = rng.randbytes(old_size)
    new = edited(rng, periodic(old, new_size), 500, span=8)
    tracemalloc.start()
    try:
        core.diff(old, new)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The sort works inside the index; the diff also holds the tables for
    # the searches' first steps (where the bisection stands after each
    # leading pair of bytes, three numbers of four bytes per pair, and the
    # keys of the bisection's top levels), and the slack covers the control
    # records, which are Python objects.
    index = 4 * (old_size + 1)
    buffers = 2 * (new_size + 1)
    first_steps = 4 * 3 * 65536 + (old_size + 1) // 4
    assert index + buffers <= peak <= index + buffers + first_steps + 256 * 1024


def test_working_memory_on_threads_stays_within_two_indexes_and_the_buffers():
    # A sort of this size on 8 threads takes a scratch array as large as the
    # index, traced like it; the tables for the first steps come only after
    # it is freed, so the peak is that of the sort.
    old_size, new_size = 2 * MB, 1 * MB
    rng = random.Random(7)
    old = rng.randbytes(old_size)
    new = edited(rng, periodic(old, new_size), 500, span=8)
    tracemalloc.start()
    try:
        delta = _engine.diff(old, new, threads=8)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert tuple(delta) == core.diff(old, new)
    # Within 8 (old + 1) + 2 (new + 1) bytes; the slack covers the control
    # records, far less than the first-step tables (768 KiB here).
    index = 4 * (old_size + 1)
    assert 2 * index <= peak <= 2 * index + 256 * 1024
