"""Measuring what a call allocates."""

import tracemalloc


def traced_peak(call):
    """The call's outcome (its result or the exception it raised), the peak of
    what it allocated, and what it left allocated, as tracemalloc sees them."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        try:
            outcome = call()
        except Exception as exc:  # noqa: BLE001 - the outcome under test
            outcome = exc
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return outcome, peak - base, current - base
