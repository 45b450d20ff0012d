/*
 * Turns the command line and an optional JSON configuration file into Options. parseOptions first
 * gathers every flag as text in a Settings map. If -config was given, it loads that file into a
 * second map and copies the flags over it, so a flag beats the file. Each field is then read from
 * the merged map: strings as they are, booleans and numbers checked, and numbers clamped. The
 * token comes last, from a token file or the config's inline token, and the parse fails without
 * one.
 */
#include "gateway/options.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "log/log.hpp"
#include "net/text.hpp"
#include "protocol/json_reader.hpp"

namespace corvane::gateway {
namespace {

// Reads the whole file in binary mode; the error names what the file was for and its path.
Result<std::string> readFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("cannot read {} {}", what, path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<std::string> readTokenFile(const std::string& path) {
  auto text = readFile(path, "token file");
  if (!text) return text.error();
  // Surrounding ASCII spaces and newlines are trimmed, so a file ending in a newline gives the
  // bare token, and a file of only whitespace counts as empty.
  std::string token(net::trimASCIISpace(text.value()));
  if (token.empty()) return Error(fmt::format("token file {} is empty", path));
  return token;
}

Result<int64_t> positiveNumber(std::string_view name, std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must parse: "10s" stops at the 's' and fails, a leading '+' or space fails, a
  // value past the int64_t range fails with result_out_of_range, and "0" or "-5" fails the
  // positivity test.
  if (ec != std::errc{} || end != text.data() + text.size() || v <= 0)
    return Error(fmt::format("invalid value {} for -{}: want a positive whole number", log::quote(text), name));
  return v;
}

Result<bool> boolean(std::string_view name, std::string_view text) {
  // Only these four spellings are accepted; "True" or "yes" is an error.
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return Error(fmt::format("invalid value {} for -{}: want true or false", log::quote(text), name));
}

// Settings as text, keyed by flag name, from the configuration file then the flags.
using Settings = std::map<std::string, std::string, std::less<>>;

Status loadConfigFile(const std::string& path, Settings& settings) {
  auto text = readFile(path, "config file");
  if (!text) return text.error();
  std::string agentAddr, httpAddr, tcpAddr, grpcAddr, tcpTarget, grpcTarget, tlsCert, tlsKey, token, tokenFile;
  int64_t timeout = 0, queue = 0, body = 0;
  bool h2c = true;
  using protocol::json::field;
  const std::array fields{
      field("agent_addr", agentAddr),   field("http_addr", httpAddr),     field("tcp_addr", tcpAddr),
      field("grpc_addr", grpcAddr),     field("tcp_target", tcpTarget),   field("grpc_target", grpcTarget),
      field("tls_cert", tlsCert),       field("tls_key", tlsKey),         field("tunnel_token", token),
      field("token_file", tokenFile),   field("request_timeout_seconds", timeout),
      field("session_queue_bytes", queue), field("max_request_body", body),
      field("grpc_upstream_h2c", h2c)};
  if (Status st = protocol::json::readObject(text.value(), fields); !st)
    return wrap(fmt::format("config file {}", path), st.error());
  // Absent keys leave the locals empty or zero, and only non-empty text and non-zero numbers are
  // recorded, so a zero in the file reads as unset and the default stands.
  auto put = [&](const char* name, const std::string& v) {
    if (!v.empty()) settings[name] = v;
  };
  put("agent-addr", agentAddr), put("http-addr", httpAddr), put("tcp-addr", tcpAddr), put("grpc-addr", grpcAddr);
  put("tcp-target", tcpTarget), put("grpc-target", grpcTarget), put("tls-cert", tlsCert), put("tls-key", tlsKey);
  put("token-file", tokenFile);
  // Kept under a name no flag can have, because knownFlag rejects it, so the inline token comes
  // only from the file.
  if (!token.empty()) settings["#token"] = token;
  if (timeout) settings["request-timeout"] = std::to_string(timeout);
  if (queue) settings["session-queue-bytes"] = std::to_string(queue);
  if (body) settings["max-request-body"] = std::to_string(body);
  // h2c starts true, so only an explicit false in the file is recorded.
  if (!h2c) settings["grpc-upstream-h2c"] = "false";
  return {};
}

// Every name parseOptions accepts; an argument whose name is not here is refused before its value
// is read.
const std::array<std::string_view, 14> kFlags = {
    "config",     "token-file",  "agent-addr",        "http-addr",        "tcp-addr",
    "grpc-addr",  "tcp-target",  "grpc-target",       "grpc-upstream-h2c", "tls-cert",
    "tls-key",    "request-timeout", "session-queue-bytes", "max-request-body"};

bool knownFlag(std::string_view name) {
  for (auto f : kFlags)
    if (f == name) return true;
  return false;
}

}  // namespace

std::string usage() {
  return "usage: corvane-gateway [flags]\n"
         "  -token-file FILE        file holding the tunnel token agents must present\n"
         "  -config FILE            JSON file with the same settings (tunnel_token, agent_addr, ...)\n"
         "  -agent-addr HOST:PORT   WebSocket endpoint for agents (default 127.0.0.1:9000)\n"
         "  -http-addr HOST:PORT    public HTTP/1.1 and WebSocket door (default 127.0.0.1:8080)\n"
         "  -tcp-addr HOST:PORT     public TCP door (off by default)\n"
         "  -grpc-addr HOST:PORT    public h2c door for gRPC clients (off by default)\n"
         "  -tcp-target URL         target_url sent with each TCP session\n"
         "  -grpc-target URL        target_url sent with each gRPC stream\n"
         "  -grpc-upstream-h2c BOOL the gRPC target speaks cleartext HTTP/2 (default true)\n"
         "  -tls-cert FILE -tls-key FILE   serve agents over wss://\n"
         "  -request-timeout SECONDS       longest wait for the agent's answer (default 60)\n"
         "  -session-queue-bytes N         bytes queued for one slow client before its session is closed\n"
         "  -max-request-body N            largest HTTP request body (default 64 MiB)\n";
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Settings flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // main recognizes this exact message and prints only the usage.
    if (arg == "-h" || arg == "-help" || arg == "--help") return Error("help requested");
    if (arg.size() < 2 || arg[0] != '-') return Error(fmt::format("unexpected argument {}", log::quote(args[i])));
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string name(arg.substr(0, arg.find('=')));
    if (!knownFlag(name)) return Error(fmt::format("unknown flag -{}", name));
    // With "=", the value follows it, as in "-http-addr=:8080"; otherwise the next argument is
    // taken whole, even if it starts with a dash. A repeated flag keeps its last value.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      flags[name] = std::string(arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      flags[name] = args[++i];
    } else {
      return Error(fmt::format("flag -{} needs a value", name));
    }
  }

