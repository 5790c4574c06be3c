import pytest

from bindelta import core
from buffer_kinds import BUFFER_KINDS
from support import patch_walks

OVERFLOW = (ValueError, "corrupt patch (overflow)")
NOT_TUPLE = (TypeError, "expecting tuple")
NOT_TRIPLE = (TypeError, "expecting tuple of size 3")


@pytest.mark.parametrize("case", patch_walks(), ids=lambda case: case["name"])
def test_walks(case):
    args = (case["old"], case["new_size"], case["records"], case["diff"], case["extra"])
    if case["outcome"] == "ok":
        assert core.patch(*args) == case["output"]
    else:
        with pytest.raises(ValueError) as caught:
            core.patch(*args)
        assert type(caught.value) is ValueError
        assert str(caught.value) == f"corrupt patch ({case['outcome']})"


# What only the call checks: sizes past the limits and records that are not
# triples of ints.
@pytest.mark.parametrize(
    "new_size, control, diff_block, extra_block, error",
    [
        (2**31, [], b"", b"", OVERFLOW),
        (2**62, [(0, 0, 0)], b"", b"", OVERFLOW),
        (1, [[0, 1, 0]], b"", b"x", NOT_TUPLE),
        (1, [None], b"", b"x", NOT_TUPLE),
        (1, [(0, 1)], b"", b"x", NOT_TRIPLE),
        (1, [(0, 1, 0, 0)], b"", b"x", NOT_TRIPLE),
        # The first failing record decides, and later ones are never looked at.
        (1, [(2, 0, 0), "not a record"], b"ab", b"", OVERFLOW),
        (1, ["not a record", (2, 0, 0)], b"ab", b"", NOT_TUPLE),
        (1, [(0, 1, 0), (0, 1)], b"", b"xy", NOT_TRIPLE),
    ],
)
def test_refuses_corrupt_deltas(new_size, control, diff_block, extra_block, error):
    kind, message = error
    with pytest.raises(kind) as caught:
        core.patch(b"old", new_size, control, diff_block, extra_block)
    assert type(caught.value) is kind
    assert str(caught.value) == message


def test_new_size_below_minus_one_cannot_be_allocated():
    with pytest.raises(MemoryError):
        core.patch(b"", -2, [], b"", b"")


@pytest.mark.parametrize(
    "args",
    [
        (bytearray(b"a"), 1, [(1, 0, 0)], b"\x00", b""),
        (b"a", 1, [(1, 0, 0)], bytearray(b"\x00"), b""),
        (b"a", 1, [(0, 1, 0)], b"", memoryview(b"b")),
        (b"a", 1, ((0, 1, 0),), b"", b"b"),
        (b"a", "1", [(0, 1, 0)], b"", b"b"),
        (b"a", 1, [(0, 1, 0)], b""),
    ],
    ids=["bytearray-old", "bytearray-diff", "memoryview-extra", "tuple-control", "str-size", "four-args"],
)
def test_parser_refuses_wrong_argument_types(args):
    with pytest.raises(TypeError):
        core.patch(*args)


def test_str_arguments_are_their_utf8_encoding():
    old = "é€"
    assert core.patch(old, 5, [(5, 0, 0)], "\0\0\0\0\0", "") == old.encode()
    assert core.patch(b"", 2, [(0, 2, 0)], "", "é") == "é".encode()


@pytest.mark.parametrize("kind", list(BUFFER_KINDS))
@pytest.mark.parametrize("position", [0, 3, 4])
def test_only_bytes_and_str_are_taken(kind, position):
    args = [b"ab", 2, [(1, 1, 0)], b"\x00", b"b"]
    args[position] = BUFFER_KINDS[kind](args[position])
    with pytest.raises(TypeError, match=rf"^patch\(\) argument {position + 1} must be bytes or str"):
        core.patch(*args)


def test_buffer_resized_by_a_conversion_hook_is_never_read():
    # A resizable buffer as the old bytes, shrunk by a record member's
    # conversion hook before the walk reads it: refused up front.
    old = bytearray(b"x" * 4096)

    class Shrinking:
        def __index__(self):
            del old[:]
            return 1

    with pytest.raises(TypeError):
        core.patch(old, 1, [(Shrinking(), 0, 0)], b"\x00", b"")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "record",
    [(True, 0, False), (Index(1), Index(0), Index(-1)), (1, 0, 2**31 - 1), (1, 0, -(2**31))],
    ids=["bool", "index-hook", "seek-max", "seek-min"],
)
def test_members_convert_through_the_integer_protocol(record):
    assert core.patch(b"\x01", 1, [record], b"\x01", b"") == b"\x02"


@pytest.mark.parametrize(
    "member, kind",
    [(2**31, OverflowError), (-(2**31) - 1, OverflowError), (2**70, OverflowError),
     (1.0, TypeError), ("1", TypeError), (None, TypeError)],
)
@pytest.mark.parametrize("slot", [0, 1, 2])
def test_failed_member_conversion_stands(member, kind, slot):
    record = [0, 1, 0]
    record[slot] = member
    with pytest.raises(kind):
        core.patch(b"", 1, [tuple(record)], b"", b"x")


def test_exception_from_an_index_hook_stands():
    class Exploding:
        def __index__(self):
            raise LookupError("hook failed")

    with pytest.raises(LookupError, match="hook failed"):
        core.patch(b"", 1, [(0, 1, Exploding())], b"", b"x")


def test_subclasses_are_read_through_their_own_storage():
    class TwistedList(list):
        def __getitem__(self, i):
            raise AssertionError("list item access must not be consulted")

        def __len__(self):
            return 0

    class TwistedTuple(tuple):
        def __getitem__(self, i):
            raise AssertionError("tuple item access must not be consulted")

        def __len__(self):
            return 5

    control = TwistedList([TwistedTuple((1, 0, 0)), (0, 1, 0)])
    assert core.patch(b"a", 2, control, b"\x01", b"z") == b"bz"


def test_list_shrunk_by_a_hook_ends_the_walk_there():
    control = []

    class Shrinking:
        def __index__(self):
            del control[1:]
            return 0

    # The walk stops after the first record; the end check then sees a
    # short output and an unused extra block.
    control.extend([(0, 1, Shrinking()), (0, 1, 0), (0, 1, 0)])
    with pytest.raises(ValueError, match=r"^corrupt patch \(underflow\)$"):
        core.patch(b"", 3, control, b"", b"xyz")
    assert len(control) == 1

    # When the records left rebuild everything, the result stands.
    control.extend([(0, 1, Shrinking()), (0, 2, 0)])
    del control[0]
    assert core.patch(b"", 1, control, b"", b"x") == b"x"


def test_record_released_by_a_hook_stays_readable():
    control = []

    class Releasing:
        def __index__(self):
            control.clear()
            return 0

    # The record (a fresh tuple owned only by the list) is dropped by the hook
    # while its members are still being read.
    control.append(tuple([0, Releasing(), 1234567]))
    with pytest.raises(ValueError, match=r"^corrupt patch \(underflow\)$"):
        core.patch(b"", 1, control, b"", b"x")


def test_arguments_are_left_unchanged():
    old, diff_block, extra_block = b"\x10\x20\x30", b"\x01\x02\xff", b"AB"
    control = [(3, 2, 0)]
    core.patch(old, 5, control, diff_block, extra_block)
    assert (old, control, diff_block, extra_block) == (b"\x10\x20\x30", [(3, 2, 0)], b"\x01\x02\xff", b"AB")
