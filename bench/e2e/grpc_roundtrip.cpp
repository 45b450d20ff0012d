// gRPC through the agent beside the same server called directly, in one run:
// unary calls with 32 streams in flight (fake gateway -> agent binary -> the
// Python gRPC test server, cleartext HTTP/2), the same calls from a grpcio
// client, and the throughput of one long bidirectional stream.
//
//   corvane_grpc_roundtrip_bench [unary calls, default 3000] [stream MiB, default 64]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fixtures/agent_harness.hpp"
#include "fixtures/external_server.hpp"
#include "fixtures/fake_gateway.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane;
using namespace std::chrono_literals;
// Up to this many unary calls are open at once. Each call that ends starts another until the
// requested total has been started.
constexpr int kStreamsInFlight = 32;
// Size of one framed bidi message including its 5-byte gRPC prefix, so each payload is kChunk - 5
// bytes.
constexpr size_t kChunk = 32 * 1024;
// With 32 KiB chunks, 64 chunks ahead allows at most 2 MiB sent but not yet echoed.
constexpr int kChunksAhead = 64;  // bytes the gateway sends ahead of the echoes it has seen

// Builds a gRPC length-prefixed message: a zero flag byte, the payload length as 4 big-endian
// bytes, then the payload. For example, the 20-byte "hello from the bench" gets the prefix 00 00
// 00 00 14.
std::string frame(std::string_view payload) {
  std::string out(5, '\0');
  auto n = static_cast<uint32_t>(payload.size());
  // Byte 1 takes the top 8 bits (shift 24) and byte 4 takes the lowest 8 bits (shift 0).
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out.append(payload);
}

// Opens /test.Echo/<method> as an HTTP/2 POST carrying the content-type and te headers that gRPC
// uses, with upstream_h2c set for the cleartext server.
protocol::GRPCStreamOpen openMessage(std::string id, const char* method) {
  protocol::GRPCStreamOpen o;
  o.request_id = std::move(id);
  o.method = "POST";
  o.path = std::string("/test.Echo/") + method;
  o.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  o.upstream_h2c = true;
  return o;
}

// Carries raw bytes as base64 in a stream-data record. The end flag marks the request's last data.
std::string dataMessage(const std::string& id, std::string_view bytes, bool end) {
  protocol::GRPCStreamData d;
  d.request_id = id;
  d.data_base64 = protocol::base64::encode(bytes);
  d.end_stream = end;
  return protocol::encode(d);
}

// Takes v by value so sorting leaves the caller's vector untouched. The index is floor(p*n)
// clamped to n-1; for example, 200 samples at p=0.99 read index 198.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One unary run: completed calls per wall-clock second, the latency of each call from open to
// close or error, and how many calls ended in error.
struct Unary {
  double perSecond = 0;
  std::vector<double> latenciesMs;
  size_t failed = 0;
};

// Keeps kStreamsInFlight calls open. Each close or error for a known id records a latency and
// starts the next call. firstId separates the ids of different runs, so leftovers from the warm-up
// (ids from 1,000,000) are not matched by the measured run.
Unary unaryThroughAgent(testing::FakeGateway& gateway, size_t calls, size_t firstId) {
  Unary u;
  std::map<std::string, Clock::time_point> open;
  size_t next = firstId, done = 0;
  const std::string payload = frame("hello from the bench");
  // Each call is an open followed by one data message that carries the whole request and ends the
  // stream. The start time is taken before either is sent.
  auto start = [&] {
    std::string id = "u" + std::to_string(next++);
    open[id] = Clock::now();
    gateway.sendText(protocol::encode(openMessage(id, "Unary")));
    gateway.sendText(dataMessage(id, payload, true));
  };
  auto begin = Clock::now();
  // Primes the window. If calls is below 32, only that many calls start.
  for (int i = 0; i < kStreamsInFlight && next - firstId < calls; ++i) start();
  while (done < calls) {
    auto msg = gateway.next(20s);
    // Twenty seconds of silence ends the run early. perSecond then reflects only the calls that
    // finished.
    if (!msg) break;
    // Any other message type is skipped. Only the end of a stream completes a call.
    if (msg->type != "grpc_stream_close" && msg->type != "grpc_stream_error") continue;
    auto env = protocol::decodeEnvelope(msg->payload);
    auto it = open.find(env->request_id);
    // Ids not opened by this run are ignored.
    if (it == open.end()) continue;
    u.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    open.erase(it);
    ++done;
    // Calls that end in error still count as done, and their latency is kept.
    if (msg->type == "grpc_stream_error") ++u.failed;
    if (next - firstId < calls) start();
  }
  u.perSecond = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - begin).count();
  return u;
}

