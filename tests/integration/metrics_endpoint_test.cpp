// The metrics and health endpoint of the built agent: its answers and limits
// over real sockets, and a real Prometheus server scraping it while the fake
// gateway drives requests and sessions through the agent.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/agent_harness.hpp"
#include "fixtures/external_server.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/http1_test_server.hpp"
#include "fixtures/raw_http.hpp"
#include "fixtures/tcp_target.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"
#include "support/child_process.hpp"

namespace corvane::testing {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;

// Checks `condition` every `interval` until it holds or `timeout` passes.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = 100ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// The built agent with its endpoint on a free loopback port, authenticated with the fake gateway.
class MetricsAgent {
 public:
  explicit MetricsAgent(FakeGateway& gateway, const std::string& targetURL = "http://127.0.0.1:9")
      : gateway_(gateway), port_(ExternalServer::freePort()) {
    dir_.write("config.json", configJSON(gateway.url(), targetURL,
                                         "\"metrics_address\":\"127.0.0.1:" + std::to_string(port_) + "\""));
    process_ = std::make_unique<AgentProcess>(CORVANE_BINARY, std::vector<std::string>{"run"}, dir_.path());
    ok_ = process_->waitForLine("metrics endpoint listening on 127.0.0.1:" + std::to_string(port_)).has_value();
  }
  bool started() const { return ok_; }
  uint16_t port() const { return port_; }
  AgentProcess& process() { return *process_; }

  // Answers the next auth with auth_ok.
  bool authenticate() {
    if (!gateway_.nextOfType("auth")) return false;
    gateway_.sendText(R"({"type":"auth_ok"})");
    return true;
  }
  bool readyIs(int status) {
    return pollUntil([&] { return httpGet(port_, "/ready").status == status; }, 10s, 20ms);
  }

