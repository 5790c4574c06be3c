"""Writes the seed corpora in fuzz/seeds/<target>/ (run from anywhere).

The seeds are small cases that reach each branch once: the delta examples
the walk is checked against, a few pairs with the shapes diff meets in
practice, and for the delta-file reader some real files made by the package.
"""

import random
import struct
import sys
from pathlib import Path

SEEDS = Path(__file__).resolve().parent / "seeds"
sys.path.insert(0, str(SEEDS.parent.parent / "tests" / "python"))
import support  # noqa: E402
from support import edited  # noqa: E402


def walk_case(new_size, records, old=b"", diff_block=b"", extra_block=b""):
    """The fuzz_patch_walk input layout."""
    out = struct.pack("<hB", new_size, len(records))
    for record in records:
        out += struct.pack("<iii", *record)
    return out + struct.pack("<HH", len(old), len(diff_block)) + old + diff_block + extra_block


def patch_walk_seeds():
    """Every case of the walk table, in the fuzz_patch_walk layout."""
    return {slug(case["name"]): walk_case(case["new_size"], case["records"], case["old"], case["diff"], case["extra"])
            for case in support.patch_walks()}


def slug(name):
    return "".join(c if c.isalnum() else "-" for c in name).strip("-")


def round_trip_case(old, new, fail_at=0):
    """The fuzz_round_trip input layout."""
    return struct.pack("<BH", fail_at, len(old)) + old + new


def round_trip_seeds():
    rng = random.Random(2024)
    text = b"".join(rng.choice([b"alpha ", b"beta ", b"gamma ", b"delta\n", b"epsilon, "])
                    for _ in range(200))
    binary = rng.randbytes(1500)
    period = support.periodic(b"\x00\x01\x02\x03\xfe", 500)
    known = {slug(case["name"]): round_trip_case(case["old"], case["new"]) for case in support.known_deltas()}
    return known | {
        "edited-text": round_trip_case(text, edited(rng, text, 25, span=6)),
        "moved-blocks": round_trip_case(binary, binary[900:] + rng.randbytes(40) + binary[:900]),
        "short-period": round_trip_case(period, edited(rng, period, 5, span=6)),
        "one-value-runs": round_trip_case(b"\xaa" * 300 + b"\x55" * 300, b"\xaa" * 500 + b"\x55"),
        "signal-at-first-check": round_trip_case(b"abcdef", b"abcxyzdef", fail_at=1),
        "record-refused": round_trip_case(text[:400], edited(rng, text[:400], 4, span=6), fail_at=2),
    }


def x86_image(rng, old):
    """An x86-64 ELF header, then every 20 bytes of ``old`` followed by 28
    bytes from a few words: under 60% of it stays in place."""
    head = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HH", 3, 62) + bytes(44)
    words = [rng.randbytes(4) for _ in range(16)]
    return head + b"".join(old[at:at + 20] + b"".join(rng.choices(words, k=7))
                           for at in range(0, len(old), 20))


def delta_file_seeds():
    """Real delta files, and so only once the package is importable (those
    of format version 1 are kept from bindelta 0.1.0, see KEPT_PREFIX). The
    first byte is fuzz_delta_file.py's repair mode: all repairs on, for the
    old file the delta was made from (a no-op on an intact file)."""
    import bindelta

    old = random.Random(99).randbytes(600)  # the fuzz target's second old file
    rng = random.Random(98)
    pairs = {
        "edited": (old, edited(rng, old, 8, span=6), 0b1111),
        "moved": (old, old[300:] + rng.randbytes(30) + old[:300], 0b1111),
        "empty-new": (old, b"", 0b1111),
        "same": (old, old, 0b1111),
        "empty-old": (b"", b"fresh bytes " * 20, 0b0111),
        # Long enough for every codec to compress its sections.
        "grown": (old, old[:200] + b"a line of new text\n" * 60 + old[200:], 0b1111),
        "flipped": (old, bytes(b ^ (i % 3 == 0) for i, b in enumerate(old)), 0b1111),
        # Many alike records, so that the control section is compressed too.
        "strided": (old, b"".join(old[i * 37 % 580 :][:16] + b"XY" for i in range(120)), 0b1111),
        # An x86 image that keeps few bytes in place: xz stores it whole,
        # coded against the old file, which reaches that decoder.
        "x86-literal": (old, x86_image(rng, old), 0b1111),
    }
    seeds = {}
    for name, (a, b, mode) in pairs.items():
        for codec in bindelta.CODECS:
            seeds[f"{name}-{codec}"] = bytes([mode]) + bindelta.make_delta(a, b, codec=codec)
    return seeds


def patch_call_seeds():
    """fuzz_patch_call.py reads its input through atheris's data provider, so
    any bytes make a case; these are just varied starting points."""
    rng = random.Random(5)
    return {f"random-{i}": rng.randbytes(rng.randrange(8, 400)) for i in range(12)}


# Seeds of format version 1, written by bindelta 0.1.0: kept, so that the
# reader of that version stays fuzzed.
KEPT_PREFIX = "v1-"


def write(target, seeds):
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        if not old.name.startswith(KEPT_PREFIX):
            old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
    print(f"{target}: {len(seeds)} seeds, {sum(map(len, seeds.values()))} bytes")


if __name__ == "__main__":
    targets = sys.argv[1:] or ["patch_walk", "round_trip", "delta_file", "patch_call"]
    makers = {"patch_walk": patch_walk_seeds, "round_trip": round_trip_seeds,
              "delta_file": delta_file_seeds, "patch_call": patch_call_seeds}
    for target in targets:
        write(target, makers[target]())
