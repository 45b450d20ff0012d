#include "agent/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "agent/connection_end.hpp"
#include "agent/reconnect.hpp"
#include "common/serial_executor.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/metrics.hpp"
#include "net/connection_pool.hpp"
#include "net/url.hpp"
#include "net/ws_client.hpp"
#include "tunnel/control_channel.hpp"
#include "update/checks.hpp"

namespace corvane::agent {
namespace asio = boost::asio;

namespace {

constexpr auto kGatewayHandshakeLimit = std::chrono::seconds(45);
constexpr std::string_view kSessionsClosedReason = "gateway connection closed";
// A gateway that sends nothing at all (not even a pong) for this many heartbeat
// periods, or takes none of our bytes for as long, is taken for gone.
constexpr int kSilentPeriods = 3;

std::string utcTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// What runOnce shares with the tasks of one connection, and how it ends them; on
// the control strand, like the tasks.
struct Agent::ConnectionTasks {
  explicit ConnectionTasks(const asio::any_io_executor& executor) : heartbeat(executor), liveness(executor) {}
  void stop() {
    stopped = true;
    heartbeat.cancel();
    liveness.cancel();
  }
  asio::steady_timer heartbeat;
  asio::steady_timer liveness;
  bool stopped = false;
  // While the reader waits for sessions that are behind, the gateway's silence is ours.
  bool readerHeld = false;
  std::chrono::steady_clock::time_point readerResumed{};
};

Agent::Agent(config::Config cfg, bool debug, asio::any_io_executor executor, RouteTable routes)
    : AgentContext(std::move(cfg), debug, executor),
      controlStrand_(serialExecutor(executor)),
      routes_(routes),
      dispatcher_(std::make_unique<Dispatcher>(executor)) {}

Agent::~Agent() = default;

asio::awaitable<Error> Agent::Run() {
  auto self = shared_from_this();
  // The loop, its connection and its heartbeat all live on the control strand.
  // The lambda is named before co_await: see the co_await rule in README.
  auto loop = [self]() -> asio::awaitable<Error> {
        // The start-up update check runs to its end before the first dial; an
        // applied update ends the process here.
        metrics::startEndpoint(
            self->executor(), self->cfg().MetricsAddress,
            [weak = std::weak_ptr<Agent>(self)]() -> std::array<uint64_t, metrics::kSessionKinds> {
              auto agent = weak.lock();
              if (!agent) return {};
              return {agent->wsSessions().size(), agent->tcpSessions().size(), agent->grpcSessions().size()};
            });
        std::string startup(update::kStartupReason);
        co_await update::checkForUpdateOnce(*self, startup);
        if (self->stopped_) co_return Error("context canceled");
        self->periodicUpdateChecks_ = update::startPeriodicUpdateChecks(*self);

        ReconnectDelay delay;
        for (;;) {
          if (self->stopped_) co_return Error("context canceled");
          log::logf("connecting to gateway: {}", net::maskedURL(self->cfg().GatewayWSURL));
          self->debugf("run loop target={} heartbeat={}s timeout={}s", self->cfg().TargetURL,
                       self->cfg().HeartbeatSeconds, self->cfg().RequestTimeoutSeconds);
          Error ended = co_await self->runOnce();
          log::logf("connection ended: {}", ended.message);

          self->retryTimer_ = std::make_shared<asio::steady_timer>(self->controlStrand_, delay.current());
          if (self->stopped_) co_return Error("context canceled");
          boost::system::error_code ec;
          co_await self->retryTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (self->stopped_) co_return Error("context canceled");
          delay.grow();
        }
      };
  auto running = asio::co_spawn(controlStrand_, std::move(loop), asio::use_awaitable);
  co_return co_await std::move(running);
}

asio::awaitable<Error> Agent::runOnce() {
  metrics::controlConnectionAttempt();
  net::WSDialOptions options;
  options.url = cfg().GatewayWSURL;
  options.headers = {{"X-Tunnel-Token", cfg().TunnelToken}};
  options.handshakeTimeout = kGatewayHandshakeLimit;
  options.readLimit = gatewayWSReadLimit;
  options.useEnvironmentProxy = true;
  auto dialed = co_await net::dialWebSocket(controlStrand_, std::move(options));
  if (auto* failure = std::get_if<net::WSDialFailure>(&dialed)) co_return wrap("dial gateway failed", failure->error);
  auto conn = std::get<std::shared_ptr<net::WSConnection>>(std::move(dialed));
  metrics::controlConnected();
  auto channel = std::make_shared<ControlChannel>(conn);
  {
    std::lock_guard lock(connMu_);
    channel_ = channel;
  }
  if (stopped_) {
    cleanupConnection();
    co_return Error("context canceled");
  }

  if (Status auth = co_await sendAuth(); !auth) {
    cleanupConnection();
    co_return auth.error();
  }

  // The connection's own tasks; they end with it.
  auto tasks = std::make_shared<ConnectionTasks>(controlStrand_);
  asio::co_spawn(controlStrand_, heartbeatLoop(shared_from_this(), tasks), asio::detached);
  asio::co_spawn(controlStrand_, livenessLoop(shared_from_this(), channel, tasks), asio::detached);

  Error ended;
  asio::steady_timer backedUp(controlStrand_);
  for (;;) {
    // Several sessions behind at once hold the reader, so the gateway's data waits in
    // the network instead of in memory; one session alone is ended at its own bound.
    if (dispatcher_->backedUp()) {
      tasks->readerHeld = true;
      while (dispatcher_->backedUp() && !channel->closeReason() && !stopped_) {
        backedUp.expires_after(std::chrono::milliseconds(2));
        boost::system::error_code ec;
        co_await backedUp.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      tasks->readerHeld = false;
      tasks->readerResumed = std::chrono::steady_clock::now();
    }
    net::WSReadResult r = co_await conn->read();
    if (r.kind != net::WSReadResult::Kind::message) {
      ended = connectionEnd(r, channel->closeReason());
      break;
    }
    const Incoming message{r.payload, r.validUTF8};
    auto dispatch = [&](const Route& route, Decoded& decoded) {
      if (route.alsoAtOnce && route.kind != SessionKind::none) {
        if (Result<Decoded> now = route.decode(*this, channel, message))
          dispatcher_->dispatch(shared_from_this(), SessionKind::none, now->requestID, std::move(now->task), 0);
      }
      dispatcher_->dispatch(shared_from_this(), route.kind, decoded.requestID, std::move(decoded.task),
                            r.payload.size(), route.whenBehind);
    };
    // The usual message is decoded once, straight for its handler. One that does not
    // name its type first, or whose decode fails or names another type after all, goes
    // the long way, which says what is wrong with it.
    const std::string_view leading = protocol::leadingType(r.payload);
    if (const Route* route = routes_(leading)) {
      Result<Decoded> decoded = route->decode(*this, channel, message);
      if (decoded && decoded->type == leading) {
        metrics::controlMessageReceived(leading, r.payload.size());
        dispatch(*route, *decoded);
        continue;
      }
    }
    auto envelope = protocol::decodeEnvelope(r.payload);
    metrics::controlMessageReceived(envelope ? std::string_view(envelope->type) : "", r.payload.size());
    if (!envelope) {
      log::logf("invalid message: {}", envelope.error().message);
      continue;
    }
    const std::string& type = envelope->type;
    if (type == "pong" || type == "heartbeat_ack") continue;
    if (type == "auth_ok") {
      metrics::controlAuthenticated();
      log::line("auth success");
      continue;
    }
    if (type == "auth_err") {
      metrics::controlAuthFailed();
      ended = Error("auth rejected");
      break;
    }
    const Route* route = routes_(type);
    if (!route) {
      log::logf("unknown message type: {}", type);
      continue;
    }
    Result<Decoded> decoded = route->decode(*this, channel, message);
    if (!decoded) {
      log::logf("parse {} failed: {}", type, decoded.error().message);
      continue;
    }
    dispatch(*route, *decoded);
  }

  tasks->stop();
  cleanupConnection();
  co_return ended;
}

asio::awaitable<Status> Agent::sendAuth() {
  protocol::AuthMessage auth;
  auth.token = cfg().TunnelToken;
  auth.agent_version = runtimeVersion();
  auth.agent_label = cfg().AgentLabel;
  auth.meta = {{"os", "linux"}, {"arch", "amd64"}};
  co_return co_await writeJSON(auth);
}

asio::awaitable<void> Agent::heartbeatLoop(std::shared_ptr<Agent> self, std::shared_ptr<ConnectionTasks> tasks) {
  const auto period = std::chrono::seconds(self->cfg().HeartbeatSeconds);
  auto next = std::chrono::steady_clock::now() + period;
  while (!tasks->stopped) {
    tasks->heartbeat.expires_at(next);
    boost::system::error_code ec;
    co_await tasks->heartbeat.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (tasks->stopped) break;
    protocol::HeartbeatMessage hb;
    hb.ts = utcTimestamp(std::chrono::system_clock::now());
    (void)co_await self->writeJSON(hb);  // a failed heartbeat leaves the connection to the reader
    // Like a ticker: ticks missed while writing are dropped, the phase is kept.
    auto now = std::chrono::steady_clock::now();
    do next += period;
    while (next <= now);
  }
}

asio::awaitable<void> Agent::livenessLoop(std::shared_ptr<Agent> self, std::shared_ptr<ControlChannel> channel,
                                          std::shared_ptr<ConnectionTasks> tasks) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::seconds(self->cfg().HeartbeatSeconds);
  const auto limit = kSilentPeriods * period;
  const net::WSConnection& conn = channel->connection();
  auto pingedAt = Clock::time_point::min();
  // When the first ping since the last sign of life left. A ping waits behind what
  // was queued before it, maybe a large message going out over a slow link; the
  // gateway cannot answer before it has it, so that wait is not its silence.
  std::optional<Clock::time_point> pingOut;
  while (!tasks->stopped) {
    const auto now = Clock::now();
    // Silence counts only while the reader reads.
    const auto heard = tasks->readerHeld ? now : std::max(conn.lastReceived(), tasks->readerResumed);
    const auto stalled = conn.sendStalledSince();
    if (pingOut && *pingOut <= heard) pingOut.reset();
    if (const auto written = channel->lastPingWritten(); !pingOut && written > heard) pingOut = written;
    if (now - heard >= limit && pingOut && now - *pingOut >= limit - period) {
      channel->close(Error(fmt::format("gateway unresponsive: nothing received for {}s", limit.count())));
      co_return;
    }
    if (stalled && now - *stalled >= limit) {
      channel->close(Error(fmt::format("gateway unresponsive: a write made no progress for {}s", limit.count())));
      co_return;
    }
    // Quiet for a period: a ping asks for a sign of life (its pong), once a period.
    if (now - std::max(heard, pingedAt) >= period) {
      channel->ping();
      pingedAt = now;
    }
    auto wake = std::max(heard, pingedAt) + period;
    if (pingOut) wake = std::min(wake, std::max(heard + limit, *pingOut + limit - period));
    if (stalled) wake = std::min(wake, *stalled + limit);
    tasks->liveness.expires_at(wake);
    boost::system::error_code ec;
    co_await tasks->liveness.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Status> Agent::writeJSON(std::string encodedLine) {
  auto channel = currentChannel();
  if (!channel) co_return Error("connection is not available");
  co_return co_await channel->writeJSON(std::move(encodedLine));
}

std::shared_ptr<ControlChannel> Agent::currentChannel() {
  std::lock_guard lock(connMu_);
  return channel_;
}

void Agent::cleanupConnection() {
  metrics::controlDisconnected();
  std::shared_ptr<ControlChannel> channel;
  {
    std::lock_guard lock(connMu_);
    channel = std::move(channel_);
  }
  // From here on nothing more is queued for this connection, and no session opened
  // on it can be registered: every one registered before is closed below.
  if (channel) channel->end();
  tunnel::closeAllWSSessions(wsSessions(), std::string(kSessionsClosedReason));
  tunnel::closeAllTCPSessions(tcpSessions());
  // No close frame: the connection is dropped, with what was still queued for it.
  if (channel) channel->close();
  tunnel::closeAllGRPCSessions(grpcSessions());
}

void Agent::stop() {
  stopped_ = true;
  if (targetPool()) targetPool()->shutdown();
  asio::post(controlStrand_, [self = shared_from_this()] {
    if (self->retryTimer_) self->retryTimer_->cancel();
    // The periodic task holds the agent: letting go of it breaks the cycle.
    if (auto checks = std::move(self->periodicUpdateChecks_)) checks->stop();
    if (auto channel = self->currentChannel()) channel->close();
  });
}

}  // namespace corvane::agent
