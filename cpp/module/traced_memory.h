#pragma once

/* tracemalloc's tracking calls, reachable from C++: some interpreter
   versions declare them without C linkage. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tells tracemalloc (when it traces) of a block of `size` bytes at `address`
   from another allocator, or that it is gone. */
void bindelta_trace_block(uintptr_t address, size_t size);
void bindelta_untrace_block(uintptr_t address);

#ifdef __cplusplus
}
#endif
