import pytest
from hypothesis import given
from hypothesis import strategies as st

from bindelta import core

MAX = 2**63 - 1

TELLING_VALUES = [
    (0, "00 00 00 00 00 00 00 00"),
    (1, "01 00 00 00 00 00 00 00"),
    (-1, "01 00 00 00 00 00 00 80"),
    (255, "ff 00 00 00 00 00 00 00"),
    (-255, "ff 00 00 00 00 00 00 80"),
    (256, "00 01 00 00 00 00 00 00"),
    (MAX, "ff ff ff ff ff ff ff 7f"),
    (-MAX, "ff ff ff ff ff ff ff ff"),
]


@pytest.mark.parametrize("value, form", TELLING_VALUES)
def test_telling_values(value, form):
    assert core.encode_int64(value) == bytes.fromhex(form)
    assert core.decode_int64(bytes.fromhex(form)) == value


@given(st.integers(min_value=-MAX, max_value=MAX))
def test_round_trip(value):
    form = core.encode_int64(value)
    assert len(form) == 8
    assert core.decode_int64(form) == value


def test_negative_zero_decodes_as_zero():
    assert core.decode_int64(bytes.fromhex("00 00 00 00 00 00 00 80")) == 0


class Index:
    def __index__(self):
        return 300


@pytest.mark.parametrize("value, expected", [(True, 1), (False, 0), (Index(), 300)])
def test_encode_accepts_integer_like_objects(value, expected):
    assert core.encode_int64(value) == core.encode_int64(expected)


@pytest.mark.parametrize(
    "value, kind",
    [(2**63, OverflowError), (-(2**63) - 1, OverflowError), (-(2**63), OverflowError),
     (1.0, TypeError), ("1", TypeError), (None, TypeError)],
    ids=["2**63", "below-min", "min-has-no-form", "float", "str", "none"],
)
def test_encode_refuses(value, kind):
    with pytest.raises(kind):
        core.encode_int64(value)


class BytesSubclass(bytes):
    pass


def test_decode_accepts_bytes_subclass():
    assert core.decode_int64(BytesSubclass(core.encode_int64(-42))) == -42


@pytest.mark.parametrize(
    "data, kind, message",
    [
        (bytearray(8), TypeError, "bytes expected"),
        (memoryview(bytes(8)), TypeError, "bytes expected"),
        ("\0" * 8, TypeError, "bytes expected"),
        (0, TypeError, "bytes expected"),
        (bytearray(3), TypeError, "bytes expected"),
        (b"", ValueError, "8 bytes expected"),
        (bytes(7), ValueError, "8 bytes expected"),
        (bytes(9), ValueError, "8 bytes expected"),
    ],
)
def test_decode_refuses(data, kind, message):
    with pytest.raises(kind) as caught:
        core.decode_int64(data)
    assert type(caught.value) is kind
    assert str(caught.value) == message
