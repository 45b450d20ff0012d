/*
 * Validates a service definition before it is written. The name may only use a small ASCII set and
 * may not begin with "." or "-". Every other checked value is refused if it holds a control byte.
 * The checks run in a fixed order and the first failure is returned.
 */
#include "service/definition.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

namespace corvane::service {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '-';
}

bool hasControlChar(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The unsigned cast keeps bytes of 0x80 and above, such as UTF-8, from counting; tab and line
    // feed do count.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

Status checkValue(std::string_view what, std::string_view value) {
  if (!hasControlChar(value)) return {};
  return Error(fmt::format("invalid {} {}: control characters cannot be written into a service definition",
                           what, log::quote(value)));
}

}  // namespace

Status checkServiceName(std::string_view name) {
  auto invalid = [&](std::string_view why) {
    return Error(fmt::format("invalid service name {}: {}", log::quote(name), why));
  };
  if (name.empty()) return invalid("it is empty");
  for (char c : name) {
    if (!isNameChar(c)) return invalid("only letters, digits and . _ @ - are allowed");
  }
  // "-agent" passes the character loop and fails here, while "my agent" already fails above on the
  // blank.
  if (name.front() == '.' || name.front() == '-') return invalid("it may not begin with . or -");
  return {};
}

Status checkDefinition(const Definition& def) {
  if (Status s = checkServiceName(def.Name); !s) return s;
  if (Status s = checkValue("description", def.Description); !s) return s;
  if (Status s = checkValue("executable path", def.Executable); !s) return s;
  if (Status s = checkValue("working directory", def.WorkingDirectory); !s) return s;
  for (const std::string& arg : def.Arguments) {
    if (Status s = checkValue("argument", arg); !s) return s;
  }
  return {};
}

}  // namespace corvane::service
