// How the process's allocator keeps freed memory. Relaying moves every chunk
// through a few short-lived buffers of tens of kilobytes; with glibc's defaults
// each of them was handed back to the kernel when freed (brk/madvise, a TLB
// shootdown) and faulted in again as fresh zero pages for the next chunk, which
// cost more CPU than the relay itself.
#pragma once

namespace corvane {

// Keeps up to 8 MiB of freed memory per heap for reuse, and serves blocks of up
// to 2 MiB (a 1 MiB body in base64 with its message) from the heap instead of
// mapping and unmapping each. Call once at start, before any thread exists.
void tuneAllocator();

}  // namespace corvane
