#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "metrics/endpoint_rules.hpp"
#include "metrics/metrics.hpp"

namespace corvane::metrics {
namespace {

// Sample lines by name and labels, for lookups in the exposition.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(MetricsExposition, FamiliesFollowTheTextFormatAndNamingRules) {
  Snapshot s;
  s.version = "1.2.3 \"beta\"\\x";
  s.startTimeSeconds = 1700000000.5;
  s.authenticated = s.connected = true;
  const std::string text = render(s);

  // Every sample belongs to the family announced just before it by HELP and TYPE.
  std::istringstream in(text);
  std::string family, type;
  std::set<std::string> families;
  const std::regex help(R"(# HELP (corvane_[a-z_]+) \S.*)"), typeLine(R"(# TYPE (corvane_[a-z_]+) (gauge|counter|histogram))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      family = m[1];
      EXPECT_TRUE(families.insert(family).second) << "twice: " << family;
      ASSERT_TRUE(std::getline(in, line));
      ASSERT_TRUE(std::regex_match(line, m, typeLine)) << line;
      EXPECT_EQ(m[1], family);
      type = m[2];
      if (type == "counter") {
        EXPECT_TRUE(family.ends_with("_total")) << family;
      }
      continue;
    }
    ASSERT_NE(line[0], '#') << line;
    std::string name = line.substr(0, line.find_first_of("{ "));
    if (type == "histogram") {
      EXPECT_THAT(name, ::testing::AnyOf(family + "_bucket", family + "_sum", family + "_count"));
    } else {
      EXPECT_EQ(name, family);
    }
  }
  EXPECT_EQ(text.back(), '\n');
  for (const char* f : {"corvane_build_info", "corvane_process_start_time_seconds", "corvane_control_connected",
                        "corvane_control_authenticated", "corvane_control_connection_attempts_total",
                        "corvane_control_reconnects_total", "corvane_control_auth_failures_total",
                        "corvane_control_messages_received_total", "corvane_control_received_bytes_total",
                        "corvane_control_messages_sent_total", "corvane_control_sent_bytes_total",
                        "corvane_sessions_open", "corvane_sessions_opened_total", "corvane_http_requests_total",
                        "corvane_http_request_duration_seconds", "corvane_relay_bytes_total",
                        "corvane_update_checks_total"}) {
    EXPECT_TRUE(families.count(f)) << f;
  }

  auto values = samples(text);
  EXPECT_EQ(values[R"(corvane_build_info{version="1.2.3 \"beta\"\\x"})"], "1");
  EXPECT_EQ(values["corvane_process_start_time_seconds"], "1700000000.5");
  EXPECT_EQ(values["corvane_control_authenticated"], "1");
}

TEST(MetricsExposition, CountsLandUnderTheirLabels) {
  Snapshot s;
  s.connectionAttempts = 3;
  s.reconnects = 2;
  s.sentMessages[typeIndex(kSentTypes, "tcp_open_ok")] = 4;
  s.receivedMessages[typeIndex(kReceivedTypes, "no_such_type")] = 7;
  s.openSessions = {1, 2, 3};
  s.httpResults[1] = 5;  // 2xx
  s.durationBuckets = {};
  s.durationBuckets[0] = 2;                       // <= 5 ms
  s.durationBuckets[kDurationBuckets.size()] = 1;  // beyond the last bound
  s.durationSumSeconds = 90.25;
  s.relayBytes[1][0] = 10;  // tcp, to the target
  s.updateChecks[0] = 6;

  auto values = samples(render(s));
  EXPECT_EQ(values["corvane_control_reconnects_total"], "2");
  EXPECT_EQ(values[R"(corvane_sessions_opened_total{kind="tcp"})"], "4");
  EXPECT_EQ(values[R"(corvane_sessions_opened_total{kind="ws"})"], "0");
  EXPECT_EQ(values[R"(corvane_control_messages_received_total{type="other"})"], "7");
  EXPECT_EQ(values[R"(corvane_sessions_open{kind="grpc"})"], "3");
  EXPECT_EQ(values[R"(corvane_http_requests_total{result="2xx"})"], "5");
  EXPECT_EQ(values[R"(corvane_http_request_duration_seconds_bucket{le="0.005"})"], "2");
  EXPECT_EQ(values[R"(corvane_http_request_duration_seconds_bucket{le="60"})"], "2");
  EXPECT_EQ(values[R"(corvane_http_request_duration_seconds_bucket{le="+Inf"})"], "3");
  EXPECT_EQ(values["corvane_http_request_duration_seconds_count"], "3");
  EXPECT_EQ(values["corvane_http_request_duration_seconds_sum"], "90.25");
  EXPECT_EQ(values[R"(corvane_relay_bytes_total{kind="tcp",direction="to_target"})"], "10");
  EXPECT_EQ(values[R"(corvane_update_checks_total{outcome="up_to_date"})"], "6");
}

TEST(MetricsLabels, MessageTypesComeFromFixedSets) {
  EXPECT_EQ(typeOfEncoded(R"({"type":"ws_data","request_id":"1"})"), "ws_data");
  EXPECT_EQ(typeOfEncoded(R"({"request_id":"1"})"), "");
  EXPECT_EQ(typeOfEncoded(R"({"type":"unterminated)"), "unterminated");
  EXPECT_EQ(kReceivedTypes[typeIndex(kReceivedTypes, "http_request")], "http_request");
  EXPECT_EQ(kReceivedTypes[typeIndex(kReceivedTypes, "http_response")], "other");  // not one the gateway sends
  EXPECT_EQ(kSentTypes[typeIndex(kSentTypes, "x\"}\n")], "other");
}

TEST(MetricsEndpointRules, RepliesByMethodAndPath) {
  struct Case {
    std::string method, target;
    bool ready;
    unsigned status;
    bool exposition;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/metrics", false, 200, true},
                                         {"HEAD", "/metrics?x=1", false, 200, true},
                                         {"GET", "/ready", true, 200, false},
                                         {"GET", "/ready", false, 503, false},
                                         {"GET", "/healthz", false, 200, false},
                                         {"GET", "/", true, 404, false},
                                         {"GET", "/metrics/", true, 404, false},
                                         {"POST", "/metrics", true, 405, false},
                                         {"DELETE", "/nope", true, 405, false}}) {
    EndpointReply r = routeEndpoint(c.method, c.target, c.ready);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.exposition, c.exposition) << c.method << " " << c.target;
  }
}

TEST(MetricsEndpointRules, ListenAddresses) {
  struct Case {
    std::string text, ip;
    int port;  // -1: refused
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:9464", "127.0.0.1", 9464},
                                         {"0.0.0.0:80", "0.0.0.0", 80},
                                         {"[::1]:9464", "::1", 9464},
                                         {"localhost:0", "127.0.0.1", 0},
                                         {"127.0.0.1", "", -1},
                                         {"127.0.0.1:65536", "", -1},
                                         {"127.0.0.1:-1", "", -1},
                                         {"127.0.0.1:94x", "", -1},
                                         {"::1:9464", "", -1},
                                         {"example.com:9464", "", -1},
                                         {":9464", "", -1}}) {
    auto a = parseListenAddress(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(a.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message;
    EXPECT_EQ(a->ip, c.ip);
    EXPECT_EQ(a->port, c.port);
  }
  auto bad = config::LoadFromText(
      R"({"gateway_ws_url":"ws://g/","tunnel_token":"t","target_url":"http://t","metrics_address":"9464"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "metrics_address \"9464\": want host:port");
}

}  // namespace
}  // namespace corvane::metrics
