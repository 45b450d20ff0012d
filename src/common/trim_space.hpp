// Trimming of white space as Unicode defines it (the White_Space property), for
// texts that operators type into configuration files and manifests.
#pragma once

#include <string_view>

namespace corvane {

// s without leading and trailing Unicode white space; bytes that are not valid
// UTF-8 are never white space.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace corvane
