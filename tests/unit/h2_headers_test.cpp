#include "net/h2_headers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::net {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::Pair;

Request request(std::string method) {
  Request req;
  req.method = std::move(method);
  req.url = parseURL("https://svc:8443/a/b?q=1").value();
  return req;
}

TEST(H2RequestHeaders, PseudoFieldsFirstConnectionFieldsOut) {
  Request req = request("GET");
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Host",
                           "Content-Length", "Trailer"})
    req.headers.add(name, "x");
  req.headers.add("TE", "gzip");
  req.headers.add("X-Trace", "a");
  H2HeaderList list = requestHeaderList(req, std::nullopt, /*addGzip=*/true);
  EXPECT_THAT(list.fields(), ElementsAre(Pair(":method", "GET"), Pair(":scheme", "https"),
                                         Pair(":authority", "svc:8443"), Pair(":path", "/a/b?q=1"),
                                         Pair("x-trace", "a"), Pair("user-agent", ::testing::StartsWith("corvane/")),
                                         Pair("accept-encoding", "gzip")));

  req.headers.add("te", " Trailers ");
  req.headers.add("User-Agent", "mine");
  req.authority = "public.example";
  list = requestHeaderList(req, std::nullopt, false);
  EXPECT_THAT(list.fields(), Contains(Pair("te", " Trailers ")));
  EXPECT_THAT(list.fields(), Contains(Pair("user-agent", "mine")));
  EXPECT_THAT(list.fields(), Contains(Pair(":authority", "public.example")));
}

TEST(H2RequestHeaders, ContentLengthIsTheBodysLength) {
  struct Case {
    const char* method;
    std::optional<size_t> length;
    const char* want;  // nullptr: no content-length
  };
  const Case cases[] = {
      {"POST", 100000, "100000"}, {"PUT", 1, "1"},   {"POST", 0, "0"},       {"PATCH", 0, "0"},
      {"GET", 0, nullptr},        {"GET", 5, "5"},   {"POST", std::nullopt, nullptr},  // streamed
  };
  for (const auto& c : cases) {
    H2HeaderList list = requestHeaderList(request(c.method), c.length, false);
    if (c.want) {
      EXPECT_THAT(list.fields(), Contains(Pair("content-length", c.want))) << c.method;
    } else {
      EXPECT_THAT(list.fields(), Not(Contains(Pair("content-length", ::testing::_)))) << c.method;
    }
  }
}

TEST(H2ResponseHead, DeclaredLengthOnlyWhenAPlainNumber) {
  struct Case {
    const char* declared;  // nullptr: no Content-Length field
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, -1}, {"", -1}, {"0", 0}, {"123", 123}, {"12a", -1}, {"-1", -1}, {" 5", -1},
      {"999999999999999999", 999999999999999999}, {"9999999999999999999", -1},  // beyond int64
  };
  for (const auto& c : cases) {
    ResponseHead head;
    head.status = 404;
    if (c.declared) head.headers.add("Content-Length", c.declared);
    completeResponseHead(head);
    EXPECT_EQ(head.contentLength, c.want) << (c.declared ? c.declared : "(none)");
    EXPECT_EQ(head.proto, "HTTP/2.0");
    EXPECT_EQ(head.reason, "Not Found");
  }
}

}  // namespace
}  // namespace corvane::net
