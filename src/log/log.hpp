// The process logger: every line goes to standard error with a local date and
// time prefix ("2006/01/02 15:04:05 "), written with one write(2) so that lines
// of concurrent tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace corvane::log {

// Writes one line; a trailing line feed is added.
void line(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, then exits with status 1.
[[noreturn]] void fatal(std::string_view text);

// Redirects lines to a sink instead of standard error (tests only); nullptr restores.
using Sink = void (*)(std::string_view fullLine);
void setSinkForTests(Sink sink);

// A string in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters; invalid UTF-8 bytes come out as \xNN.
std::string quote(std::string_view s);

}  // namespace corvane::log
