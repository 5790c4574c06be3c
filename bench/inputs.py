"""The bench's input pairs: the shared corpus, generated inputs, the large pairs.

Each case is an old and a new file on disk, so that commands and child
processes read them the way a user's files are read. Generated inputs come
from fixed seeds and are written to a temporary folder.
"""

from __future__ import annotations

import os
import random
import re
import subprocess
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from measure import log

KIB = 1024
MIB = 1024 * KIB
REPO = Path(__file__).resolve().parent.parent
# ../shared/corpus beside the main checkout; a worktree in a folder of worktrees looks one level up.
CORPUS_PLACES = (REPO.parent / "shared" / "corpus", REPO.parent.parent / "shared" / "corpus")
LARGE_PAIRS = ("arrow", "llvmlite")

# Groups, in report order. Every tool runs on "corpus", "generated", "large"
# and "stress"; the "slow" inputs are measured with core.diff only.
GROUPS = ("corpus", "generated", "large", "stress", "slow")


@dataclass(frozen=True)
class Case:
    name: str
    group: str
    note: str
    old: Path
    new: Path
    baseline: str | None = None  # the random case of the same size, for a slow input

    @property
    def old_size(self) -> int:
        return self.old.stat().st_size

    @property
    def new_size(self) -> int:
        return self.new.stat().st_size


def corpus_dir() -> Path:
    env = os.environ.get("BINDELTA_CORPUS")
    if env:
        return Path(env)
    return next((p for p in CORPUS_PLACES if p.is_dir()), CORPUS_PLACES[0])


def default_large_dir() -> Path:
    """Where the large pairs are cached: $BINDELTA_LARGE, else outside the repository."""
    env = os.environ.get("BINDELTA_LARGE")
    if env:
        return Path(env)
    cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache"))
    return cache / "bindelta-bench" / "large"


def corpus_cases(folder: Path, max_new: int | None = None) -> list[Case]:
    if not folder.is_dir():
        log(f"warning: no corpus at {folder} (set BINDELTA_CORPUS); generated inputs only")
        return []
    cases = []
    pairs = (p for p in folder.iterdir() if (p / "old").is_file() and (p / "new").is_file())
    for pair in sorted(pairs):
        note_file = pair / "NOTE.txt"
        text = note_file.read_text(errors="replace").strip() if note_file.is_file() else ""
        note = text.splitlines()[0] if text else ""
        case = Case(pair.name, "corpus", note, pair / "old", pair / "new")
        if max_new is None or case.new_size <= max_new:
            cases.append(case)
    return cases


def large_cases(folder: Path) -> list[Case]:
    """The large pairs, fetched into folder first when any is missing."""
    if not all((folder / name / side).is_file() for name in LARGE_PAIRS for side in ("old", "new")):
        fetch = corpus_dir() / "large" / "fetch.sh"
        log(f"fetching the large pairs into {folder} ...")
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run(["bash", str(fetch), str(folder)], check=True, stdout=subprocess.DEVNULL)
    return [Case(name, "large", f"large pair {name} (corpus/large/fetch.sh)",
                 folder / name / "old", folder / name / "new") for name in LARGE_PAIRS]


# ---------------------------------------------------------------------------
# Generators


