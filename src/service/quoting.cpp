/*
 * Escapes values for two formats: systemd unit settings and POSIX shell words. The systemd command
 * line runs each word through one shared double-quote escaper, and shellWords joins single-quoted
 * words with blanks; no state is kept between calls.
 */
#include "service/quoting.hpp"

namespace corvane::service {

namespace {

void appendSystemdWord(std::string& out, std::string_view word, bool expandsVariables) {
  out.push_back('"');
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        // Only arguments double the sign: the argument a$HOME becomes "a$$HOME", while a "$" in
        // the executable path is written unchanged.
        out += expandsVariables ? "$$" : "$";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string systemdCommandLine(std::string_view executable, const std::vector<std::string>& arguments) {
  std::string out;
  appendSystemdWord(out, executable, false);
  for (const std::string& arg : arguments) {
    out.push_back(' ');
    appendSystemdWord(out, arg, true);
  }
  return out;
}

std::string systemdValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Doubling is the only change and no quotes are added: 50% becomes 50%%.
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

std::string shellWord(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote, then reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    // The blank goes before every word but the first, so an empty vector gives an empty string; an
    // empty word still counts, since shellWord returns ''.
    if (!out.empty()) out.push_back(' ');
    out += shellWord(w);
  }
  return out;
}

}  // namespace corvane::service
