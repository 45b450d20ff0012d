// Checking a downloaded build against the digest the manifest names.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::update {

// Succeeds when the SHA-256 of the file, in hexadecimal, equals expected
// (surrounding white space and letter case ignored). The file is streamed; a
// symbolic link at path is not followed.
Status VerifySHA256(const std::string& path, std::string_view expected);
// The same for an open file, read from its start; path names it in errors.
Status VerifySHA256(int file, const std::string& path, std::string_view expected);

}  // namespace corvane::update
