#include "common/allocator_tuning.hpp"

#include <malloc.h>

namespace corvane {

void tuneAllocator() {
  // Setting these also turns off glibc's sliding thresholds, which would move
  // them back and forth with the traffic.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace corvane
