// The wait between control connections: 2 s, doubled after every wait, capped at
// 30 s, and never reset however long a connection lasted.
#pragma once

#include <chrono>

namespace corvane::agent {

class ReconnectDelay {
 public:
  static constexpr std::chrono::seconds kFirst{2};
  static constexpr std::chrono::seconds kLongest{30};

  std::chrono::seconds current() const { return delay_; }
  // Call after each wait.
  void grow() {
    if (delay_ < kLongest) delay_ = std::min(delay_ * 2, kLongest);
  }

 private:
  std::chrono::seconds delay_ = kFirst;
};

}  // namespace corvane::agent
