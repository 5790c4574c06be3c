"""diff and patch called from many threads at once.

diff gives the interpreter lock up while it sorts and searches, so calls on
other threads really overlap with it; every result must still be exactly the
one a call on its own gives, and errors must stay with the call that raised
them.
"""

import random
import sys
import threading

import pytest

from bindelta import core
from delta_checks import assert_valid_delta

THREADS = 8
ROUNDS = 6


def edited(rng: random.Random, data: bytes, count: int) -> bytes:
    out = bytearray(data)
    for _ in range(count):
        at = rng.randrange(len(out) + 1)
        out[at : at + rng.randrange(0, 12)] = rng.randbytes(rng.randrange(0, 12))
    return bytes(out)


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
