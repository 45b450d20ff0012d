/*
 * Unit tests for the relay's WebSocket policy helpers: forming the dialled URL, splitting the
 * subprotocol list, building the upstream handshake headers from a gateway ws_open message,
 * checking subprotocol names, and turning a gateway close into a close frame payload. Handshake
 * tests build their input with openWith and then read the result's header map and subprotocol
 * list.
 */
#include "relay/ws_policy.hpp"

#include "log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each row gives the message's target, the configured target and the request path, and the URL
// that must come out.
TEST(WSTargetURL, FormsTheDialledURL) {
  struct Case {
    const char* messageTarget;
    const char* configured;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"https://localhost:8443/", "http://cfg", "/socket?x=1", "wss://localhost:8443/socket?x=1"},
      {"", "http://localhost:8080/api/", "/ws", "ws://localhost:8080/api/ws"},
      {"http://svc///", "", "/a", "ws://svc/a"},
      {"  wss://localhost:8443 \t", "", "/x", "wss://localhost:8443/x"},
      {"   ", " http://cfg", "/x", " http://cfg/x"},  // configured target is not trimmed
      {"WSS://svc", "", "/x", "WSS://svc/x"},        // already a WebSocket scheme
      {"HTTPS://svc", "", "/x", "HTTPS://svc/x"},    // mapping is case-sensitive
      {"ws://svc", "", "/p%20q?a=b c", "ws://svc/p%20q?a=b c"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    Result<std::string> url = wsTargetURL(c.messageTarget, c.configured, c.path);
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(*url, c.want) << c.messageTarget << " | " << c.configured << " | " << c.path;
  }
  // A path that is not a path is refused here as for every other kind of message.
  EXPECT_FALSE(wsTargetURL("http://svc", "", "chat").ok());
}

// Items are split on commas and trimmed, and empty items are dropped, so a list of only commas and
// spaces is empty.
TEST(WSSubprotocols, SplitsTrimsAndDropsEmptyItems) {
  EXPECT_THAT(parseSubprotocols(" chat.v2 , , graphql-ws ,"), ElementsAre("chat.v2", "graphql-ws"));
  EXPECT_THAT(parseSubprotocols("one"), ElementsAre("one"));
  EXPECT_THAT(parseSubprotocols(" , ,"), IsEmpty());
  EXPECT_THAT(parseSubprotocols(""), IsEmpty());
}

// Fixes the request id and defaults host and scheme, so each test varies only what it checks.
protocol::WSOpen openWith(protocol::StringMap headers, std::string host = "localhost:3000",
                          std::string scheme = "https") {
  protocol::WSOpen open;
  open.request_id = "r1";
  open.host = std::move(host);
  open.scheme = std::move(scheme);
  open.headers = std::move(headers);
  return open;
}

