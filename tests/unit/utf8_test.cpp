// The one UTF-8 decoder, and the logger's quoting that reads code points with it.
#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "log/log.hpp"

namespace corvane {
namespace {

TEST(UTF8, DecodesValidSequencesOnly) {
  struct Case {
    std::string_view bytes;
    size_t length;
    char32_t codePoint;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x80\xa8", 3, U'\u2028'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF'},
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x82\xa0", 0, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},              // continuation byte
      {"\xc3\x28", 0, 0},          // not a continuation
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8::decode(c.bytes, 0, cp), c.length) << log::quote(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.codePoint) << log::quote(c.bytes);
    }
  }
}

// The quick check sees one high byte wherever it is: in a 64-byte block, in the
// 16-byte steps after it, or in the last few bytes.
TEST(UTF8, IsASCIIFindsAHighByteAnywhere) {
  for (size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 130, 200}) {
    std::string text(size, 'a');
    EXPECT_TRUE(utf8::isASCII(text)) << size;
    EXPECT_EQ(utf8::firstInvalid(text), size);
    for (size_t at = 0; at < size; ++at) {
      std::string high = text;
      high[at] = '\x80';
      EXPECT_FALSE(utf8::isASCII(high)) << size << " " << at;
    }
  }
}

TEST(UTF8, QuoteShowsInvalidBytesAndInvisibleCodePoints) {
  EXPECT_EQ(log::quote("caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"");
  EXPECT_EQ(log::quote("a\xe2\x80\xa8"
                       "b\xef\xbb\xbf"),
            "\"a\\u2028b\\ufeff\"");
  EXPECT_EQ(log::quote("\xed\xa0\x80\xc3"), "\"\\xed\\xa0\\x80\\xc3\"");
  EXPECT_EQ(log::quote("\xee\x80\x80"), "\"\\ue000\"");  // private use
}

// What shows nothing, or turns the text around it (a bidirectional override makes the
// rest of a log line read backwards), is escaped; every other character stays.
TEST(UTF8, QuoteEscapesSpacesAndFormatCharactersButKeepsText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\u00a0", "\\u00a0"},         {"\u200b", "\\u200b"},         {"\u202e", "\\u202e"},
      {"\u2066", "\\u2066"},         {"\u3000", "\\u3000"},         {"\ufdd0", "\\ufdd0"},
      {"\U000e0001", "\\U000e0001"}, {"\U000f0000", "\\U000f0000"}, {"\U0001fffe", "\\U0001fffe"},
      {"\u00e9", "\u00e9"},          {"\u00a1", "\u00a1"},          {"\u4e2d", "\u4e2d"},
      {"\u2030", "\u2030"},          {"\U0001f600", "\U0001f600"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::quote(c.in), std::string("\"") + c.out + "\"") << c.out;
}

}  // namespace
}  // namespace corvane
