// A reader that stays behind its stream: what the buffer holds stays bounded by what
// waits, however many bytes pass through it, and the bytes come out in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/receive_buffer.hpp"

namespace corvane::net {
namespace {

struct Row {
  const char* name;
  size_t ahead;    // arrived before the reader starts
  size_t take;     // the reader takes at most this much per read
  size_t arrives;  // arrives between two reads
  int rounds;
};

TEST(ReceiveBuffer, HoldsWhatWaitsNotWhatPassed) {
  const Row rows[] = {
      {"reader keeps pace", 0, 32 << 10, 32 << 10, 2000},
      {"window ahead of a 32 KiB reader", 256 << 10, 32 << 10, 32 << 10, 2000},
      {"sender faster than the reader, window bound", 128 << 10, 16 << 10, 48 << 10, 2000},
      {"small frames, large reads", 100, 1 << 20, 7, 5000},
      {"reader catches up", 1 << 20, 64 << 10, 1 << 10, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReceiveBuffer buffer;
    uint64_t sent = 0;
    uint64_t read = 0;
    auto arrive = [&](size_t n) {
      std::string bytes(n, '\0');
      for (char& c : bytes) c = static_cast<char>(sent++ % 251);
      buffer.append(bytes);
    };
    arrive(row.ahead);
    for (int round = 0; round < row.rounds; ++round) {
      const size_t n = std::min(row.take, buffer.size());
      const std::string_view taken = buffer.pending().substr(0, n);
      for (char c : taken) ASSERT_EQ(static_cast<unsigned char>(c), read++ % 251);
      buffer.take(n);
      // What was taken and is still held never passes what waits (or a small floor).
      ASSERT_LE(buffer.held() - buffer.size(), std::max(buffer.size(), size_t{64 << 10}))
          << "round " << round;
      // The window: a sender never has more than 256 KiB on its way.
      if (buffer.size() + row.arrives <= (256u << 10) + row.ahead) arrive(row.arrives);
    }
    EXPECT_GT(read, 0u);
  }
}

}  // namespace
}  // namespace corvane::net
