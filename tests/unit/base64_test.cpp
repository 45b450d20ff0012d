/*
 * Tests for the base64 codec: encoding and decoding known vectors, exact error offsets, skipping
 * of line breaks, and stray trailing bits. A fixture compares the scalar and AVX2 implementations
 * on valid, line-wrapped, broken and truncated text, and checks that decoding stays inside the
 * buffer it sized. The last test checks that decode(), which goes through large texts a piece at a
 * time, gives what one scalar pass gives. outcome, decodeScalar and decodeAVX2 each reduce a
 * result to one "ok:" or "err:" string, so any two outcomes can be compared whole.
 */
#include "protocol/base64.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>

namespace corvane::protocol {
namespace {

// Outcome of a decode as one comparable value: the bytes or the error text.
std::string outcome(const Result<std::string>& r) {
  // The prefixes keep an empty decode apart from an error, and keep decoded bytes apart from an
  // error text.
  return r.ok() ? "ok:" + r.value() : "err:" + r.error().message;
}

std::string decodeScalar(std::string_view text) {
  // The buffer is sized to maxDecodedSize, an upper bound, and then trimmed to the count returned:
  // for "Zg==" it shrinks to 1 byte.
  std::string out(base64::maxDecodedSize(text.size()), '\0');
  auto n = base64::decodeIntoScalar(text, out.data());
  if (!n) return "err:" + n.error().message;
  out.resize(*n);
  return "ok:" + out;
}

std::string decodeAVX2(std::string_view text) {
  std::string out(base64::maxDecodedSize(text.size()), '\0');
  auto n = base64::decodeIntoAVX2(text, out.data());
  if (!n) return "err:" + n.error().message;
  out.resize(*n);
  return "ok:" + out;
}

TEST(Base64, EncodesRFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64::encode(plain), encoded) << plain;
    EXPECT_EQ(outcome(base64::decode(encoded)), "ok:" + plain) << encoded;
    // encodedSize counts the padding: 1 byte gives 4 characters ("Zg==").
    EXPECT_EQ(base64::encodedSize(plain.size()), encoded.size());
  }
}

// Expected offsets are those of the strict standard decoder users compare against.
TEST(Base64, DecodeErrorsNameTheOffendingInputByte) {
  // nullopt marks text that must decode. Missing padding is reported at the start of the
  // unfinished quantum ("AAAAAA" at 4, "Zm8" at 0), padding cut short at the end of the text
  // ("AA=" at 3), and a '=' right after a single character at that '=' ("A=" at 1).
  const std::pair<std::string, std::optional<size_t>> cases[] = {
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"AAA=\n", std::nullopt},
      {"AAAA\n", std::nullopt},
      {"AA==", std::nullopt},
      {"AAA=", std::nullopt},
      {"AAAA", std::nullopt},
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},  // padding cut short
      {"AA", 0},   // padding missing
      {"Zm8", 0},  // padding missing
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      {"Zm9v YmFy", 4},  // a blank is not skipped
      {"Zm9v\tYmFy", 4},
  };
  for (const auto& [text, errorAt] : cases) {
    const auto r = base64::decode(text);
    if (errorAt) {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error().message, "illegal base64 data at input byte " + std::to_string(*errorAt)) << text;
    } else {
      // gtest builds the streamed message only when the check fails, so r.error() is read only for
      // a failed result.
      EXPECT_TRUE(r.ok()) << text << ": " << r.error().message;
    }
  }
}

// CR and LF are dropped even between padding characters ("Zg=\r\n="), and text made only of breaks
// decodes to nothing.
TEST(Base64, SkipsLineBreaksAnywhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {"\nZ\rm\n9\r\nv", "foo"}, {"Zm8\n=", "fo"},
      {"Zg=\r\n=\n", "f"},        {"\r\n\r\n", ""},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(outcome(base64::decode(text)), "ok:" + plain) << text;
}

TEST(Base64, AcceptsNonZeroTrailingBits) {
  // "Zh==" carries stray low bits after 'f'; the standard decoder ignores them.
  EXPECT_EQ(outcome(base64::decode("Zh==")), "ok:f");
}

class Base64Implementations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every fixture test compares against AVX2, so it is skipped, not failed, on a CPU without it.
    if (!base64::hasAVX2()) GTEST_SKIP() << "no AVX2 on this machine";
  }
  // A fixed seed gives the same random inputs on every run, so a failing length repeats.
  std::mt19937 rng{12345};
  std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }
};

TEST_F(Base64Implementations, EncodeAgreesOnEveryLength) {
  // Lengths 0 to 299 cover every remainder modulo 3 and many block lengths; the scalar text must
  // also round-trip.
  for (size_t n = 0; n < 300; ++n) {
    const std::string data = randomBytes(n);
    std::string scalar(base64::encodedSize(n), '\0');
    std::string avx2(base64::encodedSize(n), '\0');
    base64::encodeScalar(data.data(), n, scalar.data());
    base64::encodeAVX2(data.data(), n, avx2.data());
    ASSERT_EQ(scalar, avx2) << "length " << n;
    ASSERT_EQ(decodeScalar(scalar), "ok:" + data) << "length " << n;
  }
}

TEST_F(Base64Implementations, DecodeAgreesOnValidText) {
  for (size_t n = 0; n < 300; ++n) {
    const std::string data = randomBytes(n);
    const std::string text = base64::encode(data);
    ASSERT_EQ(decodeAVX2(text), "ok:" + data) << "length " << n;
    ASSERT_EQ(decodeScalar(text), "ok:" + data) << "length " << n;
  }
}

