// What the processor running us can do, asked once.
#pragma once

namespace corvane {

inline bool hasAVX2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

}  // namespace corvane