  Settings settings;
  // The file is loaded before the flags are copied in, so the copy overwrites any setting both
  // give.
  if (auto it = flags.find("config"); it != flags.end())
    if (Status st = loadConfigFile(it->second, settings); !st) return st.error();
  for (auto& [k, v] : flags) settings[k] = v;

  Options o;
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto it = settings.find(name);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  };
  if (auto v = get("agent-addr")) o.agentAddr = *v;
  if (auto v = get("http-addr")) o.httpAddr = *v;
  if (auto v = get("tcp-addr")) o.tcpAddr = *v;
  if (auto v = get("grpc-addr")) o.grpcAddr = *v;
  if (auto v = get("tcp-target")) o.tcpTarget = *v;
  if (auto v = get("grpc-target")) o.grpcTarget = *v;
  if (auto v = get("tls-cert")) o.tlsCertFile = *v;
  if (auto v = get("tls-key")) o.tlsKeyFile = *v;
  if (auto v = get("grpc-upstream-h2c")) {
    auto b = boolean("grpc-upstream-h2c", *v);
    if (!b) return b.error();
    o.grpcUpstreamH2C = b.value();
  }
  struct NumberFlag {
    const char* name;
    int64_t* into;
  };
  // Seeded with the defaults, so a setting that is absent keeps them.
  int64_t timeout = o.requestTimeout.count(), queue = static_cast<int64_t>(o.sessionQueueBytes),
          body = static_cast<int64_t>(o.maxRequestBody);
  for (NumberFlag n : {NumberFlag{"request-timeout", &timeout}, NumberFlag{"session-queue-bytes", &queue},
                       NumberFlag{"max-request-body", &body}}) {
    if (auto v = get(n.name)) {
      auto parsed = positiveNumber(n.name, *v);
      if (!parsed) return parsed.error();
      *n.into = parsed.value();
    }
  }
  // Capped at one day: a -request-timeout of 100000 becomes 86400 seconds.
  o.requestTimeout = std::chrono::seconds(std::min<int64_t>(timeout, 86'400));
  o.sessionQueueBytes = static_cast<size_t>(queue);
  // 96 << 20 is 100663296 bytes (96 MiB), whose base64 is 134217728 bytes (128 MiB); a
  // -max-request-body of 200000000 is cut to 100663296.
  o.maxRequestBody = static_cast<size_t>(std::min<int64_t>(body, 96 << 20));  // base64 of it must fit an agent message

  // A token file, from -token-file or the config's token_file, wins over an inline tunnel_token.
  if (auto file = get("token-file")) {
    auto token = readTokenFile(*file);
    if (!token) return token.error();
    o.token = std::move(token).value();
  } else if (auto token = get("#token")) {
    o.token = *token;
  }
  if (o.token.empty()) return Error("no tunnel token: give -token-file FILE, or tunnel_token in the -config file");
  // One TLS file without the other is an error.
  if (o.tlsCertFile.empty() != o.tlsKeyFile.empty()) return Error("-tls-cert and -tls-key go together");
  return o;
}

}  // namespace corvane::gateway