TEST_F(Base64Implementations, DecodeStaysInsideTheBufferItAskedFor) {
  for (size_t n = 0; n < 200; ++n) {
    const std::string text = base64::encode(randomBytes(n));
    for (auto decodeInto : {base64::decodeIntoScalar, base64::decodeIntoAVX2}) {
      // 64 guard bytes of 0x5a follow the maxDecodedSize region; any one changed means the decoder
      // wrote past the size it asked for.
      std::string buf(base64::maxDecodedSize(text.size()) + 64, '\x5a');
      ASSERT_TRUE(decodeInto(text, buf.data()).ok());
      ASSERT_EQ(buf.substr(base64::maxDecodedSize(text.size())), std::string(64, '\x5a')) << "length " << n;
    }
  }
}

TEST_F(Base64Implementations, DecodeAgreesWithLineBreaksAnywhere) {
  for (size_t n : {1u, 2u, 3u, 47u, 48u, 100u, 200u}) {
    const std::string text = base64::encode(randomBytes(n));
    // `at` runs up to text.size(), so a break at the very end is tried too; the wrapped text must
    // decode the same in both implementations and the same as the unwrapped text.
    for (size_t at = 0; at <= text.size(); ++at) {
      for (const char* brk : {"\n", "\r\n", "\r\r\n\n"}) {
        std::string wrapped = text;
        wrapped.insert(at, brk);
        ASSERT_EQ(decodeAVX2(wrapped), decodeScalar(wrapped)) << "length " << n << " break at " << at;
        ASSERT_EQ(decodeScalar(wrapped), decodeScalar(text)) << "length " << n << " break at " << at;
      }
    }
  }
}

TEST_F(Base64Implementations, DecodeAgreesOnEveryInvalidPosition) {
  for (size_t n : {0u, 1u, 2u, 30u, 31u, 32u, 100u, 200u}) {
    const std::string text = base64::encode(randomBytes(n));
    for (size_t at = 0; at < text.size() + 1; ++at) {
      for (char bad : {'!', '=', ' ', '-', '_', '\x80', '\xff', '\0', '.'}) {
        std::string broken = text;
        // At each position the bad byte replaces a character, and at the end it is appended, so
        // errors in the padding and past the last quantum are covered.
        if (at < text.size()) {
          broken[at] = bad;
        } else {
          broken.push_back(bad);
        }
        ASSERT_EQ(decodeAVX2(broken), decodeScalar(broken)) << "length " << n << " '" << bad << "' at " << at;
      }
      // Truncations (missing padding or a partial quantum).
      ASSERT_EQ(decodeAVX2(text.substr(0, at)), decodeScalar(text.substr(0, at)));
    }
  }
}

TEST_F(Base64Implementations, DecodeAgreesOnMimeWrappedLargeInput) {
  const std::string data = randomBytes(100000);
  std::string text = base64::encode(data);
  // The step is 78 because each insertion adds two characters, so every line keeps 76 base64
  // characters.
  for (size_t at = 76; at < text.size(); at += 78) text.insert(at, "\r\n");
  EXPECT_EQ(decodeAVX2(text), "ok:" + data);
  EXPECT_EQ(decodeScalar(text), "ok:" + data);
}

// decode() works through large texts a piece at a time; whatever lies where, it
// must give what one pass of the reference decoder gives, errors and offsets included.
TEST(Base64, LargeTextsDecodeAsOnePass) {
  std::mt19937 rng(7);
  // 300000 bytes encode to 400000 characters, enough for several pieces of `piece` characters, so
  // the edits below can sit in the middle, at the edge or in the last piece.
  std::string data(300000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  const std::string text = base64::encode(data);
  enum class Edit { insert, overwrite, cutAt };
  struct Case {
    const char* name;
    size_t at;        // where the edit goes
    const char* put;  // inserted there, or written over as many bytes
    Edit edit;
  };
  const size_t piece = 64 * 1024;
  const Case cases[] = {
      {"unchanged", 0, "", Edit::insert},
      {"line break inside the second piece", piece + 100, "\r\n", Edit::insert},
      {"line break just before a piece ends", piece - 1, "\n", Edit::insert},
      {"padding that ends the first piece", piece - 2, "==", Edit::overwrite},
      {"padding in the last piece", text.size() - 1000, "=", Edit::overwrite},
      {"bad byte in the third piece", 2 * piece + 5, "!", Edit::overwrite},
      {"bad byte at the start of a piece", piece, "*", Edit::overwrite},
      {"bad byte in the last piece", text.size() - 3, "-", Edit::overwrite},
      {"cut short in the last piece", text.size() - 1, "", Edit::cutAt},
  };
  for (const Case& c : cases) {
    std::string t = text;
    switch (c.edit) {
      case Edit::insert:
        t.insert(c.at, c.put);
        break;
      case Edit::overwrite:
        // The overwrite keeps the length: it replaces strlen(put) characters with put.
        t.replace(c.at, std::strlen(c.put), c.put);
        break;
      case Edit::cutAt:
        // Drops only the final character, which leaves the last quantum unfinished.
        t.resize(c.at);
        break;
    }
    const std::string got = outcome(base64::decode(t));
    // The reference is one decodeScalar call over the whole text.
    const std::string want = decodeScalar(t);
    // Compared whole, shown short: the outcomes are hundreds of kilobytes long.
    EXPECT_TRUE(got == want) << c.name << ": got " << got.substr(0, 60) << " (" << got.size() << " bytes), want "
                             << want.substr(0, 60) << " (" << want.size() << " bytes)";
  }
}

}  // namespace
}  // namespace corvane::protocol
