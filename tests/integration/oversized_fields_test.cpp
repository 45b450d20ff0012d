// Gateway input that a library refuses by throwing rather than by an error code
// (Beast's header fields hold at most 64 KiB): it must end as the one session's
// error answer, never as a silent drop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/gateway_inbox.hpp"
#include "fixtures/ws_target.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

TEST(OversizedFields, WebSocketHandshakeFieldOver64KiBAnswersUnreachable) {
  FakeGateway gateway;
  WSTargetServer target;
  GatewayInbox inbox(gateway);
  InProcessAgent agent(configJSON(gateway.url(), target.url()));
  ASSERT_TRUE(gateway.nextOfType("auth"));

  const std::string big(70'000, 'a');
  struct Case {
    std::string id;
    protocol::StringMap headers;
    std::string host;
  };
  const Case cases[] = {
      {"big-value", {{"X-Big", big}}, ""},
      {"big-name", {{big, "v"}}, ""},
      {"big-host", {}, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    protocol::WSOpen open;
    open.request_id = c.id;
    open.path = "/ws";
    open.headers = c.headers;
    open.host = c.host;
    gateway.sendText(protocol::encode(open));
    auto error = inbox.expect<protocol::ErrorMessage>(c.id, "ws_error");
    ASSERT_TRUE(error) << inbox.lastUnexpected();
    EXPECT_EQ(error->error_code, "TARGET_WS_UNREACHABLE");
    EXPECT_THAT(error->message, HasSubstr("too large"));
  }

  protocol::WSOpen ok;
  ok.request_id = "after";
  ok.path = "/ws";
  gateway.sendText(protocol::encode(ok));
  EXPECT_TRUE(inbox.expect<protocol::WSOpenOK>("after", "ws_open_ok")) << inbox.lastUnexpected();
}

}  // namespace
}  // namespace corvane::testing