// MB/s of payload echoed back on one bidirectional stream.
double streamThroughAgent(testing::FakeGateway& gateway, size_t mib) {
  const std::string id = "bidi";
  const std::string chunk = frame(std::string(kChunk - 5, 'b'));
  // The chunk count rounds down. For example, 64 MiB of 32 KiB frames is 2048 chunks.
  const size_t chunks = mib * (1 << 20) / chunk.size();
  gateway.sendText(protocol::encode(openMessage(id, "Bidi")));
  size_t sent = 0, echoed = 0;
  auto begin = Clock::now();
  // Sends up to kChunksAhead chunks before any echo has arrived.
  for (; sent < chunks && sent < kChunksAhead; ++sent) gateway.sendText(dataMessage(id, chunk, false));
  // Runs until all sent bytes, frame prefixes included, have come back. Echoes are counted in
  // decoded bytes, so the echoed data messages need not line up with the sent chunks.
  while (echoed < chunks * chunk.size()) {
    auto msg = gateway.next(20s);
    if (!msg) break;
    if (msg->type == "grpc_stream_error") break;
    if (msg->type != "grpc_stream_data") continue;
    auto d = protocol::decode<protocol::GRPCStreamData>(msg->payload);
    echoed += protocol::base64::decode(d->data_base64)->size();
    // Refills while sent bytes stay below echoed bytes plus 64 chunks. For example, after 32 KiB
    // has been echoed, sent may reach 65 chunks. The final chunk carries end_stream.
    while (sent < chunks && sent * chunk.size() < echoed + kChunksAhead * chunk.size()) {
      gateway.sendText(dataMessage(id, chunk, sent + 1 == chunks));
      ++sent;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // An incomplete echo (a timeout or a stream error) reports 0 rather than a partial rate.
  if (echoed < chunks * chunk.size()) return 0;
  // MB here means 10^6 bytes, not MiB.
  return static_cast<double>(echoed) / seconds / 1e6;
}

// Runs the Python grpcio client straight against the server and returns its stdout. main expects
// three numbers there: calls/s, p50 ms and p99 ms. If popen fails, the result is an empty string.
std::string runDirectClient(uint16_t port, size_t calls) {
  std::string cmd = fmt::format("/usr/bin/python3 {}/e2e/grpc_direct_client.py {} {} {}", CORVANE_BENCH_DIR, port,
                                calls, kStreamsInFlight);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // stoul throws on a non-numeric argument.
  size_t calls = argc > 1 ? std::stoul(argv[1]) : 3000;
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 64;
  // The server starts first so that its port can go into the agent's config as the target.
  testing::ExternalServer server(testing::pythonServer("grpc_test_server.py"));
  const uint16_t port = server.port();
  testing::FakeGateway gateway;
  testing::TempDir dir;
  auto config = dir.write("config.json", testing::configJSON(gateway.url(), fmt::format("http://127.0.0.1:{}", port)));
  testing::AgentProcess agent(CORVANE_BINARY, {"run", "-config", config.string()}, dir.path());
  // The agent's first message is auth. If it does not arrive within 10 s, the bench prints the
  // agent's output and exits with 1.
  if (!gateway.nextOfType("auth", 10s)) {
    fmt::print(stderr, "the agent did not connect\n{}\n", agent.output());
    return 1;
  }
  // Warm-up ids start at 1,000,000, away from the measured run's ids, which start at 0.
  unaryThroughAgent(gateway, 200, 1'000'000);  // warm-up
  Unary via = unaryThroughAgent(gateway, calls, 0);
  std::string direct = runDirectClient(port, calls);
  // The stream test runs after both unary runs, on the same gateway connection.
  double mbps = streamThroughAgent(gateway, mib);

  fmt::print("{} unary calls per run, {} streams in flight\n\n", calls, kStreamsInFlight);
  fmt::print("{:<22} {:>9} {:>9} {:>9}\n", "run", "calls/s", "p50 ms", "p99 ms");
  fmt::print("{:<22} {:>9.0f} {:>9.3f} {:>9.3f}   ({} failed)\n", "through agent", via.perSecond,
             percentile(via.latenciesMs, 0.5), percentile(via.latenciesMs, 0.99), via.failed);
  double directPerSecond = 0, p50 = 0, p99 = 0;
  // The direct row is printed only if all three numbers parse. Otherwise the raw client output is
  // shown.
  if (std::sscanf(direct.c_str(), "%lf %lf %lf", &directPerSecond, &p50, &p99) == 3) {
    fmt::print("{:<22} {:>9.0f} {:>9.3f} {:>9.3f}\n", "direct (grpcio client)", directPerSecond, p50, p99);
    // A ratio above 1 means the calls through the agent completed faster than the direct calls.
    fmt::print("\nthroughput ratio (agent / direct): {:.2f}\n", via.perSecond / directPerSecond);
  } else {
    fmt::print("direct client failed: {}\n", direct);
  }
  fmt::print("one bidirectional stream, {} MiB each way: {:.1f} MB/s echoed through the agent\n", mib, mbps);
  return 0;
}
