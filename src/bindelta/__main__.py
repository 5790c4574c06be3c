"""``python -m bindelta``: the same as the ``bindelta`` command."""

from bindelta._cli import entry

if __name__ == "__main__":
    entry()
