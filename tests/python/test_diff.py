import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from bindelta import core
from buffer_kinds import BUFFER_KINDS
from delta_checks import assert_valid_delta
from support import known_deltas, mutated

@pytest.mark.parametrize("case", known_deltas(), ids=lambda case: case["name"])
def test_exact_deltas(case):
    assert core.diff(case["old"], case["new"]) == (case["records"], case["diff"], case["extra"])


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


small_bytes = st.binary(max_size=300)
few_letters = st.lists(st.sampled_from(b"ab\0"), max_size=300).map(bytes)


@settings(max_examples=300, deadline=None)
@given(old=st.one_of(small_bytes, few_letters), new=st.one_of(small_bytes, few_letters))
def test_unrelated_pairs_round_trip(old, new):
    assert_valid_delta(old, new, core.diff(old, new))


@settings(max_examples=300, deadline=None)
@given(old=st.one_of(small_bytes, few_letters), seed=st.integers(0, 2**32), edits=st.integers(0, 12))
def test_mutated_copies_round_trip(old, seed, edits):
    new = mutated(random.Random(seed), old, edits)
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
    new = mutated(random.Random(seed), unit * new_repeats, 3)
    assert_valid_delta(old, new, core.diff(old, new))
