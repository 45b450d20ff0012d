// corvane-gateway: a development gateway for corvane agents. It accepts one
// agent's control connection and opens public doors (HTTP/1.1 with WebSocket,
// raw TCP, h2c for gRPC) whose traffic it relays through that agent.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "common/allocator_tuning.hpp"
#include "common/open_file_limit.hpp"
#include "gateway/gateway.hpp"
#include "log/log.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = gateway::parseOptions(args);
  if (!options) {
    if (options.error().message != "help requested") std::fprintf(stderr, "corvane-gateway: %s\n", options.error().message.c_str());
    std::fputs(gateway::usage().c_str(), stderr);
    return 2;
  }
  tuneAllocator();
  ::signal(SIGPIPE, SIG_IGN);
  // Every session holds a client socket: allow as many as the hard limit does.
  (void)raiseOpenFileLimit();

  boost::asio::io_context ioc(1);
  auto started = gateway::Gateway::start(ioc.get_executor(), options.value());
  if (!started) log::fatal(started.error().message);
  auto gw = started.value();
  log::logf("agent endpoint: {}", gw->agentURL());
  if (gw->httpPort()) log::logf("http door: http://{}", options->httpAddr.substr(0, options->httpAddr.rfind(':') + 1) + std::to_string(gw->httpPort()));
  if (gw->tcpPort()) log::logf("tcp door: {}", options->tcpAddr.substr(0, options->tcpAddr.rfind(':') + 1) + std::to_string(gw->tcpPort()));
  if (gw->grpcPort()) log::logf("grpc door (h2c): {}", options->grpcAddr.substr(0, options->grpcAddr.rfind(':') + 1) + std::to_string(gw->grpcPort()));

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::logf("stopping on signal {}", sig);
    gw->stop();
    ioc.stop();
  });
  ioc.run();
  return 0;
}
