// End-to-end relay benchmarks against the built corvane binary, each beside a
// direct loopback run of the same work in the same process run:
//   idle   10,000 idle TCP sessions: agent RSS per session
//   ws     WebSocket echo messages per second through the agent vs direct
//   up     bulk TCP gateway -> agent -> sink vs a direct copy, agent CPU s/GiB
//   down   bulk TCP source -> agent -> gateway vs a direct copy, agent CPU s/GiB
// The bench plays the gateway itself (a Beast WebSocket server) and runs its targets
// on a second thread. Usage: corvane_stream_relays_bench [MiB for up/down] [idle sessions]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/codec.hpp"

// Passed to posix_spawn so that the agent inherits the bench's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// 32 KiB, the size of each bulk-up message payload and of each direct read in the down test.
constexpr size_t kChunk = 32'768;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the agent as a child process -------------------------------------------------

double cpuSeconds(pid_t pid) {
  // The command name in /proc/<pid>/stat is in parentheses and may contain spaces, so parsing
  // starts after the last ')', with +2 skipping ") ". After 11 skipped fields, utime and stime
  // (fields 14 and 15) are read in clock ticks. For example, 250 ticks at 100 per second is 2.5 s.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Same lookup as in the HTTP bench: the number after key on its status line, or -1 if the key is
// absent.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Runs the agent binary as "run -config <path>" with stderr sent to /dev/null and stdout
// inherited. The destructor kills and reaps the child.
class AgentProcess {
 public:
  AgentProcess(const std::string& configPath) {
    std::string binary = CORVANE_BINARY;
    // The strings behind argv stay alive for the posix_spawn call, which is all it needs.
    char* argv[] = {binary.data(), const_cast<char*>("run"), const_cast<char*>("-config"),
                    const_cast<char*>(configPath.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number. Any failure leaves pid_ at -1, which main checks before
    // running anything.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AgentProcess() {
    // With no child there is nothing to kill or wait for.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// ---- targets, on their own thread -------------------------------------------------

class Targets {
 public:
  // Binds four listeners to ephemeral loopback ports and spawns their accept loops before starting
  // the thread, so io_.run has work from the start. From then on, all target socket work happens
  // on thread_.
  Targets() {
    for (auto* a : {&sink_, &source_, &holder_, &echo_}) {
      a->open(tcp::v4());
      a->bind({asio::ip::make_address("127.0.0.1"), 0});
      // A backlog of 4096 leaves room for the idle test's batches of 500 connections at once.
      a->listen(4096);
    }
    asio::co_spawn(io_, sinkLoop(), asio::detached);
    asio::co_spawn(io_, sourceLoop(), asio::detached);
    asio::co_spawn(io_, holderLoop(), asio::detached);
    asio::co_spawn(io_, echoLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Targets() {
    // Stopping makes io_.run return so the join can finish. Pending target coroutines are
    // abandoned.
    io_.stop();
    thread_.join();
  }

  uint16_t port(const tcp::acceptor& a) const { return a.local_endpoint().port(); }
  std::string sinkURL() const { return "tcp://127.0.0.1:" + std::to_string(port(sink_)); }
  std::string sourceURL() const { return "tcp://127.0.0.1:" + std::to_string(port(source_)); }
  std::string holderURL() const { return "tcp://127.0.0.1:" + std::to_string(port(holder_)); }
  // The echo target speaks WebSocket and is given to ws_open as an http URL. The others are raw
  // TCP targets.
  std::string echoURL() const { return "http://127.0.0.1:" + std::to_string(port(echo_)); }
  tcp::endpoint sinkEndpoint() const { return sink_.local_endpoint(); }
  tcp::endpoint sourceEndpoint() const { return source_.local_endpoint(); }
  tcp::endpoint echoEndpoint() const { return echo_.local_endpoint(); }

  // The sum of bytes read by every sink connection. The up test resets it to 0 before each timed
  // copy.
  std::atomic<uint64_t> sunk{0};
  // Read when each source connection is accepted, and it fixes how many bytes that connection
  // sends. It must be set before the connection is opened.
  std::atomic<uint64_t> sourceBytes{0};
  // Holder connections accepted since the last dropHeld.
  std::atomic<size_t> held{0};

  // heldSockets_ belongs to the targets' thread, so the clear is posted there. The caller then
  // blocks until it has run. Destroying the sockets closes them.
  void dropHeld() {
    std::promise<void> done;
    asio::post(io_, [&] {
      heldSockets_.clear();
      held = 0;
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::awaitable<void> sinkLoop() {
    for (;;) {
      auto s = co_await sink_.async_accept(asio::use_awaitable);
      // Each connection drains in its own coroutine, so a slow reader never stalls accepting.
      asio::co_spawn(io_, drain(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> drain(tcp::socket s) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      error_code ec;
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // n is added before ec is checked, so the bytes of a read that also reported an error still
      // count.
      sunk += n;
      if (ec) co_return;
    }
  }
  asio::awaitable<void> sourceLoop() {
    for (;;) {
      auto s = co_await source_.async_accept(asio::use_awaitable);
      // The byte count is taken once, at accept time.
      asio::co_spawn(io_, pour(std::move(s), sourceBytes.load()), asio::detached);
    }
  }
  asio::awaitable<void> pour(tcp::socket s, uint64_t total) {
    std::vector<char> buf(256 * 1024, 'd');
    error_code ec;
    // Writes in 256 KiB pieces, with a shorter last piece, and stops early on an error. For
    // example, 512 MiB takes 2048 writes.
    for (uint64_t sent = 0; sent < total && !ec;) {
      size_t n = std::min<uint64_t>(buf.size(), total - sent);
      sent += co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    }
    // Half-closes so the reader sees end of stream, then waits for a byte or a close from the peer
    // before the socket is destroyed at return.
    s.shutdown(tcp::socket::shutdown_send, ec);
    char byte;
    co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> holderLoop() {
    for (;;) {
      auto s = co_await holder_.async_accept(asio::use_awaitable);
      // Held sockets are never read. They exist only to keep sessions open.
      heldSockets_.push_back(std::move(s));
      ++held;
    }
  }
  asio::awaitable<void> echoLoop() {
    for (;;) {
      auto s = co_await echo_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, echo(std::move(s)), asio::detached);
    }
  }
  // Echoes every WebSocket message back until an error or a close occurs.
  asio::awaitable<void> echo(tcp::socket s) {
    websocket::stream<tcp::socket> ws(std::move(s));
    error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buf;
    while (!ec) {
      co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // The reply uses the same frame kind, text or binary, as the message received.
      ws.text(ws.got_text());
      co_await ws.async_write(buf.data(), asio::redirect_error(asio::use_awaitable, ec));
      // Empties the buffer so the next read does not append to this message.
      buf.consume(buf.size());
    }
  }

  asio::io_context io_;
  // io_ is declared before the acceptors and sockets, so it is constructed first and destroyed
  // last.
  tcp::acceptor sink_{io_}, source_{io_}, holder_{io_}, echo_{io_};
  std::vector<tcp::socket> heldSockets_;
  std::thread thread_;
};

// ---- the gateway side ---------------------------------------------------------------

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Decoded size of the data_base64 field, without decoding it.
size_t payloadBytes(std::string_view json) {
  // Matches only compact JSON, with no space after the colon, and returns 0 when the key is
  // missing. The size is n/4*3 minus the padding; for example, 44 characters ending in one '='
  // give 33 - 1 = 32 bytes.
  constexpr std::string_view key = "\"data_base64\":\"";
  size_t b = json.find(key);
  if (b == std::string_view::npos) return 0;
  b += key.size();
  size_t e = json.find('"', b);
  size_t n = e - b;
  size_t pad = n >= 1 && json[e - 1] == '=' ? (n >= 2 && json[e - 2] == '=' ? 2 : 1) : 0;
  return n / 4 * 3 - pad;
}

// A WebSocket server for a single agent connection. Every test shares its one stream and buffer,
// so each test awaits one read or write at a time.
class Gateway {
 public:
  // Binding happens at construction, so url() is valid before the agent's config is written.
  explicit Gateway(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  asio::awaitable<void> accept() {
    auto s = co_await acceptor_.async_accept(asio::use_awaitable);
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(s));
    // Allows incoming messages of up to 512 MiB. Turning auto-fragmentation off sends each message
    // as a single frame.
    ws_->read_message_max(512u << 20);
    ws_->auto_fragment(false);
    co_await ws_->async_accept(asio::use_awaitable);
    // The first message from the agent is read and discarded.
    co_await read();  // auth
  }
  asio::awaitable<void> send(std::string_view json) {
    ws_->text(true);
    co_await ws_->async_write(asio::buffer(json.data(), json.size()), asio::use_awaitable);
  }
  asio::awaitable<std::string> read() {
    // Clearing the buffer makes each read return exactly one message.
    buffer_.clear();
    co_await ws_->async_read(buffer_, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer_.data());
  }
  // Reads until a message that starts with `prefix`.
  asio::awaitable<std::string> readUntil(const std::string& prefix) {
    // Messages that do not match are dropped.
    for (;;) {
      std::string m = co_await read();
      if (startsWith(m, prefix)) co_return m;
    }
  }

 private:
  tcp::acceptor acceptor_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
};

std::string tcpOpen(const std::string& id, const std::string& target) {
  corvane::protocol::TCPOpen m;
  m.request_id = id;
  m.target_url = target;
  return corvane::protocol::encode(m);
}
std::string tcpClose(const std::string& id) {
  corvane::protocol::TCPClose m;
  m.request_id = id;
  return corvane::protocol::encode(m);
}
// A prefix with no closing brace, so the fields that follow in the message do not matter. Used
// with readUntil.
std::string openOK(const std::string& kind, const std::string& id) {
  return "{\"type\":\"" + kind + "_open_ok\",\"request_id\":\"" + id + "\"";
}

// Polls done every 200 us on the caller's executor. It has no timeout.
asio::awaitable<void> waitUntil(const std::function<bool()>& done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!done()) {
    t.expires_after(std::chrono::microseconds(200));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Measures the agent's RSS growth while count TCP sessions to the holder stay open. The sessions
// are closed and their close reports consumed afterwards.
asio::awaitable<void> idleSessions(Gateway& gw, Targets& targets, pid_t agent, int count) {
  // Warm up the paths once so that the baseline includes code pages and pools.
  for (int i = 0; i < 50; ++i) co_await gw.send(tcpOpen("warm" + std::to_string(i), targets.holderURL()));
  // Waits for 50 open_ok replies, skipping anything else.
  for (int i = 0; i < 50; ++i) co_await gw.readUntil("{\"type\":\"tcp_open_ok\"");
  // Closes from the gateway side and drops the target side, then consumes one tcp_ report per
  // warm-up session.
  for (int i = 0; i < 50; ++i) co_await gw.send(tcpClose("warm" + std::to_string(i)));
  targets.dropHeld();
  for (int i = 0; i < 50; ++i) co_await gw.readUntil("{\"type\":\"tcp_");  // the readers' reports
  // The baseline is taken after the warm-up sessions have been opened and closed.
  long before = statusKiB(agent, "VmRSS:");

  // Sends a batch of 500 opens, then reads 500 replies, so at most 500 opens are pending at a
  // time. Any reply other than open_ok ends the test. For example, 10000 sessions take 20 batches.
  constexpr int kBatch = 500;
  for (int start = 0; start < count; start += kBatch) {
    int end = std::min(count, start + kBatch);
    for (int i = start; i < end; ++i) co_await gw.send(tcpOpen("idle" + std::to_string(i), targets.holderURL()));
    for (int i = start; i < end; ++i) {
      std::string m = co_await gw.read();
      if (!startsWith(m, "{\"type\":\"tcp_open_ok\"")) {
        std::printf("idle: unexpected %s\n", m.substr(0, 200).c_str());
        co_return;
      }
    }
  }
  // RSS is read only after the holder has accepted every connection.
  co_await waitUntil([&] { return targets.held.load() >= size_t(count); });
  long after = statusKiB(agent, "VmRSS:");
  // Bytes per session is (after - before) KiB * 1024 / count. For example, 40000 KiB of growth
  // over 10000 sessions is 4096 bytes.
  std::printf("idle   %d idle TCP sessions: agent RSS %ld KiB -> %ld KiB, %.0f bytes per session\n", count, before,
              after, double(after - before) * 1024.0 / count);
  for (int i = 0; i < count; ++i) co_await gw.send(tcpClose("idle" + std::to_string(i)));
  targets.dropHeld();
  // Consumes one tcp_ report per session so that they do not reach the next test's reads.
  for (int i = 0; i < count; ++i) co_await gw.readUntil("{\"type\":\"tcp_");
}

// Keeps window 64-byte messages outstanding through the agent and sends one more for each echoed
// ws_data, until messages have been sent. It then repeats the same pattern straight to the echo
// target.
asio::awaitable<void> wsEcho(Gateway& gw, Targets& targets, pid_t agent, int messages, int window) {
  corvane::protocol::WSOpen open;
  open.request_id = "echo";
  open.target_url = targets.echoURL();
  open.path = "/";
  co_await gw.send(corvane::protocol::encode(open));
  co_await gw.readUntil(openOK("ws", "echo"));
  const std::string payload(64, 'w');
  // Encoded once and resent unchanged.
  const std::string message = corvane::protocol::encodeWSData("echo", "text", payload);

  double cpu0 = cpuSeconds(agent);
  auto t0 = Clock::now();
  int sent = 0, received = 0;
  for (; sent < window; ++sent) co_await gw.send(message);
  while (received < messages) {
    std::string m = co_await gw.read();
    // Other message types do not count as echoes.
    if (!startsWith(m, "{\"type\":\"ws_data\"")) continue;
    ++received;
    if (sent < messages) {
      co_await gw.send(message);
      ++sent;
    }
  }
  double tunnel = seconds(Clock::now() - t0);
  // Agent CPU time is taken over the tunnel run only.
  double cpu = cpuSeconds(agent) - cpu0;

  // The same window straight to the echo target.
  websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
  co_await ws.next_layer().async_connect(targets.echoEndpoint(), asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  ws.text(true);
  beast::flat_buffer buf;
  auto d0 = Clock::now();
  sent = received = 0;
  for (; sent < window; ++sent) co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
  while (received < messages) {
    co_await ws.async_read(buf, asio::use_awaitable);
    buf.consume(buf.size());
    ++received;
    if (sent < messages) {
      co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
      ++sent;
    }
  }
  double direct = seconds(Clock::now() - d0);
  std::printf(
      "ws     %d echoes of 64 B, window %d: agent %.0f msg/s, direct %.0f msg/s (%.2fx); agent CPU %.1f us/msg\n",
      messages, window, messages / tunnel, messages / direct, direct / tunnel, cpu * 1e6 / messages);
  error_code ec;
  // Closes the TCP socket without a WebSocket close handshake.
  ws.next_layer().close(ec);
}

asio::awaitable<void> bulkUp(Gateway& gw, Targets& targets, pid_t agent, uint64_t total) {
  co_await gw.send(tcpOpen("up", targets.sinkURL()));
  co_await gw.readUntil(openOK("tcp", "up"));
  const std::string chunk(kChunk, 'u');
  const std::string message = corvane::protocol::encodeTCPData("up", chunk);
  // Reset so that the wait below counts only this run's bytes.
  targets.sunk = 0;
  double cpu0 = cpuSeconds(agent);
  auto t0 = Clock::now();
  // Sends whole chunks, so the bytes sent round up to a multiple of kChunk. For example, 512 MiB
  // is 16384 messages.
  for (uint64_t sent = 0; sent < total; sent += kChunk) co_await gw.send(message);
  // Timing ends when the sink has read total bytes, not when the last send completes.
  co_await waitUntil([&] { return targets.sunk.load() >= total; });
  double tunnel = seconds(Clock::now() - t0);
  double cpu = cpuSeconds(agent) - cpu0;
  // No reply to the close is awaited here.
  co_await gw.send(tcpClose("up"));

  // A direct copy over one socket to the same sink.
  tcp::socket direct(co_await asio::this_coro::executor);
  co_await direct.async_connect(targets.sinkEndpoint(), asio::use_awaitable);
  targets.sunk = 0;
  auto d0 = Clock::now();
  for (uint64_t sent = 0; sent < total; sent += kChunk)
    co_await asio::async_write(direct, asio::buffer(chunk), asio::use_awaitable);
  co_await waitUntil([&] { return targets.sunk.load() >= total; });
  double directSeconds = seconds(Clock::now() - d0);
  double mib = double(total) / (1 << 20);
  // s/GiB is cpu / (MiB / 1024). For example, 2 s of CPU over 512 MiB is 4 s/GiB.
  std::printf("up     %.0f MiB gateway->agent->sink: agent %.0f MiB/s, direct %.0f MiB/s (%.3fx); agent CPU %.2f s/GiB\n",
              mib, mib / tunnel, mib / directSeconds, directSeconds / tunnel, cpu / (mib / 1024));
}

asio::awaitable<void> bulkDown(Gateway& gw, Targets& targets, pid_t agent, uint64_t total) {
  // Set before the open so that the source's connection for this test sends exactly total bytes.
  targets.sourceBytes = total;
  double cpu0 = cpuSeconds(agent);
  // The timer and the CPU reading start before the open, so connection setup is included.
  auto t0 = Clock::now();
  co_await gw.send(tcpOpen("down", targets.sourceURL()));
  uint64_t got = 0;
  size_t largest = 0;
  while (got < total) {
    std::string m = co_await gw.read();
    // Only data messages for "down" count. Their sizes come from the base64 length without
    // decoding.
    if (!startsWith(m, "{\"type\":\"tcp_data\",\"request_id\":\"down\"")) continue;
    size_t n = payloadBytes(m);
    largest = std::max(largest, n);
    got += n;
  }
  double tunnel = seconds(Clock::now() - t0);
  double cpu = cpuSeconds(agent) - cpu0;
  co_await gw.send(tcpClose("down"));

  tcp::socket direct(co_await asio::this_coro::executor);
  std::vector<char> buf(kChunk);
  auto d0 = Clock::now();
  // The connect is inside the timing, as the open is in the tunnel run.
  co_await direct.async_connect(targets.sourceEndpoint(), asio::use_awaitable);
  uint64_t read = 0;
  while (read < total) read += co_await direct.async_read_some(asio::buffer(buf), asio::use_awaitable);
  double directSeconds = seconds(Clock::now() - d0);
  double mib = double(total) / (1 << 20);
  std::printf(
      "down   %.0f MiB source->agent->gateway: agent %.0f MiB/s, direct %.0f MiB/s (%.3fx); agent CPU %.2f s/GiB; "
      "largest chunk %zu B\n",
      mib, mib / tunnel, mib / directSeconds, directSeconds / tunnel, cpu / (mib / 1024), largest);
}

}  // namespace

int main(int argc, char** argv) {
  // The size for up and down is given in MiB and becomes mib << 20 bytes for the tests.
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  int idle = argc > 2 ? std::stoi(argv[2]) : 10'000;

  // Both ends of every idle session are open at once: raise the descriptor limit
  // (the agent inherits it).
  rlimit limit{};
  // Raises the soft limit to the hard limit.
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Keeps 1000 descriptors spare. For example, a hard limit of 4096 lowers idle to 3096.
  if (limit.rlim_cur < rlim_t(idle) + 1000) {
    std::printf("idle sessions lowered to %lu by RLIMIT_NOFILE\n", (unsigned long)limit.rlim_cur - 1000);
    idle = int(limit.rlim_cur) - 1000;
  }

  // The targets run on their own thread and must exist before the config names the sink's port.
  Targets targets;
  asio::io_context io;
  Gateway gateway(io);

  // The temp directory name includes the pid, so concurrent runs do not share a config.
  auto dir = std::filesystem::temp_directory_path() / ("corvane-relay-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto configPath = (dir / "config.json").string();
  // The temporary ofstream is flushed and closed at the end of this statement, before the agent is
  // spawned.
  std::ofstream(configPath) << "{\"gateway_ws_url\":\"" << gateway.url()
                            << "\",\"tunnel_token\":\"bench\",\"target_url\":\"" << targets.sinkURL()
                            << "\",\"heartbeat_seconds\":3600}";
  AgentProcess agent(configPath);
  if (agent.pid() <= 0) {
    std::puts("could not start " CORVANE_BINARY);
    return 1;
  }

  std::printf("corvane relay bench: agent pid %d, %u cores\n", agent.pid(), std::thread::hardware_concurrency());
  // The tests run in order on one coroutine because they share the gateway's single stream.
  auto run = [&]() -> asio::awaitable<void> {
    co_await gateway.accept();
    co_await idleSessions(gateway, targets, agent.pid(), idle);
    co_await wsEcho(gateway, targets, agent.pid(), 100'000, 64);
    co_await bulkUp(gateway, targets, agent.pid(), mib << 20);
    co_await bulkDown(gateway, targets, agent.pid(), mib << 20);
    std::printf("agent peak RSS %ld KiB\n", statusKiB(agent.pid(), "VmHWM:"));
  };
  int status = 0;
  // A std::exception from any test is printed and makes the exit status 1.
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::printf("bench failed: %s\n", ex.what());
      status = 1;
    }
  });
  // Returns once run and the operations it awaited have finished.
  io.run();
  // The config directory is removed before the agent is killed by its destructor at return.
  std::filesystem::remove_all(dir);
  return status;
}
