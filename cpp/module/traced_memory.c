#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/traced_memory.h"

/* The interpreter's own domain, so that the blocks count with its
   allocations. Failures (tracemalloc off, or out of memory for the trace)
   only leave a block untraced. */
static const unsigned int traced_domain = 0;

void bindelta_trace_block(uintptr_t address, size_t size) {
    (void)PyTraceMalloc_Track(traced_domain, address, size);
}

void bindelta_untrace_block(uintptr_t address) {
    (void)PyTraceMalloc_Untrack(traced_domain, address);
}
