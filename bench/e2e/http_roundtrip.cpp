// Small "http_request" round trips through the agent beside the same target hit
// directly, in one run. The agent is the built binary in a child process between
// an in-process gateway and an in-process HTTP/1.1 target on loopback; 64
// requests are in flight in both runs and every direct request opens a new
// connection, as the agent does for every forwarded request.
//
//   corvane_http_roundtrip_bench [requests per run, default 20000]
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/http1_test_server.hpp"
#include "net/http_client.hpp"
#include "protocol/codec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane;
using namespace std::chrono_literals;
// The number of requests outstanding at once, in both the agent run and the direct run.
constexpr int kInFlight = 64;

// Wall time, ok and failed counts, and one latency for every request that completed, whether ok or
// failed.
struct RunResult {
  double seconds = 0;
  size_t done = 0;
  size_t failed = 0;
  std::vector<double> latenciesMs;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Finds the line of /proc/<pid>/status that starts with field and parses the number after it. stol
// skips the leading spaces and stops at " kB". Returns -1 if the field is not found.
long rssKiB(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Keeps kInFlight requests outstanding and sends a new one for each response or error whose id it
// started. peakRss is in/out and only ever raised.
RunResult throughAgent(testing::FakeGateway& gateway, int agentPid, size_t total, long& peakRss) {
  RunResult r;
  std::map<std::string, Clock::time_point> started;
  size_t next = 0;
  auto send = [&] {
    protocol::HTTPRequest req;
    // Ids restart at 0 in every call of this function.
    req.request_id = std::to_string(next++);
    req.method = "GET";
    req.scheme = "http";
    req.host = "bench.example";
    req.path = "/small";
    started[req.request_id] = Clock::now();
    gateway.sendText(protocol::encode(req));
  };
  auto begin = Clock::now();
  for (int i = 0; i < kInFlight && next < total; ++i) send();
  // Ends once every request has a response or error, or after 10 s of silence.
  while (r.done + r.failed < total) {
    auto msg = gateway.next(10s);
    if (!msg) break;
    if (msg->type != "http_response" && msg->type != "http_error") continue;
    auto env = protocol::decodeEnvelope(msg->payload);
    auto it = started.find(env->request_id);
    if (it == started.end()) continue;
    r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    started.erase(it);
    (msg->type == "http_response" ? r.done : r.failed)++;
    // Samples agent RSS whenever done is a multiple of 1000, so a 20000-request run takes about 20
    // samples.
    if (r.done % 1000 == 0) peakRss = std::max(peakRss, rssKiB(agentPid, "VmRSS:"));
    if (next < total) send();
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return r;
}

// All kInFlight coroutines run on the one thread that calls io.run, so r is updated without
// locking. Each request number is claimed with fetch_add, so no more than total requests are made
// across the workers.
RunResult direct(const std::string& url, size_t total) {
  RunResult r;
  boost::asio::io_context io;
  std::atomic<size_t> next{0};
  auto parsed = net::parseURL(url);
  auto worker = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    while (next.fetch_add(1) < total) {
      auto start = Clock::now();
      // Every request gets its own client, matching how the agent forwards each request.
      auto client = net::makeHTTP1Client(ex, {});  // a new connection per request
      net::Request req;
      req.url = parsed.value();
      auto head = co_await client->send(req);
      // The request counts as ok only if the head succeeds and the whole body, up to 1 MiB, is
      // read.
      bool ok = head.ok() && (co_await client->readAll(1 << 20)).ok();
      r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      (ok ? r.done : r.failed)++;
    }
  };
  auto begin = Clock::now();
  // The completion handler discards any exception, so a worker that throws just stops.
  for (int i = 0; i < kInFlight; ++i) boost::asio::co_spawn(io, worker(), [](std::exception_ptr) {});
  io.run();
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return r;
}

void report(const char* name, const RunResult& r) {
  // Requests per second counts only ok requests. Failures appear in their own column.
  fmt::print("{:<14} {:>9.0f} {:>9.3f} {:>9.3f} {:>8} {:>7}\n", name, static_cast<double>(r.done) / r.seconds,
             percentile(r.latenciesMs, 0.50), percentile(r.latenciesMs, 0.99), r.done, r.failed);
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::stoul(argv[1]) : 20000;
  testing::HTTP1TestServer target([](const testing::ReceivedRequest&) {
    return testing::ScriptedReply{
        testing::rawResponse(200, {{"Content-Type", "text/plain"}}, "hello from the target")};
  });
  testing::FakeGateway gateway;
  testing::TempDir dir;
  auto config = dir.write("config.json", testing::configJSON(gateway.url(), target.url("")));
  testing::AgentProcess agent(CORVANE_BINARY, {"run", "-config", config.string()}, dir.path());
  if (!gateway.nextOfType("auth", 10s)) {
    fmt::print(stderr, "the agent did not connect\n{}\n", agent.output());
    return 1;
  }
  // Read before any traffic. It is passed as peakRss to the warm-up, which raises it to any higher
  // sample, so the "after connecting" figure includes warm-up growth.
  long idleRss = rssKiB(agent.pid(), "VmRSS:");

  RunResult warm = throughAgent(gateway, agent.pid(), 1000, idleRss);  // first connections, allocator growth
  (void)warm;
  // The starting point for the measured run's peak.
  long peakRss = rssKiB(agent.pid(), "VmRSS:");
  RunResult viaAgent = throughAgent(gateway, agent.pid(), total, peakRss);
  // The direct run comes after the agent run and hits the same target path.
  RunResult straight = direct(target.url("/small"), total);

  fmt::print("{} requests per run, {} in flight, a new target connection per request\n\n", total, kInFlight);
  fmt::print("{:<14} {:>9} {:>9} {:>9} {:>8} {:>7}\n", "run", "req/s", "p50 ms", "p99 ms", "ok", "failed");
  report("through agent", viaAgent);
  report("direct", straight);
  // The ratio of ok requests per second. A value below 1 means the agent path was slower.
  fmt::print("\nthroughput ratio (agent / direct): {:.2f}\n",
             (static_cast<double>(viaAgent.done) / viaAgent.seconds) /
                 (static_cast<double>(straight.done) / straight.seconds));
  // VmHWM is the kernel's RSS high-water mark for the whole process life, so it also catches peaks
  // between the 1000-request samples.
  fmt::print("agent RSS: {} KiB after connecting, {} KiB peak during the run (VmHWM {} KiB)\n", idleRss,
             peakRss, rssKiB(agent.pid(), "VmHWM:"));
  return 0;
}
