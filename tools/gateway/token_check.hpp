// Checks a presented tunnel token against the configured one in constant time.
// Only the SHA-256 of the token is kept, so both sides of the comparison have
// the same length whatever was presented.
#pragma once

#include <array>
#include <string_view>

namespace corvane::gateway {

class TokenCheck {
 public:
  explicit TokenCheck(std::string_view token);
  bool matches(std::string_view presented) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

}  // namespace corvane::gateway
