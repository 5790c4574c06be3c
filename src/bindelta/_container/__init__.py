"""The delta-file container: header, codecs, writer and streaming reader."""
