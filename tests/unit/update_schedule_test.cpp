#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "update/checks.hpp"

namespace corvane::update {
namespace {

TEST(PeriodicSchedule, DropsMissedPeriods) {
  using namespace std::chrono;
  steady_clock::time_point t0{};
  const auto p = minutes(10);
  EXPECT_EQ(nextPeriodicTick(t0, t0 + minutes(1), p), t0 + p);             // check ended in time
  EXPECT_EQ(nextPeriodicTick(t0, t0 + minutes(10), p), t0 + p);            // due right now
  EXPECT_EQ(nextPeriodicTick(t0, t0 + minutes(25), p), t0 + minutes(20));  // one at once, one dropped
  EXPECT_EQ(periodicCheckPeriod(1), minutes(1));
  EXPECT_EQ(periodicCheckPeriod(0), hours(24 * 7));
  EXPECT_EQ(periodicCheckPeriod(-5), hours(24 * 7));
  EXPECT_GT(periodicCheckPeriod(INT64_MAX), hours(24 * 365 * 99));
}

}  // namespace
}  // namespace corvane::update
