#include <gtest/gtest.h>

#include "update/version.hpp"

namespace corvane::update {
namespace {

struct VersionCase {
  const char* a;
  const char* b;
  int want;
};

TEST(CompareVersion, OrdersVersionTexts) {
  const VersionCase cases[] = {
      // Worked results.
      {"1.2.3", "1.2.10", -1},
      {"1.10", "1.9", 1},
      {"v1.2", "1.2.0", 0},
      {"1.2.3-beta", "1.2.3", 0},
      {"1.x", "1.0", 0},
      {"2", "1.9.9", 1},
      {"", "0.0.1", -1},
      {"V2", "1", -1},
      // Normalisation: the "v" is removed before trimming, and only a lower-case one.
      {"  v2  ", "2", -1},
      {"v 2", "2", 0},
      {"v2\u00a0", "2", 0},
      {"vv2", "2", -1},
      {"", "0", 0},
      {"", "0.0.0", 0},
      // Numbers: leading zeros, trailing junk, signs, blanks inside a part.
      {"02.1", "2.1", 0},
      {"10rc2", "10", 0},
      {"1.-1", "1.0", -1},
      {"1.+3", "1.3", 0},
      {"1.+", "1.0", 0},
      {"1. 4", "1.4", 0},
      {"1..2", "1.0.2", 0},
      {"1.2.", "1.2", 0},
      {"-1", "0", -1},
      // Signed 64-bit parts: the extremes count, one past them is 0.
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "0", 0},
      {"99999999999999999999", "1", -1},
      {"-9223372036854775808", "-9223372036854775807", -1},
      {"-9223372036854775809", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

}  // namespace
}  // namespace corvane::update
