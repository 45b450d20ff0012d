#include "common/write_backlog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace corvane {
namespace {

using Push = WriteBacklog::Push;

TEST(WriteBacklog, OneWriterTakesWritesInOrder) {
  WriteBacklog backlog(10);
  EXPECT_EQ(backlog.push({0, "abc", {}}), Push::startWriter);
  EXPECT_EQ(backlog.push({1, "de", {}}), Push::queued);
  EXPECT_EQ(backlog.bytes(), 5u);
  auto first = backlog.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "abc");
  backlog.finished(first->bytes.size());
  auto second = backlog.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, 1);
  backlog.finished(second->bytes.size());
  EXPECT_FALSE(backlog.next());  // the writer ends here...
  EXPECT_TRUE(backlog.idle());
  EXPECT_EQ(backlog.push({0, "f", {}}), Push::startWriter);  // ...and the next write starts another
}

TEST(WriteBacklog, BoundCountsWhatWaitsAndWhatIsBeingWritten) {
  WriteBacklog backlog(10);
  EXPECT_EQ(backlog.push({0, std::string(6, 'a'), {}}), Push::startWriter);
  auto writing = backlog.next();  // taken, not finished: still counts
  EXPECT_EQ(backlog.push({0, std::string(4, 'b'), {}}), Push::queued);  // exactly at the bound
  EXPECT_EQ(backlog.push({0, "c", {}}), Push::overLimit);
  EXPECT_EQ(backlog.push({9, "", {}}), Push::queued);  // a close always fits
  backlog.finished(writing->bytes.size());
  EXPECT_EQ(backlog.push({0, "c", {}}), Push::queued);
}

TEST(WriteBacklog, ALargeWriteGoesAloneAndAbandonRefusesTheRest) {
  WriteBacklog backlog(10);
  EXPECT_EQ(backlog.push({0, std::string(50, 'a'), {}}), Push::startWriter);
  EXPECT_EQ(backlog.push({0, "b", {}}), Push::overLimit);
  backlog.abandon();
  EXPECT_TRUE(backlog.abandoned());
  EXPECT_EQ(backlog.bytes(), 0u);
  EXPECT_FALSE(backlog.next());
  EXPECT_EQ(backlog.push({0, "b", {}}), Push::abandoned);
}

// A write in flight that makes progress, reported by its writer or shown by the
// transport's send clock, keeps the target from counting as not reading.
TEST(WriteBacklog, StallsOnlyWithoutProgressWithinAWrite) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  const auto limit = 50ms;
  WriteBacklog reported(10);
  EXPECT_FALSE(reported.stalledFor(0s));  // nothing waits
  ASSERT_EQ(reported.push({0, std::string(50, 'a'), {}}), Push::startWriter);
  ASSERT_TRUE(reported.next());
  std::this_thread::sleep_for(limit);
  EXPECT_TRUE(reported.stalledFor(limit));
  reported.progressed();
  EXPECT_FALSE(reported.stalledFor(limit));

  struct Row {
    const char* name;
    std::optional<Clock::duration> sendStalledFor;  // when asked; none: no send waits
    bool stalled;
  };
  const Row rows[] = {
      {"a send stuck for longer than the limit", 2 * limit, true},
      {"a send that moved a moment ago", 0ms, false},
      {"between two sends of one write", std::nullopt, false},
  };
  for (const Row& row : rows) {
    WriteBacklog watched(10);
    watched.watchSends([stalledFor = row.sendStalledFor]() -> std::optional<Clock::time_point> {
      if (!stalledFor) return std::nullopt;
      return Clock::now() - *stalledFor;
    });
    ASSERT_EQ(watched.push({0, std::string(50, 'a'), {}}), Push::startWriter);
    std::this_thread::sleep_for(limit);
    EXPECT_EQ(watched.stalledFor(limit), row.stalled) << row.name;
  }
}

}  // namespace
}  // namespace corvane
