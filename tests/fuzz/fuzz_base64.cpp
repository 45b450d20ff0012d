// The strict base64 codec. The input is read two ways: as text to decode, where
// the scalar and AVX2 decoders must agree byte for byte and error for error, and
// as bytes to encode, where both encoders must agree and decode back. Buffers
// are sized exactly as the header promises, so ASan sees any overrun.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/base64.hpp"

namespace {

namespace b64 = corvane::protocol::base64;

struct Decoded {
  bool ok;
  std::string bytesOrError;
};

Decoded decodeExact(std::string_view text, bool avx2) {
  const size_t room = b64::maxDecodedSize(text.size());
  auto buf = std::make_unique<char[]>(room);
  auto n = avx2 ? b64::decodeIntoAVX2(text, buf.get()) : b64::decodeIntoScalar(text, buf.get());
  if (!n) return {false, n.error().message};
  FUZZ_CHECK(*n <= room);
  return {true, std::string(buf.get(), *n)};
}

std::string encodeExact(std::string_view bytes, bool avx2) {
  const size_t size = b64::encodedSize(bytes.size());
  auto buf = std::make_unique<char[]>(size);
  if (avx2) {
    b64::encodeAVX2(bytes.data(), bytes.size(), buf.get());
  } else {
    b64::encodeScalar(bytes.data(), bytes.size(), buf.get());
  }
  return std::string(buf.get(), size);
}

void checkDecode(std::string_view text) {
  const Decoded scalar = decodeExact(text, false);
  if (b64::hasAVX2()) {
    const Decoded avx2 = decodeExact(text, true);
    FUZZ_CHECK(avx2.ok == scalar.ok);
    FUZZ_CHECK(avx2.bytesOrError == scalar.bytesOrError);
  }
  auto whole = b64::decode(text);
  FUZZ_CHECK(whole.ok() == scalar.ok);
  if (!scalar.ok) {
    FUZZ_CHECK(scalar.bytesOrError.starts_with("illegal base64 data at input byte "));
    return;
  }
  FUZZ_CHECK(*whole == scalar.bytesOrError);
  // What decoded re-encodes to text of the same data (non-zero spare bits aside).
  auto again = b64::decode(b64::encode(scalar.bytesOrError));
  FUZZ_CHECK(again.ok() && *again == scalar.bytesOrError);
}

void checkEncode(std::string_view bytes) {
  const std::string text = encodeExact(bytes, false);
  FUZZ_CHECK(text.size() % 4 == 0);
  if (b64::hasAVX2()) FUZZ_CHECK(encodeExact(bytes, true) == text);
  FUZZ_CHECK(b64::encode(bytes) == text);
  for (bool avx2 : {false, true}) {
    if (avx2 && !b64::hasAVX2()) continue;
    const Decoded back = decodeExact(text, avx2);
    FUZZ_CHECK(back.ok && back.bytesOrError == bytes);
  }
  // Line breaks anywhere are skipped: wrap at 76 characters as MIME does.
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76) wrapped.append(text, i, 76).append("\r\n");
  auto unwrapped = b64::decode(wrapped);
  FUZZ_CHECK(unwrapped.ok() && *unwrapped == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDecode(input);
  checkEncode(input);
  return 0;
}
