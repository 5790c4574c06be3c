"""Tree deltas: one delta file that turns a whole old folder into a new one.

The format is described byte by byte in docs/tree-format.md. The public
names are bindelta's, which imports them from format, reader and writer on
first use.
"""