TEST(WSHandshake, CopiesCanonicalNamesAndDropsClientOwnedOnes) {
  auto hs = wsHandshakeFor(openWith({{"origin", "https://localhost:3000"},
                                     {"connection", "Upgrade"},
                                     {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Key", "abc"},
                                     {"sec-websocket-version", "13"},
                                     {"SEC-WEBSOCKET-EXTENSIONS", "permessage-deflate"},
                                     {"x-custom", "1"},
                                     {"x-MULTI-part-name", "v"},
                                     {"Authorization", "Bearer t"}}));
  // Names are rewritten with each dash-separated part capitalised and the rest lower-cased
  // ("x-MULTI-part-name" becomes "X-Multi-Part-Name"); connection, upgrade and the Sec-WebSocket
  // key, version and extensions are dropped, and Host plus the three X-Forwarded headers come from
  // the message's host and scheme.
  EXPECT_EQ(hs.headers, (std::map<std::string, std::string>{
                            {"Authorization", "Bearer t"},
                            {"Host", "localhost:3000"},
                            {"Origin", "https://localhost:3000"},
                            {"X-Custom", "1"},
                            {"X-Forwarded-Host", "localhost:3000"},
                            {"X-Forwarded-Origin", "https://localhost:3000"},
                            {"X-Forwarded-Proto", "https"},
                            {"X-Multi-Part-Name", "v"},
                        }));
  EXPECT_THAT(hs.subprotocols, IsEmpty());
}

TEST(WSHandshake, OriginRules) {
  struct Case {
    protocol::StringMap headers;
    std::string host, scheme;
    std::string origin, forwardedOrigin;
  };
  const Case cases[] = {
      {{{"origin", "  https://app.example  "}}, "h:1", "http", "https://app.example", "https://app.example"},
      {{}, "localhost:3000", "WSS", "https://localhost:3000", ""},
      {{}, "localhost:3000", "Https", "https://localhost:3000", ""},
      {{}, "localhost:3000", "http", "http://localhost:3000", ""},
      {{}, "localhost:3000", "", "http://localhost:3000", ""},
      {{{"origin", "   "}}, "h", "ws", "http://h", ""},
      // Only the exact key "origin" is looked up; a copied "Origin" gives way to the host rule.
      {{{"Origin", "https://copied"}}, "h", "https", "https://h", ""},
      // Without a host nothing is derived and a copied entry stays.
      {{{"Origin", "https://copied"}}, "", "https", "https://copied", ""},
      {{}, "", "https", "", ""},
  };
  for (const auto& c : cases) {
    auto hs = wsHandshakeFor(openWith(c.headers, c.host, c.scheme));
    EXPECT_EQ(hs.header("Origin"), c.origin) << c.host << " " << c.scheme;
    EXPECT_EQ(hs.header("X-Forwarded-Origin"), c.forwardedOrigin) << c.host << " " << c.scheme;
    // count tells an absent X-Forwarded-Origin from an empty one: it is present only when the
    // client sent an origin.
    EXPECT_EQ(hs.headers.count("X-Forwarded-Origin"), c.forwardedOrigin.empty() ? 0u : 1u);
  }
}

TEST(WSHandshake, HostAndForwardedHeaders) {
  // The message's host replaces both a copied host entry and a copied X-Forwarded-Host.
  auto withHost = wsHandshakeFor(openWith({{"host", "copied:1"}, {"X-Forwarded-Host", "spoofed"}}, "gw:443"));
  EXPECT_EQ(withHost.header("Host"), "gw:443");
  EXPECT_EQ(withHost.header("X-Forwarded-Host"), "gw:443");

  // An empty host still sends X-Forwarded-Host and X-Forwarded-Proto (empty), and a
  // copied host entry serves as Host.
  auto noHost = wsHandshakeFor(openWith({{"host", "copied:1"}}, "", ""));
  EXPECT_EQ(noHost.header("Host"), "copied:1");
  ASSERT_EQ(noHost.headers.count("X-Forwarded-Host"), 1u);
  ASSERT_EQ(noHost.headers.count("X-Forwarded-Proto"), 1u);
  EXPECT_EQ(noHost.header("X-Forwarded-Host"), "");

  // With no host at all, Host is left out, yet X-Forwarded-Proto still carries the scheme.
  auto nothing = wsHandshakeFor(openWith({}, "", "wss"));
  EXPECT_EQ(nothing.headers.count("Host"), 0u);  // the dialer uses the URL's host
  EXPECT_EQ(nothing.header("X-Forwarded-Proto"), "wss");
}

TEST(WSHandshake, SubprotocolHeaderBecomesTheClientsList) {
  // A nonempty list moves into subprotocols and its header entry is not copied.
  auto hs = wsHandshakeFor(openWith({{"sec-websocket-protocol", " chat , ,superchat "}}));
  EXPECT_THAT(hs.subprotocols, ElementsAre("chat", "superchat"));
  EXPECT_EQ(hs.headers.count("Sec-Websocket-Protocol"), 0u);

  // An empty list leaves the entry to be copied like any other header.
  auto blank = wsHandshakeFor(openWith({{"sec-websocket-protocol", " , "}}));
  EXPECT_THAT(blank.subprotocols, IsEmpty());
  EXPECT_EQ(blank.header("Sec-Websocket-Protocol"), " , ");

  // Only the exact lower-case key is read as the list.
  auto capital = wsHandshakeFor(openWith({{"Sec-WebSocket-Protocol", "chat"}}));
  EXPECT_THAT(capital.subprotocols, IsEmpty());
  EXPECT_EQ(capital.header("Sec-Websocket-Protocol"), "chat");
}

TEST(WSHandshake, NothingCanBeSmuggledIntoTheRequest) {
  // Names holding CR, LF or a space, and empty names, are dropped; in values and the host each CR
  // and LF becomes a space, so "a\r\nInjected: 1" turns into "a  Injected: 1" with two spaces.
  auto hs = wsHandshakeFor(openWith({{"x-evil\r\nInjected", "1"},
                                     {"bad name", "1"},
                                     {"", "1"},
                                     {"x-split", "a\r\nInjected: 1"}},
                                    "h\r\nX: y"));
  EXPECT_EQ(hs.headers.count("X-Evil\r\nInjected"), 0u);
  EXPECT_EQ(hs.headers.count("Bad name"), 0u);
  EXPECT_EQ(hs.headers.count(""), 0u);
  EXPECT_EQ(hs.header("X-Split"), "a  Injected: 1");
  EXPECT_EQ(hs.header("Host"), "h  X: y");
  for (const auto& [name, value] : hs.headers) {
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
  }
}

TEST(WSHandshake, SubprotocolsMustBeTokens) {
  EXPECT_TRUE(checkSubprotocols({}).ok());
  // Every character in the second name is an HTTP token character; each bad one below has a
  // control character, space, separator, or non-ASCII byte.
  EXPECT_TRUE(checkSubprotocols({"chat", "graphql-ws", "v2.json!#$%&'*+^_`|~"}).ok());
  for (const char* bad : {"chat\r\nX-Injected: yes", "two words", "a;b", "\"q\"", "a/b", "x\ty", "caf\xC3\xA9"}) {
    auto checked = checkSubprotocols({"chat", bad});
    ASSERT_FALSE(checked.ok()) << bad;
    // The error quotes the bad name with log::quote, so the control characters in it do not reach
    // the log raw.
    EXPECT_EQ(checked.error().message, "bad handshake: subprotocol " + log::quote(bad) + " is not an HTTP token");
  }
  // What the gateway's header turns into is checked whole: one bad name refuses the list.
  auto hs = wsHandshakeFor(openWith({{"sec-websocket-protocol", "chat, chat\r\nX-Injected: yes"}}));
  // Splitting only trims around commas, so the CR and LF inside the second item survive and
  // checkSubprotocols refuses the whole list.
  EXPECT_FALSE(checkSubprotocols(hs.subprotocols).ok());
}

// 1005 gives an empty payload whatever the message; code 0 gives an empty payload without a reason
// and 1000 with one; any other code is written big-endian, so 4001 is 0x0FA1, followed by the
// reason.
TEST(WSCloseFrame, PayloadForGatewayClose) {
  struct Case {
    int64_t code;
    std::string message;
    std::string payload;
  };
  const Case cases[] = {
      {1005, "", ""},
      {1005, "ignored", ""},
      {1000, "bye", std::string("\x03\xE8", 2) + "bye"},
      {1011, "", std::string("\x03\xF3", 2)},
      {4001, "app", std::string("\x0F\xA1", 2) + "app"},
      {0, "", ""},                                          // no code, no reason: empty payload
      {0, "done", std::string("\x03\xE8", 2) + "done"},     // no code with a reason: 1000
      {999, "", std::string("\x03\xE7", 2)},                 // other codes pass unchanged
      {1000, std::string(123, 'r'), std::string("\x03\xE8", 2) + std::string(123, 'r')},
  };
  for (const auto& c : cases) {
    auto frame = wsCloseFrameFor(c.code, c.message);
    ASSERT_TRUE(frame.ok()) << c.code;
    EXPECT_EQ(wsClosePayload(*frame), c.payload) << c.code << " " << c.message;
  }
}

TEST(WSCloseFrame, RefusesReasonsLongerThanAControlFrame) {
  // A control frame carries at most 125 bytes, so a 124-byte reason plus the two-byte code is one
  // too many; code 0 with a reason becomes 1000 and is bounded the same way.
  EXPECT_FALSE(wsCloseFrameFor(1000, std::string(124, 'r')).ok());
  EXPECT_FALSE(wsCloseFrameFor(0, std::string(200, 'r')).ok());
  EXPECT_TRUE(wsCloseFrameFor(1005, std::string(200, 'r')).ok());  // 1005 sends no reason
}

TEST(WSPreview, First160Bytes) {
  // Longer payloads are cut to their first 160 bytes; shorter ones come back unchanged.
  std::string text(200, 'a');
  EXPECT_EQ(payloadPreview(text).size(), 160u);
  EXPECT_EQ(payloadPreview("short"), "short");
}

}  // namespace
}  // namespace corvane::relay
