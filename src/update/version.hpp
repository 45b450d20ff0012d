// Ordering of release version texts such as "v1.2.3" or "1.10-rc2".
#pragma once

#include <string_view>

namespace corvane::update {

// -1 when a is older than b, 0 when they count as equal, 1 when a is newer.
// Dot-separated parts are compared as numbers; what cannot be read as a number
// counts as 0, so this never fails.
int CompareVersion(std::string_view a, std::string_view b);

}  // namespace corvane::update
