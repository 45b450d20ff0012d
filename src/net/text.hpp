// Small text helpers shared by the network code.
#pragma once

#include <string>
#include <string_view>

namespace corvane::net {

std::string asciiLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Trims ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trimASCIISpace(std::string_view s);
std::string percentDecode(std::string_view s);

}  // namespace corvane::net
