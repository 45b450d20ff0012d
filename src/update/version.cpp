#include "update/version.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "common/trim_space.hpp"

namespace corvane::update {
namespace {

// A lower-case "v" goes first, then the white space: " v1" keeps its "v".
std::string_view normalise(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return trimUnicodeSpace(v);
}

std::vector<std::string_view> splitParts(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

// The decimal integer at the start of a part: blanks, an optional sign, digits.
// Anything after the digits is ignored; no digits or a value outside int64 is 0.
int64_t partNumber(std::string_view part) {
  size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  // Accumulate as a negative number: its range includes INT64_MIN.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  size_t digits = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i, ++digits) {
    int d = part[i] - '0';
    if (value < (kMin + d) / 10) return 0;
    value = value * 10 - d;
  }
  if (digits == 0) return 0;
  if (negative) return value;
  if (value == kMin) return 0;
  return -value;
}

}  // namespace

int CompareVersion(std::string_view a, std::string_view b) {
  a = normalise(a);
  b = normalise(b);
  if (a == b) return 0;
  auto pa = splitParts(a);
  auto pb = splitParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? partNumber(pa[i]) : 0;
    int64_t y = i < pb.size() ? partNumber(pb[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace corvane::update