 private:
  FakeGateway& gateway_;
  uint16_t port_;
  TempDir dir_;
  std::unique_ptr<AgentProcess> process_;
  bool ok_ = false;
};

TEST(MetricsEndpoint, AnswersByPathAndMethodAndRefusesBadRequests) {
  FakeGateway gateway;
  MetricsAgent agent(gateway);
  ASSERT_TRUE(agent.started()) << agent.process().output();
  const uint16_t port = agent.port();

  EXPECT_EQ(httpGet(port, "/healthz").status, 200);
  EXPECT_EQ(httpGet(port, "/ready").status, 503) << "not authenticated yet";
  ASSERT_TRUE(agent.authenticate());
  EXPECT_TRUE(agent.readyIs(200));
  EXPECT_EQ(httpGet(port, "/favicon.ico").status, 404);

  RawReply metrics = httpGet(port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  EXPECT_NE(metrics.body.find("corvane_control_authenticated 1\n"), std::string::npos) << metrics.body;
  EXPECT_EQ(metrics.body.find("secret-token"), std::string::npos);

  RawReply head = rawExchange(port, "HEAD /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(head.body, "");

  RawReply post = rawExchange(port, "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.head.find("Allow: GET, HEAD"), std::string::npos);

  // Bad requests are answered and the connection closed (the exchange ends by the server's close).
  for (const std::string& bad : {std::string("NOT HTTP AT ALL\r\n\r\n"), std::string("GET /metrics HTTP/9.9\r\n\r\n"),
                                 std::string("GET /metrics HTTP/1.1\r\nBad Header\r\n\r\n")}) {
    RawReply r = rawExchange(port, bad, 3s);
    EXPECT_EQ(r.status, 400) << bad << r.raw;
  }
  RawReply huge = rawExchange(port, "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 3s);
  EXPECT_EQ(huge.status, 431) << huge.raw;

  // Keep-alive: two requests on one connection, the second one closing it.
  RawReply both = rawExchange(port,
                              "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"
                              "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  size_t answers = 0;
  for (size_t at = both.raw.find("HTTP/1.1 200"); at != std::string::npos; at = both.raw.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 2u) << both.raw;
}

TEST(MetricsEndpoint, LimitsOpenConnections) {
  FakeGateway gateway;
  MetricsAgent agent(gateway);
  ASSERT_TRUE(agent.started()) << agent.process().output();
  // Idle connections up to the limit are held; one more is closed at once.
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    int fd = connectLoopback(agent.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The accept loop takes them in order: once one request more gets no answer, the limit holds.
  EXPECT_TRUE(pollUntil([&] { return httpGet(agent.port(), "/healthz").status == 0; }, 10s));
  for (int fd : idle) closeFd(fd);
  EXPECT_TRUE(pollUntil([&] { return httpGet(agent.port(), "/healthz").status == 200; }, 10s));
}

// CPU time (user and system) the process `pid` has used so far, in clock ticks.
long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after "pid (comm) "
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// Out of descriptors, a scrape that waits to be accepted does not make the agent
// spin; it is answered once descriptors are free again.
TEST(MetricsEndpoint, NoDescriptorLeftIsWaitedOutWithoutSpinning) {
  FakeGateway gateway;
  MetricsAgent agent(gateway);
  ASSERT_TRUE(agent.started()) << agent.process().output();
  ASSERT_TRUE(gateway.nextOfType("auth"));
  const std::string pid = std::to_string(agent.process().pid());
  auto limitDescriptors = [&](const std::string& n) {  // the soft limit; the hard one stays
    return std::system(("prlimit --pid " + pid + " --nofile=" + n + ":").c_str()) == 0;
  };
  ASSERT_TRUE(limitDescriptors("1"));  // below what it has open: every accept fails
  int fd = connectLoopback(agent.port());
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(200ms);
  const long before = cpuTicks(agent.process().pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpuTicks(agent.process().pid()) - before, sysconf(_SC_CLK_TCK) / 4) << "a second of waiting";
  closeFd(fd);
  ASSERT_TRUE(limitDescriptors("4096"));
  EXPECT_TRUE(pollUntil([&] { return httpGet(agent.port(), "/healthz").status == 200; }, 10s));
}

// Prometheus's instant query of promql: the first result's value, if any.
std::optional<double> promQuery(uint16_t port, const std::string& promql) {
  std::string encoded;
  for (unsigned char c : promql) {
    if (std::isalnum(c) || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  RawReply r = httpGet(port, "/api/v1/query?query=" + encoded);
  if (r.status != 200) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) return std::nullopt;
  // {"data":{"result":[{"value":[time,"number"]}]}}
  const json::object* top = v.if_object();
  const json::value* data = top ? top->if_contains("data") : nullptr;
  const json::value* result = data && data->is_object() ? data->as_object().if_contains("result") : nullptr;
  if (!result || !result->is_array() || result->as_array().empty()) return std::nullopt;
  const json::value& first = result->as_array()[0];
  const json::value* pair = first.is_object() ? first.as_object().if_contains("value") : nullptr;
  if (!pair || !pair->is_array() || pair->as_array().size() != 2 || !pair->as_array()[1].is_string())
    return std::nullopt;
  return std::stod(std::string(pair->as_array()[1].as_string()));
}

TEST(MetricsEndpoint, ScrapedByPrometheus) {
  if (!fs::exists("/usr/bin/prometheus") || !fs::exists("/usr/bin/promtool")) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/install-deps installs it)";
  }
  HTTP1TestServer target([](const ReceivedRequest& req) {
    return ScriptedReply{req.target == "/missing" ? rawResponse(404, {}, "no") : rawResponse(200, {}, "yes")};
  });
  TCPTargetServer tcpTarget;
  FakeGateway gateway;
  MetricsAgent agent(gateway, target.url());
  ASSERT_TRUE(agent.started()) << agent.process().output();
  ASSERT_TRUE(agent.authenticate());

  // Prometheus with its own storage, scraping the agent every second. Killed
  // with this process, whatever way it ends.
  TempDir promDir;
  std::ofstream(promDir.file("prometheus.yml")) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                   "scrape_configs:\n  - job_name: corvane\n    static_configs:\n"
                                                   "      - targets: ['127.0.0.1:"
                                                << agent.port() << "']\n";
  ExternalServer prometheus(
      [&](uint16_t port) -> std::vector<std::string> {
        return {"setpriv", "--pdeathsig", "KILL", "/usr/bin/prometheus",
                "--config.file=" + promDir.file("prometheus.yml"), "--storage.tsdb.path=" + promDir.file("data"),
                "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
      },
      30s);

  // Five requests with three results, and two TCP sessions.
  auto request = [&](const std::string& id, const std::string& path, const std::string& targetURL = "") {
    protocol::HTTPRequest m;
    m.request_id = id;
    m.method = "GET";
    m.path = path;
    m.target_url = targetURL;
    gateway.sendText(protocol::encode(m));
  };
  request("r1", "/ok");
  request("r2", "/ok");
  request("r3", "/ok");
  request("r4", "/missing");
  request("r5", "/", "http://127.0.0.1:" + std::to_string(ExternalServer::freePort()));
  for (const char* id : {"t1", "t2"}) {
    protocol::TCPOpen m;
    m.request_id = id;
    m.target_url = tcpTarget.url();
    gateway.sendText(protocol::encode(m));
  }
  std::map<std::string, int> answers;
  while (answers["http_response"] + answers["http_error"] < 5 || answers["tcp_open_ok"] < 2) {
    auto m = gateway.next(15s);
    ASSERT_TRUE(m) << "answers so far: " << answers.size();
    ++answers[m->type];
  }
  EXPECT_EQ(answers["http_response"], 4);
  EXPECT_EQ(answers["http_error"], 1);
  protocol::TCPData data;
  data.request_id = "t1";
  data.data_base64 = protocol::base64::encode("hello");
  gateway.sendText(protocol::encode(data));

  auto expectSeries = [&](const std::string& promql, double expected) {
    std::optional<double> last;
    bool ok = pollUntil([&] { return (last = promQuery(prometheus.port(), promql)) == expected; }, 30s, 200ms);
    EXPECT_TRUE(ok) << promql << " = " << (last ? std::to_string(*last) : "none") << ", want " << expected;
  };
  expectSeries(R"(up{job="corvane"})", 1);
  expectSeries("corvane_control_authenticated", 1);
  expectSeries(R"(corvane_build_info{version=")" + std::string(CORVANE_BUILD_VERSION) + "\"}", 1);
  expectSeries(R"(corvane_http_requests_total{result="2xx"})", 3);
  expectSeries(R"(corvane_http_requests_total{result="4xx"})", 1);
  expectSeries(R"(corvane_http_requests_total{result="TARGET_UNREACHABLE"})", 1);
  expectSeries("corvane_http_request_duration_seconds_count", 5);
  expectSeries(R"(corvane_control_messages_received_total{type="http_request"})", 5);
  expectSeries(R"(corvane_sessions_opened_total{kind="tcp"})", 2);
  expectSeries(R"(corvane_sessions_open{kind="tcp"})", 2);
  expectSeries(R"(corvane_relay_bytes_total{kind="tcp",direction="to_target"})", 5);

  // promtool accepts the exposition as it is served.
  RawReply scraped = httpGet(agent.port(), "/metrics");
  ASSERT_EQ(scraped.status, 200);
  std::ofstream(promDir.file("scrape.txt")) << scraped.body;
  ChildProcess promtool({"/usr/bin/promtool", "check", "metrics"}, promDir.file("scrape.txt"));
  EXPECT_EQ(promtool.waitForExit(30s), 0) << promtool.output();

  // Readiness follows the control connection: down when it drops, up after the reconnect.
  gateway.drop();
  EXPECT_TRUE(agent.readyIs(503)) << agent.process().output();
  ASSERT_TRUE(gateway.waitForConnections(2, 15s)) << agent.process().output();
  ASSERT_TRUE(agent.authenticate());
  EXPECT_TRUE(agent.readyIs(200));
  expectSeries("corvane_control_reconnects_total", 1);
  expectSeries(R"(corvane_sessions_open{kind="tcp"})", 0);
}

}  // namespace
}  // namespace corvane::testing
