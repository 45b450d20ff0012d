// What `corvane help` prints: the commands, the flags and the configuration keys in short.
#pragma once

#include <string_view>

namespace corvane::cli {

std::string_view usageText();

}  // namespace corvane::cli
