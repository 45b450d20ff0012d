// Peers for bench/run, fast enough not to be what a figure measures:
//   bench_peer target HTTP_PORT TCP_PORT   HTTP/1.1 keep-alive server (/small: 13 bytes,
//                                          /1mib: 1 MiB) that also echoes WebSocket
//                                          messages, and a TCP echo server; port 0 picks one.
//   bench_peer ws-echo URL CONNECTIONS SECONDS SIZE
//                                          WebSocket ping-pong: prints "messages_per_second N".
//   bench_peer tcp-many PORT SESSIONS MIB  SESSIONS connections at once to a TCP echo on
//                                          127.0.0.1:PORT, each sending MIB MiB and reading
//                                          them back: total Gbit/s and the spread of the
//                                          session times (slowest / fastest).
//   bench_peer delay LISTEN_PORT TARGET_PORT MS
//                                          A relay to 127.0.0.1:TARGET_PORT that hands on
//                                          every byte MS ms after it arrived, both ways, with
//                                          at most 32 MiB waiting per direction of a connection.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Hands back the error as a tuple element instead of throwing, so each await below checks it and
// ends its coroutine quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

const std::string kSmall = "hello, world\n";
const std::string kMebibyte(1 << 20, 'x');

// Accepts the upgrade with the request serveHTTP already read, then echoes one message per loop
// until any error, a peer's close included.
asio::awaitable<void> echoWebSocket(beast::tcp_stream stream, http::request<http::string_body> req) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec) co_return;
    // The echo keeps the received message's text or binary type.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec) co_return;
    // Emptied so the next message is not echoed together with this one.
    buffer.consume(buffer.size());
  }
}

// The buffer outlives each request because a read can take bytes past its end that belong to the
// next.
asio::awaitable<void> serveHTTP(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      // The connection stays with the echo until it ends; HTTP serving does not resume.
      co_await echoWebSocket(std::move(stream), std::move(req));
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    // Any other target, /small and unknown paths alike, gets the 13-byte body.
    res.body() = req.target() == "/1mib" ? kMebibyte : kSmall;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, m] = co_await http::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> serveEcho(tcp::socket socket) {
  // Each read is written back in full before the next read, so at most 16 KiB wait per connection.
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
    if (wec) co_return;
  }
}

// Never returns: a failed accept is skipped, and each accepted socket is served by its own
// detached coroutine on the acceptor's executor.
template <class Serve>
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

int runTarget(uint16_t httpPort, uint16_t tcpPort) {
  asio::io_context io;
  auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor web(io, {loopback, httpPort});
  tcp::acceptor echo(io, {loopback, tcpPort});
  web.listen(asio::socket_base::max_listen_connections);
  echo.listen(asio::socket_base::max_listen_connections);
  std::printf("bench target: http %u tcp %u\n", web.local_endpoint().port(), echo.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, acceptLoop(web, serveHTTP), asio::detached);
  asio::co_spawn(io, acceptLoop(echo, serveEcho), asio::detached);
  // Two threads run one io_context; the accept loops never finish, so run() does not return in
  // normal operation.
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return 0;
}

// Each loop sends size bytes as one binary message and counts a round trip when an echo of the
// same size returns; any failed step counts one failure and ends only this connection.
asio::awaitable<void> pingPong(std::string host, std::string port, std::string path, size_t size,
                               std::chrono::steady_clock::time_point end, std::atomic<uint64_t>& count,
                               std::atomic<int>& failures) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  websocket::stream<beast::tcp_stream> ws(ex);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
  if (rec || cec) {
    ++failures;
    co_return;
  }
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await ws.async_handshake(host + ":" + port, path, kTuple);
  if (hec) {
    ++failures;
    co_return;
  }
  ws.binary(true);
  std::string message(size, 'm');
  beast::flat_buffer buffer;
  // The deadline is checked between round trips only, so the last may finish after end.
  while (std::chrono::steady_clock::now() < end) {
    auto [wec, w] = co_await ws.async_write(asio::buffer(message), kTuple);
    auto [xec, r] = co_await ws.async_read(buffer, kTuple);
    if (wec || xec || buffer.size() != size) {
      ++failures;
      co_return;
    }
    buffer.consume(buffer.size());
    ++count;
  }
  auto [closeEc] = co_await ws.async_close(websocket::close_code::normal, kTuple);
}

int runWSEcho(const std::string& url, int connections, int seconds, size_t size) {
  // ws://host:port/path
  auto rest = url.substr(url.find("//") + 2);
  auto slash = rest.find('/');
  auto hostPort = rest.substr(0, slash);
  auto path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostPort.rfind(':');
  asio::io_context io;
  std::atomic<uint64_t> count{0};
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  for (int i = 0; i < connections; ++i)
    asio::co_spawn(io, pingPong(hostPort.substr(0, colon), hostPort.substr(colon + 1), path, size, end, count, failures),
                   asio::detached);
  io.run();
  // Elapsed includes connects and closes: 50,000 round trips over 10.2 s prints 4902.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("messages_per_second %.0f\nfailures %d\n", count / elapsed, failures.load());
  return failures ? 1 : 0;
}

// ---- many bulk sessions at once

struct SessionResult {
  double seconds = 0;
  // True only when exactly the bytes sent came back; a failed connect leaves it false.
  bool ok = false;
};

// block and result live in runTCPMany while io.run() runs; the socket is shared so the writer
// keeps it alive until it ends too.
asio::awaitable<void> bulkSession(tcp::endpoint target, size_t bytes, const std::string& block,
                                  SessionResult& result) {
  auto ex = co_await asio::this_coro::executor;
  auto start = std::chrono::steady_clock::now();
  auto socket = std::make_shared<tcp::socket>(ex);
  auto [cec] = co_await socket->async_connect(target, kTuple);
  if (cec) co_return;
  socket->set_option(tcp::no_delay(true));
  // The writer runs beside the reader: an echo that is not read back stops the writer.
  auto writing = [socket, bytes, &block]() -> asio::awaitable<void> {
    for (size_t sent = 0; sent < bytes;) {
      // With MiB units and a 64 KiB block every write is full: one MiB takes 16.
      size_t n = std::min(block.size(), bytes - sent);
      auto [ec, w] = co_await asio::async_write(*socket, asio::buffer(block.data(), n), kTuple);
      if (ec) co_return;
      sent += n;
    }
  };
  asio::co_spawn(ex, writing(), asio::detached);
  std::vector<char> buffer(64 * 1024);
  size_t received = 0;
  while (received < bytes) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    received += n;
  }
  // Measured from before the connect.
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.ok = received == bytes;
  boost::system::error_code ignored;
  // Makes any write still pending in the writer fail, so it ends too.
  socket->close(ignored);
}

int runTCPMany(uint16_t port, int sessions, size_t mebibytes) {
  asio::io_context io;
  const std::string block(64 * 1024, 'b');
  const size_t bytes = mebibytes << 20;
  std::vector<SessionResult> results(sessions);
  tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  auto start = std::chrono::steady_clock::now();
  for (auto& r : results) asio::co_spawn(io, bulkSession(target, bytes, block, r), asio::detached);
  io.run();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int failures = 0;
  // Any real time beats 1e300; if every session failed it stays, and the print shows 0 for fastest
  // and spread instead.
  double fastest = 1e300, slowest = 0;
  for (const auto& r : results) {
    if (!r.ok) {
      ++failures;
      continue;
    }
    fastest = std::min(fastest, r.seconds);
    slowest = std::max(slowest, r.seconds);
  }
  // Only successful sessions count: 8 sessions of 4 MiB move 67,108,864 bytes, 1.074 Gbit/s over
  // 0.5 s; a spread of 0.48 s / 0.40 s prints 1.200.
  double moved = 2.0 * double(bytes) * double(sessions - failures);  // both ways
  std::printf("total_Gbit_per_s %.3f\nfastest_s %.3f\nslowest_s %.3f\nspread %.3f\nfailures %d\n",
              moved * 8 / elapsed / 1e9, failures == sessions ? 0 : fastest, slowest,
              failures == sessions ? 0 : slowest / fastest, failures);
  return failures ? 1 : 0;
}

// ---- a link with a fixed delay each way (these kernels have no netem)

constexpr size_t kDelayReadSize = 256 * 1024;
// Checked before each read, so up to one 256 KiB read more can wait, e.g. 32 MiB less a byte plus
// a full read.
constexpr size_t kDelayBuffer = 32u << 20;

// One direction: chunks leave `delay` after they were read, in order. Reading
// pauses while kDelayBuffer bytes wait, so a slow receiver slows the sender.
struct DelayPipe {
  DelayPipe(tcp::socket& from, tcp::socket& to, asio::any_io_executor ex)
      : from(from), to(to), readerWake(ex), writerWake(ex) {}
  tcp::socket& from;
  tcp::socket& to;
  // Each chunk with the time it may leave; times never fall along the queue, since the delay is
  // fixed and the clock steady.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
  // Bytes read and not yet written; a chunk being written counts until its write completes.
  size_t waiting = 0;
  // Set when the reader's socket failed or hit end of stream; the writer then drains and
  // half-closes.
  bool ended = false;
  asio::steady_timer readerWake, writerWake;  // cancelled to wake the other side
};

struct DelayLink {
  // client and server are declared before up and down, so the sockets exist before the pipes take
  // references to them.
  DelayLink(tcp::socket a, tcp::socket b)
      : client(std::move(a)),
        server(std::move(b)),
        up(client, server, client.get_executor()),
        down(server, client, client.get_executor()) {}
  // Every socket read and write pending on the link then fails.
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
  tcp::socket client, server;
  DelayPipe up, down;
};

// The link is held so sockets and pipes live as long as any of the four coroutines; each chunk is
// stamped due at now plus delay.
asio::awaitable<void> delayReader(std::shared_ptr<DelayLink> link, DelayPipe& p,
                                  std::chrono::microseconds delay) {
  for (;;) {
    while (p.waiting >= kDelayBuffer) {
      // Only the writer's cancel ends a wait at the far future; the while re-checks for room.
      p.readerWake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await p.readerWake.async_wait(kTuple);
    }
    std::string chunk(kDelayReadSize, '\0');
    auto [ec, n] = co_await p.from.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) {
      p.ended = true;
      p.writerWake.cancel();
      co_return;
    }
    chunk.resize(n);
    p.waiting += n;
    p.chunks.emplace_back(std::chrono::steady_clock::now() + delay, std::move(chunk));
    // Wakes the writer from either wait to re-check; with one thread, a cancel with no wait
    // pending changes nothing, as the writer checks the queue before waiting.
    p.writerWake.cancel();
  }
}

asio::awaitable<void> delayWriter(std::shared_ptr<DelayLink> link, DelayPipe& p) {
  for (;;) {
    if (p.chunks.empty()) {
      if (p.ended) {
        boost::system::error_code ignored;
        // The far side sees end of stream in this direction while the other keeps flowing.
        p.to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      p.writerWake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await p.writerWake.async_wait(kTuple);
      continue;
    }
    // With a 50 ms delay, chunks read at 0 and 10 ms leave at 50 and 60 ms or later; an early wake
    // by a new chunk just sleeps again.
    if (std::chrono::steady_clock::now() < p.chunks.front().first) {
      p.writerWake.expires_at(p.chunks.front().first);
      co_await p.writerWake.async_wait(kTuple);
      continue;
    }
    std::string chunk = std::move(p.chunks.front().second);
    p.chunks.pop_front();
    auto [ec, n] = co_await asio::async_write(p.to, asio::buffer(chunk), kTuple);
    if (ec) {
      // A failed write ends both directions.
      link->close();
      co_return;
    }
    // Also wakes a reader paused on a full queue.
    p.waiting -= chunk.size();
    p.readerWake.cancel();
  }
}

asio::awaitable<void> delayConnection(tcp::socket client, tcp::endpoint target,
                                      std::chrono::microseconds delay) {
  tcp::socket server(client.get_executor());
  auto [ec] = co_await server.async_connect(target, kTuple);
  // If the target refuses, the client socket is closed as it is destroyed here.
  if (ec) co_return;
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  auto link = std::make_shared<DelayLink>(std::move(client), std::move(server));
  auto ex = link->client.get_executor();
  asio::co_spawn(ex, delayReader(link, link->up, delay), asio::detached);
  asio::co_spawn(ex, delayWriter(link, link->up), asio::detached);
  asio::co_spawn(ex, delayReader(link, link->down, delay), asio::detached);
  // Returns at once; the link lives on through the shared_ptr copies the four coroutines hold.
  asio::co_spawn(ex, delayWriter(link, link->down), asio::detached);
}

// One thread, so each pipe's reader and writer share its fields with no lock.
int runDelay(uint16_t listenPort, uint16_t targetPort, int milliseconds) {
  asio::io_context io;
  auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor acceptor(io, {loopback, listenPort});
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("bench delay: port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  tcp::endpoint target(loopback, targetPort);
  auto delay = std::chrono::microseconds(milliseconds * 1000);
  asio::co_spawn(
      io,
      acceptLoop(acceptor,
                 [target, delay](tcp::socket s) { return delayConnection(std::move(s), target, delay); }),
      asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Each mode needs its exact argument count; anything else prints the usage and exits 2.
  if (a.size() == 3 && a[0] == "target") return runTarget(std::stoi(a[1]), std::stoi(a[2]));
  if (a.size() == 5 && a[0] == "ws-echo")
    return runWSEcho(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoul(a[4]));
  if (a.size() == 4 && a[0] == "tcp-many")
    return runTCPMany(std::stoi(a[1]), std::stoi(a[2]), std::stoul(a[3]));
  if (a.size() == 4 && a[0] == "delay") return runDelay(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]));
  std::fprintf(stderr,
               "usage: bench_peer target HTTP_PORT TCP_PORT | ws-echo URL CONNECTIONS SECONDS SIZE |\n"
               "       tcp-many PORT SESSIONS MIB | delay LISTEN_PORT TARGET_PORT MS\n");
  return 2;
}