def random_bytes(n: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(n)


def scattered_edit(data: bytes, fraction: float, seed: int) -> bytes:
    """A copy with about fraction × len edits: mostly one-byte replacements, some
    insertions and deletions of 1 to 8 bytes, so that the alignment shifts now and then."""
    rng = random.Random(seed)
    count = max(1, int(len(data) * fraction))
    out = bytearray()
    last = 0
    for pos in sorted(rng.sample(range(len(data)), min(count, len(data)))):
        if pos < last:
            continue
        out += data[last:pos]
        kind = rng.random()
        if kind < 0.8:
            out.append((data[pos] + rng.randrange(1, 256)) & 0xFF)
            last = pos + 1
        elif kind < 0.9:
            out += rng.randbytes(rng.randint(1, 8))
            last = pos
        else:
            last = pos + rng.randint(1, 8)
    out += data[last:]
    return bytes(out)


def flip_bytes(data: bytes, positions: list[int], seed: int) -> bytes:
    """A copy with the byte at each position changed to a different value."""
    rng = random.Random(seed)
    out = bytearray(data)
    for pos in positions:
        out[pos] = (out[pos] + rng.randrange(1, 256)) & 0xFF
    return bytes(out)


def few_edits(data: bytes, count: int, seed: int) -> bytes:
    """count changed bytes at random places, so that long runs stay long."""
    return flip_bytes(data, random.Random(seed).sample(range(len(data)), count), seed + 1)


def one_edit_per_block(data: bytes, block: int, seed: int) -> bytes:
    rng = random.Random(seed)
    positions = [start + rng.randrange(min(block, len(data) - start))
                 for start in range(0, len(data), block)]
    return flip_bytes(data, positions, seed + 1)


def text_with_repeats(size: int, seed: int) -> bytes:
    """English-like text from a Zipf-weighted made-up vocabulary, in which
    passages of 4 to 64 KiB recur verbatim (boilerplate, licence blocks)."""
    rng = random.Random(seed)
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    vocab = []
    for _ in range(6000):
        length = rng.choice((1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 11))
        vocab.append("".join(rng.choice(letters[: 8 + length * 2]) for _ in range(length)))
    cum_weights = []
    acc = 0.0
    for i in range(len(vocab)):
        acc += 1.0 / (i + 1)
        cum_weights.append(acc)
    out = bytearray()
    while len(out) < size:
        if len(out) > 256 * KIB and rng.random() < 0.15:
            span = rng.randint(4 * KIB, 64 * KIB)
            start = rng.randrange(0, len(out) - span)
            out += out[start : start + span]
            continue
        sentences = []
        for _ in range(rng.randint(3, 9)):
            words = rng.choices(vocab, cum_weights=cum_weights, k=rng.randint(5, 25))
            sentences.append(" ".join(words).capitalize() + rng.choice(".....?!;"))
        out += (" ".join(sentences) + "\n\n").encode()
    return bytes(out[:size])


def text_edit(data: bytes, seed: int) -> bytes:
    """Edits a writer makes: rewritten sentences, insertions, deletions, a moved block."""
    rng = random.Random(seed)
    buf = bytearray(data)
    for _ in range(max(4, len(buf) // (20 * KIB))):
        pos = rng.randrange(len(buf))
        kind = rng.random()
        if kind < 0.5:
            length = rng.randint(20, 200)
            buf[pos : pos + length] = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz  ")
                                            for _ in range(length))
        elif kind < 0.75:
            buf[pos:pos] = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz  .")
                                 for _ in range(rng.randint(10, 2000)))
        else:
            del buf[pos : pos + rng.randint(10, 3000)]
    if len(buf) > 512 * KIB:
        start = rng.randrange(len(buf) - 64 * KIB)
        block = bytes(buf[start : start + 64 * KIB])
        del buf[start : start + 64 * KIB]
        dest = rng.randrange(len(buf))
        buf[dest:dest] = block
    return bytes(buf)


def repeated_with_flips(old: bytes, copies: int, flips: int, seed: int) -> bytes:
    """copies of old one after another, with flips changed bytes spread over them."""
    new = old * copies
    return flip_bytes(new, random.Random(seed).sample(range(len(new)), flips), seed + 1)


def human_size(n: int) -> str:
    if n % MIB == 0:
        return f"{n // MIB} MiB"
    if n % KIB == 0:
        return f"{n // KIB} KiB"
    return f"{n} B"


# ---------------------------------------------------------------------------
# The generated cases


Maker = Callable[[], tuple[bytes, bytes]]


@dataclass(frozen=True)
class Generated:
    name: str
    group: str
    note: str
    make: Maker
    baseline: str | None = None


def generated_pairs(quick: bool) -> list[Generated]:
    big = 512 * KIB if quick else 8 * MIB
    small = 64 * KIB if quick else 1 * MIB
    text_size = 256 * KIB if quick else 4 * MIB
    zero_run = 64 * KIB if quick else 1 * MIB
    stress_old, stress_copies = (64 * KIB, 64) if quick else (1 * MIB, 256)
    rand_big = f"random {human_size(big)}"
    rand_small = f"random {human_size(small)}"

    def random_then_zeros() -> tuple[bytes, bytes]:
        head = random_bytes(big - zero_run, 10)
        return head + bytes(zero_run), one_edit_per_block(head, 64 * KIB, 11) + bytes(zero_run)

    def periodic(size: int, seed: int) -> tuple[bytes, bytes]:
        data = (b"bindelt" * (size // 7 + 1))[:size]
        return data, few_edits(data, 4, seed)

    def stress() -> tuple[bytes, bytes]:
        old = random_bytes(stress_old, 14)
        return old, repeated_with_flips(old, stress_copies, 2000, 15)

    return [
        Generated(rand_big, "generated", "old and new: independent random bytes",
                  lambda: (random_bytes(big, 1), random_bytes(big, 2))),
        Generated(f"random {human_size(big)} 1% edits", "generated",
                  "1% scattered edits (replace, insert, delete) of random bytes",
                  lambda: (random_bytes(big, 1), scattered_edit(random_bytes(big, 1), 0.01, 3))),
        Generated(f"text {human_size(text_size)} repeats", "generated",
                  "text with recurring 4-64 KiB passages, edited",
                  lambda: (text_with_repeats(text_size, 4),
                           text_edit(text_with_repeats(text_size, 4), 5))),
        Generated(f"{human_size(stress_old)} × {stress_copies}", "stress",
                  f"random {human_size(stress_old)} old; new is {stress_copies} copies of it "
                  "with 2,000 changed bytes", stress),
        Generated(rand_small, "slow", "baseline of the small slow inputs: independent random bytes",
                  lambda: (random_bytes(small, 6), random_bytes(small, 7))),
        Generated(f"zeros {human_size(big)} = itself", "slow", "one byte value (0x00), old = new",
                  lambda: (bytes(big), bytes(big)), rand_big),
        Generated(f"zeros {human_size(small)} = itself", "slow", "zeros against themselves",
                  lambda: (bytes(small), bytes(small)), rand_small),
        Generated(f"zeros {human_size(small)} edited", "slow",
                  "zeros against a copy with 4 changed bytes",
                  lambda: (bytes(small), few_edits(bytes(small), 4, 8)), rand_small),
        Generated(f"zeros {human_size(big)} edited", "slow",
                  "zeros against a copy with 4 changed bytes",
                  lambda: (bytes(big), few_edits(bytes(big), 4, 9)), rand_big),
        Generated(f"random+zeros {human_size(big)}", "slow",
                  f"{human_size(big - zero_run)} random then {human_size(zero_run)} zeros, against "
                  "a copy with one changed byte per 64 KiB of the random part",
                  random_then_zeros, rand_big),
        Generated(f"period-7 {human_size(small)} edited", "slow",
                  "a 7-byte pattern repeated, against a copy with 4 changed bytes",
                  lambda: periodic(small, 12), rand_small),
        Generated(f"period-7 {human_size(big)} edited", "slow",
                  "a 7-byte pattern repeated, against a copy with 4 changed bytes",
                  lambda: periodic(big, 13), rand_big),
    ]


def generated_cases(workdir: Path, quick: bool) -> list[Case]:
    cases = []
    for pair in generated_pairs(quick):
        folder = workdir / re.sub(r"[^a-z0-9]+", "-", pair.name.lower()).strip("-")
        folder.mkdir(parents=True, exist_ok=True)
        old, new = pair.make()
        (folder / "old").write_bytes(old)
        (folder / "new").write_bytes(new)
        cases.append(Case(pair.name, pair.group, pair.note, folder / "old", folder / "new",
                          pair.baseline))
    return cases


def select(cases: list[Case], pattern: str | None) -> list[Case]:
    """The cases whose name matches pattern, with the baselines they need."""
    if pattern is None:
        return cases
    wanted = re.compile(pattern, re.IGNORECASE)
    names = {c.name for c in cases if wanted.search(c.name)}
    names |= {c.baseline for c in cases if c.name in names and c.baseline}
    return [c for c in cases if c.name in names]
