/*
 * Hashes the configured token once with SHA-256, then hashes each presented token and compares the
 * two 32-byte digests with CRYPTO_memcmp, whose running time does not depend on where they differ.
 */
#include "gateway/token_check.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace corvane::gateway {
namespace {

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

TokenCheck::TokenCheck(std::string_view token) : digest_(sha256(token)) {}

bool TokenCheck::matches(std::string_view presented) const {
  const auto digest = sha256(presented);
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

}  // namespace corvane::gateway
