/*
 * Computes the SHA-256 of a file with OpenSSL's EVP digest and compares its lower-case hexadecimal
 * text with the expected digest. The path overload opens without following a symbolic link and
 * passes the descriptor on. Hashing uses positioned reads from offset 0, so the whole file is read
 * from its start and the file position is left alone.
 */
#include "update/verify.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "common/trim_space.hpp"
#include "update/file_ops.hpp"

namespace corvane::update {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only ASCII A-Z are folded, which covers hexadecimal digits. The computed side is already lower
  // case, so only the case of the expected text matters.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::string> sha256Hex(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: cannot initialise the digest");
  }
  std::array<char, 64 * 1024> buffer;
  // The loop ends at the first read that returns 0 bytes. A failed read ends the hash with that
  // read's error.
  for (off_t offset = 0;;) {
    auto n = readAt(fd, buffer.data(), buffer.size(), offset, path);
    if (!n) return n.error();
    if (*n == 0) break;
    offset += static_cast<off_t>(*n);
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), *n) != 1) return Error("sha256: digest update failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return Error("sha256: digest final failed");
  std::string hex;
  hex.reserve(length * 2);
  // Each byte becomes two lower-case digits, for example 0x0a as "0a", so a 32-byte SHA-256 gives
  // 64 characters.
  for (unsigned i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

}  // namespace

Status VerifySHA256(const std::string& path, std::string_view expected) {
  auto file = openFile(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return file.error();
  return VerifySHA256(file->get(), path, expected);
}

Status VerifySHA256(int file, const std::string& path, std::string_view expected) {
  auto actual = sha256Hex(file, path);
  if (!actual) return actual.error();
  if (equalsIgnoringCase(trimUnicodeSpace(expected), *actual)) return {};
  return Error(fmt::format("sha256 mismatch: expected {} got {}", expected, *actual));
}

}  // namespace corvane::update
