import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from bindelta import core
from buffer_kinds import BUFFER_KINDS
from delta_checks import assert_valid_delta

ALPHABET = b"abcdefghijklmnopqrstuvwxyz"


@pytest.mark.parametrize(
    "old, new, expected",
    [
        (b"anything", b"", ([], b"", b"")),
        (b"", b"", ([], b"", b"")),
        (b"", b"fresh", ([(0, 5, 0)], b"", b"fresh")),
        (b"abc", b"abc", ([(3, 0, -3)], bytes(3), b"")),
        (ALPHABET, b"ijklmnop", ([(0, 8, 15)], b"", b"ijklmnop")),
        (ALPHABET, b"ijklmnopq", ([(0, 0, 8), (9, 0, -9)], bytes(9), b"")),
        (ALPHABET, b"axc9876543210", ([(1, 12, -1)], b"\0", b"xc9876543210")),
        (b"hbbxcdidcfec", b"hbxcdidcfec", ([(1, 0, 1), (10, 0, -9)], bytes(11), b"")),
        (b"q", b"q", ([(1, 0, -1)], b"\0", b"")),
        (b"q", b"r", ([(0, 1, 0)], b"", b"r")),
    ],
    ids=[
        "empty-new", "both-empty", "empty-old", "identical", "match-of-8-not-taken",
        "match-of-9-taken", "forward-tie", "contested-byte", "one-equal-byte", "one-other-byte",
    ],
)
def test_exact_deltas(old, new, expected):
    assert core.diff(old, new) == expected


def test_str_arguments_are_their_utf8_encoding():
    old, new = "grüße, wörld €", "grüße, neue wörld €!"
    assert core.diff(old, new) == core.diff(old.encode(), new.encode())


@pytest.mark.parametrize(
    "args",
    [(bytearray(b"abc"), b"abc"), (b"abc", bytearray(b"abc")), (memoryview(b"a"), b"a"),
     (b"abc",), (b"a", b"b", b"c"), (None, b"a")],
    ids=["bytearray-old", "bytearray-new", "memoryview", "one-arg", "three-args", "none"],
)
def test_parser_refuses_wrong_arguments(args):
    with pytest.raises(TypeError):
        core.diff(*args)


@pytest.mark.parametrize("kind", list(BUFFER_KINDS))
@pytest.mark.parametrize("position", [0, 1])
def test_only_bytes_and_str_are_taken(kind, position):
    args = [b"abcdef", b"abcxef"]
    args[position] = BUFFER_KINDS[kind](args[position])
    with pytest.raises(TypeError, match=rf"^diff\(\) argument {position + 1} must be bytes or str"):
        core.diff(*args)


def test_bytes_subclass_is_taken_as_bytes():
    class Tagged(bytes):
        pass

    assert core.diff(Tagged(b"abcdef"), Tagged(b"abcxef")) == core.diff(b"abcdef", b"abcxef")


def mutate(rng: random.Random, data: bytes, edits: int) -> bytes:
    out = bytearray(data)
    for _ in range(edits):
        if not out:
            out.append(rng.randrange(256))
            continue
        at = rng.randrange(len(out))
        kind = rng.randrange(4)
        if kind == 0:
            out[at] = rng.randrange(256)
        elif kind == 1:
            out[at:at] = rng.randbytes(rng.randrange(1, 20))
        elif kind == 2:
            del out[at : at + rng.randrange(1, 20)]
        else:
            src = rng.randrange(len(out))
            out[at:at] = out[src : src + rng.randrange(1, 40)]
    return bytes(out)


small_bytes = st.binary(max_size=300)
few_letters = st.lists(st.sampled_from(b"ab\0"), max_size=300).map(bytes)


@settings(max_examples=300, deadline=None)
@given(old=st.one_of(small_bytes, few_letters), new=st.one_of(small_bytes, few_letters))
def test_unrelated_pairs_round_trip(old, new):
    assert_valid_delta(old, new, core.diff(old, new))


@settings(max_examples=300, deadline=None)
@given(old=st.one_of(small_bytes, few_letters), seed=st.integers(0, 2**32), edits=st.integers(0, 12))
def test_mutated_copies_round_trip(old, seed, edits):
    new = mutate(random.Random(seed), old, edits)
    assert_valid_delta(old, new, core.diff(old, new))


@settings(max_examples=100, deadline=None)
@given(
    unit=st.binary(min_size=1, max_size=5),
    old_repeats=st.integers(0, 400),
    new_repeats=st.integers(0, 400),
    seed=st.integers(0, 2**32),
)
def test_repetitive_pairs_round_trip(unit, old_repeats, new_repeats, seed):
    old = unit * old_repeats
    new = mutate(random.Random(seed), unit * new_repeats, 3)
    assert_valid_delta(old, new, core.diff(old, new))
