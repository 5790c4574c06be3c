"""Checks that every delta made by core.diff must pass."""

from bindelta import core

INT32 = range(-(2**31), 2**31)


def assert_valid_delta(old: bytes, new: bytes, delta) -> None:
    control, diff_block, extra_block = delta
    assert type(control) is list
    assert type(diff_block) is bytes and type(extra_block) is bytes
    new_pos = old_pos = diff_cursor = 0
    for record in control:
        assert type(record) is tuple and len(record) == 3
        diff_len, extra_len, old_seek = record
        assert all(type(m) is int and m in INT32 for m in record)
        assert diff_len >= 0 and extra_len >= 0
        if diff_len:
            # Every diff byte is paired with an old byte inside the old data,
            # and is zero exactly where the bytes agree.
            assert 0 <= old_pos and old_pos + diff_len <= len(old)
            for k in range(diff_len):
                agree = new[new_pos + k] == old[old_pos + k]
                assert (diff_block[diff_cursor + k] == 0) == agree
        new_pos += diff_len + extra_len
        diff_cursor += diff_len
        old_pos += diff_len + old_seek
    assert sum(r[0] for r in control) == len(diff_block)
    assert sum(r[1] for r in control) == len(extra_block)
    assert new_pos == len(new)
    assert core.patch(old, len(new), control, diff_block, extra_block) == new
