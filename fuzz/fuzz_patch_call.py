"""core.patch called from Python on arbitrary arguments (atheris), checked
against a model of the walk written from what a delta means.

Run through scripts/fuzz.sh patch_call SECONDS. The input picks the old
bytes, the new size, the blocks and a control list whose entries may be
anything the call must cope with: lists, tuples of the wrong size, tuple
subclasses, members that are bools, huge ints, non-ints, or objects whose
integer-conversion hook raises or shrinks the list being walked. The call
must give the model's result or raise the model's error.
"""

import sys

import atheris

with atheris.instrument_imports():
    from bindelta import core

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
# No 2**31 - 1 here: a 2 GiB output buffer per run would make the target
# crawl; tests/python/test_limits.py covers that size.
NEW_SIZES = [INT32_MAX + 1, 2**32, 2**63 - 1, -(2**63), -1, -2]


class Triple(tuple):
    pass


class Hook:
    """An int through __index__; it may raise, or cut the control list."""

    def __init__(self, value, control, action):
        self.value, self.control, self.action = value, control, action

    def __index__(self):
        if self.action == 1:
            raise LookupError("hook failed")
        if self.action == 2:
            del self.control[1:]
        return self.value


def member(fdp, control):
    kind = fdp.ConsumeIntInRange(0, 15)
    small = fdp.ConsumeIntInRange(-3, 40)
    if kind < 9:
        return small
    if kind == 9:
        return fdp.ConsumeIntInRange(INT32_MIN, INT32_MAX)
    if kind == 10:
        return fdp.PickValueInList([INT32_MAX + 1, INT32_MIN - 1, 2**64, -(2**70)])
    if kind == 11:
        return bool(small & 1)
    if kind == 12:
        return fdp.PickValueInList([None, 1.0, "1", b"1"])
    return Hook(small if kind < 15 else INT32_MAX + small, control, fdp.ConsumeIntInRange(0, 2))


def make_case(data):
    """A function that builds fresh arguments each time (hooks may change the
    list), so that the model and the call each get their own."""

    def build():
        fdp = atheris.FuzzedDataProvider(data)
        old = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
        if fdp.ConsumeBool():
            new_size = fdp.ConsumeIntInRange(-2, 300)
        else:
            new_size = fdp.PickValueInList(NEW_SIZES)
        control = []
        for _ in range(fdp.ConsumeIntInRange(0, 12)):
            shape = fdp.ConsumeIntInRange(0, 15)
            if shape < 11:
                control.append(tuple(member(fdp, control) for _ in range(3)))
            elif shape == 11:
                control.append(Triple(member(fdp, control) for _ in range(3)))
            elif shape == 12:
                control.append([member(fdp, control) for _ in range(3)])
            else:
                control.append(tuple(member(fdp, control) for _ in range(shape - 11 if shape < 15 else 4)))
        diff_block = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 300))
        extra_block = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 300))
        return old, new_size, control, diff_block, extra_block

    return build


def as_int32(value):
    """The member conversion: __index__ for non-ints, then the range check."""
    if not isinstance(value, int):
        if not hasattr(type(value), "__index__"):
            raise TypeError("not an integer")
        value = value.__index__()
    if not INT32_MIN <= value <= INT32_MAX:
        raise OverflowError("out of 32-bit range")
    return int(value)


def overflow():
    return ValueError("corrupt patch (overflow)")


def model(old, new_size, control, diff_block, extra_block):
    if new_size > INT32_MAX:
        raise overflow()
    if new_size < -1:
        raise MemoryError()
    out = bytearray()
    old_pos = diff_cur = extra_cur = 0
    count = len(control)
    i = 0
    while i < count and i < len(control):
        record = control[i]
        if not isinstance(record, tuple):
            raise TypeError("expecting tuple")
        if tuple.__len__(record) != 3:
            raise TypeError("expecting tuple of size 3")
        diff_len, extra_len, seek = (as_int32(tuple.__getitem__(record, m)) for m in range(3))
        new_pos = len(out)
        if (diff_len < 0 or extra_len < 0 or new_pos + diff_len > new_size
                or diff_len > len(diff_block) - diff_cur
                or new_pos + diff_len + extra_len > new_size
                or extra_len > len(extra_block) - extra_cur):
            raise overflow()
        for k in range(diff_len):
            index = (old_pos + k + 2**31) % 2**32 - 2**31
            byte = diff_block[diff_cur + k]
            out.append((byte + old[index]) % 256 if 0 <= index < len(old) else byte)
        out += extra_block[extra_cur : extra_cur + extra_len]
        diff_cur += diff_len
        extra_cur += extra_len
        old_pos = (old_pos + diff_len + seek + 2**31) % 2**32 - 2**31
        i += 1
    if len(out) != new_size or diff_cur != len(diff_block) or extra_cur != len(extra_block):
        raise ValueError("corrupt patch (underflow)")
    return bytes(out)


def outcome(call, args):
    try:
        return call(*args)
    except (ValueError, TypeError, OverflowError, MemoryError, LookupError) as exc:
        # The patch errors are compared with their message, the conversion
        # and hook errors by their type alone.
        text = str(exc) if type(exc) is ValueError or "expecting" in str(exc) else ""
        return (type(exc), text)


def TestOneInput(data):
    build = make_case(data)
    want = outcome(model, build())
    got = outcome(core.patch, build())
    assert got == want, f"patch gave {got!r}, the model {want!r}"


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
