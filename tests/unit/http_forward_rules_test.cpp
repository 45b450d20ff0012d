#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/http_forward_rules.hpp"

namespace corvane::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(CopyGatewayHeaders, DropsConnectionFieldsAndLetsListsOverride) {
  protocol::StringMap headers = {{"HOST", "evil"},      {"Connection", "close"}, {"content-length", "99"},
                                 {"X-Trace", "a"},      {"x-single", "one"},     {"X-Keep", "k"},
                                 {"accept", "text/html"}};
  protocol::ListMap multi = {{"x-trace", {"b", "c"}}, {"X-Keep", {}}, {"Host", {"h"}}, {"X-New", {"1", "2"}}};
  net::Headers out;
  copyGatewayHeaders(headers, multi, EmptyListRule::skip, out);
  EXPECT_FALSE(out.contains("Host"));
  EXPECT_FALSE(out.contains("Connection"));
  EXPECT_FALSE(out.contains("Content-Length"));
  EXPECT_THAT(out.values("X-Trace"), ElementsAre("b", "c"));
  EXPECT_THAT(out.values("X-Keep"), ElementsAre("k"));
  EXPECT_THAT(out.values("X-New"), ElementsAre("1", "2"));
  EXPECT_THAT(out.values("X-Single"), ElementsAre("one"));
  EXPECT_EQ(out.get("Accept"), "text/html");
  for (const auto& f : out.fields()) EXPECT_EQ(f.name, net::canonicalHeaderKey(f.name));

  net::Headers grpc;
  copyGatewayHeaders({{"grpc-timeout", "5S"}}, {{"grpc-timeout", {}}}, EmptyListRule::remove, grpc);
  EXPECT_TRUE(grpc.empty());
}

TEST(FillResponseMaps, KeepsFirstValuesAllValuesAndTrailersApart) {
  net::Headers headers;
  headers.add("set-cookie", "a=1");
  headers.add("Content-Type", "text/plain");
  headers.add("Set-Cookie", "b=2");
  net::Headers trailers;
  trailers.add("grpc-status", "0");
  trailers.add("X-Two", "1");
  trailers.add("x-two", "2");
  protocol::HTTPResponse out;
  fillResponseMaps(headers, trailers, out);
  EXPECT_THAT(out.headers, ElementsAre(Pair("Content-Type", "text/plain"), Pair("Set-Cookie", "a=1")));
  EXPECT_THAT(out.headers_multi["Set-Cookie"], ElementsAre("a=1", "b=2"));
  EXPECT_THAT(out.trailers, ElementsAre(Pair("Grpc-Status", ElementsAre("0")), Pair("X-Two", ElementsAre("1", "2"))));

  protocol::HTTPResponse empty;
  fillResponseMaps(net::Headers(), net::Headers(), empty);
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.headers_multi.empty());
  EXPECT_TRUE(empty.trailers.empty());
}

}  // namespace
}  // namespace corvane::relay
