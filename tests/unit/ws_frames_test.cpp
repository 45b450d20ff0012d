/*
 * Unit tests for the WebSocket frame helpers: header parsing, header writing read back at both
 * ends, masking, and close codes and payloads. Each table pairs raw bytes with the size, fields or
 * exact error message the parser must give.
 */
#include "net/ws_frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace corvane::net::wsframe {
namespace {

// Builds a string from byte values, so cases can spell out exact frame bytes, including ones above
// 0x7F, without escapes.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(WSFrameHeader, ParsesWhatAServerSends) {
  struct Case {
    std::string bytes;
    size_t size;  // 0: more bytes needed
    uint8_t opcode;
    bool fin;
    uint64_t length;
  };
  // Rows with expected size 0 are cut short (one byte, or a length field only partly present); the
  // parser must still succeed and return 0, and the loop skips the field checks for them.
  const Case cases[] = {
      {bytes({0x81, 0x05}), 2, text, true, 5},
      {bytes({0x02, 0x7D}), 2, binary, false, 125},
      {bytes({0x80, 0x7E, 0x01, 0x00}), 4, continuation, true, 256},
      {bytes({0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}), 10, binary, true, uint64_t{1} << 32},
      {bytes({0x89, 0x00}), 2, ping, true, 0},
      {bytes({0x82}), 0, 0, false, 0},
      {bytes({0x82, 0x7E, 0x01}), 0, 0, false, 0},
      {bytes({0x82, 0x7F, 0, 0, 0, 0}), 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    Header h;
    auto parsed = parseHeader(c.bytes, h);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.size);
    if (c.size == 0) continue;
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.fin, c.fin);
    EXPECT_EQ(h.length, c.length);
  }
}

TEST(WSFrameHeader, RefusesWhatAServerMayNotSend) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Parsed with the default role, under which a masked frame is refused as coming from the server.
  const Case cases[] = {
      {bytes({0xC1, 0x00}), "unexpected reserved bits"},
      {bytes({0x83, 0x00}), "unknown opcode 3"},
      {bytes({0x8B, 0x00}), "unknown opcode 11"},
      {bytes({0x81, 0x81, 1, 2, 3, 4}), "masked frame from the server"},
      {bytes({0x09, 0x00}), "fragmented control frame"},
      {bytes({0x88, 0x7E, 0x00, 0x7E}), "invalid control frame"},
      {bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), "invalid frame length"},
  };
  for (const auto& c : cases) {
    Header h;
    auto parsed = parseHeader(c.bytes, h);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(WSFrameHeader, FramesParseBackAtTheOtherEndOnly) {
  // The lengths sit on each side of 125 and 65535, where the header changes length form; 1 << 33
  // needs the eight-byte form.
  for (uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 33}) {
    char out[maxHeaderSize];
    // A client's frame: masked, read by the server.
    size_t size = writeHeader(out, binary, length, 0x11223344);
    Header h;
    // Only the role allowed to receive a frame accepts it, so the same bytes must pass at one end
    // and fail at the other.
    auto parsed = parseHeader(std::string_view(out, size), h, Role::server);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, size);
    EXPECT_TRUE(h.masked);
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.opcode, binary);
    EXPECT_EQ(h.length, length);
    EXPECT_EQ(h.maskKey, 0x11223344u);
    auto atClient = parseHeader(std::string_view(out, size), h, Role::client);
    ASSERT_FALSE(atClient.ok());
    EXPECT_EQ(atClient.error().message, "masked frame from the server");

    // A server's frame: unmasked, read by the client.
    size = writeHeader(out, text, length, std::nullopt);
    parsed = parseHeader(std::string_view(out, size), h, Role::client);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, size);
    EXPECT_FALSE(h.masked);
    EXPECT_EQ(h.opcode, text);
    EXPECT_EQ(h.length, length);
    auto atServer = parseHeader(std::string_view(out, size), h, Role::server);
    ASSERT_FALSE(atServer.ok());
    EXPECT_EQ(atServer.error().message, "unmasked frame from the client");
  }
}

TEST(WSFrameMask, MatchesBytewiseMaskingAtAnyOffset) {
  std::string payload(1000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
  const uint32_t key = 0xA1B2C3D4;
  unsigned char k[4];
  std::memcpy(k, &key, 4);
  std::string whole(payload.size(), '\0');
  applyMask(whole.data(), payload.data(), payload.size(), key, 0);
  // k holds the key in its in-memory byte order, so byte i is XORed with k[i % 4].
  for (size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(static_cast<char>(payload[i] ^ k[i % 4]), whole[i]) << i;
  // In pieces of odd sizes, as a chunked write masks them.
  std::string pieces(payload.size(), '\0');
  // Sizes run 1, 3, 7, 15, ..., so pieces start at offsets 0, 1, 4, 11, 26; the offset argument
  // lets each piece resume the key at offset % 4, and the last piece is cut to what remains.
  for (size_t offset = 0, n = 1; offset < payload.size(); offset += n, n = n * 2 + 1) {
    n = std::min(n, payload.size() - offset);
    applyMask(pieces.data() + offset, payload.data() + offset, n, key, offset);
  }
  EXPECT_EQ(pieces, whole);
}

TEST(WSCloseFrames, CodesAPeerMaySend) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4000, 4999})
    EXPECT_TRUE(closeCodeMayBeReceived(code)) << code;
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2000, 2999, 5000, 65535})
    EXPECT_FALSE(closeCodeMayBeReceived(code)) << code;
}

TEST(WSCloseFrames, ParsesPayloads) {
  // An empty payload yields noStatus; otherwise the first two bytes are the code, big-endian (0x03
  // 0xE8 gives 1000), then the reason.
  auto none = parseClosePayload("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->code, noStatus);
  auto bye = parseClosePayload(std::string("\x03\xE8", 2) + "bye");
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(bye->code, 1000);
  EXPECT_EQ(bye->reason, "bye");

  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {bytes({0x03}), "invalid close frame size"},
      {bytes({0x03, 0xED}), "bad close code 1005"},
      {bytes({0x13, 0x88}), "bad close code 5000"},
      {bytes({0x03, 0xE8, 0xFF}), "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    auto parsed = parseClosePayload(c.payload);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
  // closePayload writes nothing for noStatus; 1002 is 0x03EA, followed by the reason.
  EXPECT_EQ(closePayload(noStatus), "");
  EXPECT_EQ(closePayload(1002, "bad close code 5000"), std::string("\x03\xEA", 2) + "bad close code 5000");
}

}  // namespace
}  // namespace corvane::net::wsframe
