#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <utility>

#include "common/utf8.hpp"

namespace corvane::log {
namespace {

std::atomic<Sink> g_sink{nullptr};

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a logging failure
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Code points above U+009F that show nothing or change how the text around them
// shows: spaces other than U+0020, line and paragraph separators, format characters
// (the bidirectional overrides and isolates among them), private use and the
// noncharacters U+FDD0..U+FDEF (printable() adds those that end a plane). Sorted,
// inclusive.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable(char32_t cp) {
  if (cp < 0xA0) return false;                // what gets here of ASCII and C1 is a control
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // the noncharacters at the end of each plane
  auto after = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), cp,
                                [](char32_t c, const auto& range) { return c < range.first; });
  return after == std::begin(kInvisible) || cp > std::prev(after)->second;
}

}  // namespace

void setSinkForTests(Sink sink) { g_sink.store(sink); }

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(text);
  out.push_back('\n');
  if (Sink sink = g_sink.load()) {
    sink(out);
    return;
  }
  writeAll(STDERR_FILENO, out.data(), out.size());
}

void fatal(std::string_view text) {
  line(text);
  std::_Exit(1);
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = utf8::decode(s, i, cp);
    if (len == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (printable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace corvane::log
