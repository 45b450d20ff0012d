#include "common/write_backlog.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane
