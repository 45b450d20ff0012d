// Peers for bench/run, fast enough not to be what a figure measures:
//   bench_peer target HTTP_PORT TCP_PORT   HTTP/1.1 keep-alive server (/small: 13 bytes,
//                                          /1mib: 1 MiB) that also echoes WebSocket
//                                          messages, and a TCP echo server; port 0 picks one.
//   bench_peer ws-echo URL CONNECTIONS SECONDS SIZE
//                                          WebSocket ping-pong: prints "messages_per_second N".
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

const std::string kSmall = "hello, world\n";
const std::string kMebibyte(1 << 20, 'x');

asio::awaitable<void> echoWebSocket(beast::tcp_stream stream, http::request<http::string_body> req) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> serveHTTP(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      co_await echoWebSocket(std::move(stream), std::move(req));
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = req.target() == "/1mib" ? kMebibyte : kSmall;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, m] = co_await http::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> serveEcho(tcp::socket socket) {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
    if (wec) co_return;
  }
}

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
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return 0;
}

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
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("messages_per_second %.0f\nfailures %d\n", count / elapsed, failures.load());
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "target") return runTarget(std::stoi(a[1]), std::stoi(a[2]));
  if (a.size() == 5 && a[0] == "ws-echo") return runWSEcho(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoul(a[4]));
  std::fprintf(stderr, "usage: bench_peer target HTTP_PORT TCP_PORT | ws-echo URL CONNECTIONS SECONDS SIZE\n");
  return 2;
}
