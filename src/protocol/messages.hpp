// Control message records exchanged with the gateway. Member names are the JSON
// keys; fields whose key ends in _base64 hold base64 text (standard alphabet,
// padded). Each record begins with `type`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::protocol {

// Ordered by byte value, which is the order map keys are written in.
using StringMap = std::map<std::string, std::string>;
using ListMap = std::map<std::string, std::vector<std::string>>;

struct GenericIncoming {
  std::string type;
};

// Messages the gateway sends with no fields of interest ("auth_ok", "auth_err",
// "heartbeat_ack", "pong"); used by the gateway side to write them.
struct TypeOnly {
  std::string type;
};

struct AuthMessage {
  std::string type = "auth";
  std::string token;
  std::string agent_version;
  std::string agent_label;
  StringMap meta;  // omitted when empty
};

struct HeartbeatMessage {
  std::string type = "heartbeat";
  std::string ts;
};

struct HTTPRequest {
  std::string type = "http_request";
  std::string request_id;
  std::string method;
  std::string scheme;
  std::string host;
  std::string path;
  StringMap headers;
  ListMap headers_multi;  // omitted when empty
  std::string body_base64;
  std::string target_url;                        // omitted when empty
  bool target_tls_insecure_skip_verify = false;  // omitted when false
  bool upstream_http2 = false;                   // omitted when false
  bool upstream_h2c = false;                     // omitted when false
};

struct HTTPResponse {
  std::string type = "http_response";
  std::string request_id;
  int64_t status = 0;
  StringMap headers;      // always written
  ListMap headers_multi;  // omitted when empty
  ListMap trailers;       // omitted when empty
  std::string body_base64;
};

struct WSOpen {
  std::string type = "ws_open";
  std::string request_id;
  std::string scheme;
  std::string host;
  std::string path;
  StringMap headers;
  std::string target_url;                        // omitted when empty
  bool target_tls_insecure_skip_verify = false;  // omitted when false
};

struct WSOpenOK {
  std::string type = "ws_open_ok";
  std::string request_id;
};

struct WSData {
  std::string type = "ws_data";
  std::string request_id;
  std::string opcode;
  std::string data_base64;
};

struct WSClose {
  std::string type = "ws_close";
  std::string request_id;
  int64_t code = 0;     // omitted when 0
  std::string message;  // omitted when empty
};

struct TCPOpen {
  std::string type = "tcp_open";
  std::string request_id;
  std::string host;        // omitted when empty
  std::string path;        // omitted when empty
  std::string target_url;  // omitted when empty
};

struct TCPOpenOK {
  std::string type = "tcp_open_ok";
  std::string request_id;
};

struct TCPData {
  std::string type = "tcp_data";
  std::string request_id;
  std::string data_base64;
};

struct TCPClose {
  std::string type = "tcp_close";
  std::string request_id;
  int64_t code = 0;     // omitted when 0
  std::string message;  // omitted when empty
};

struct GRPCStreamOpen {
  std::string type = "grpc_stream_open";
  std::string request_id;
  std::string method;
  std::string scheme;
  std::string host;
  std::string path;
  StringMap headers;
  ListMap headers_multi;                         // omitted when empty
  std::string target_url;                        // omitted when empty
  bool target_tls_insecure_skip_verify = false;  // omitted when false
  bool upstream_h2c = false;                     // omitted when false
};

struct GRPCStreamOpenOK {
  std::string type = "grpc_stream_open_ok";
  std::string request_id;
  StringMap headers;  // omitted when empty
};

struct GRPCStreamData {
  std::string type = "grpc_stream_data";
  std::string request_id;
  std::string data_base64;
  bool end_stream = false;  // omitted when false
};

struct GRPCStreamTrailers {
  std::string type = "grpc_stream_trailers";
  std::string request_id;
  ListMap trailers;  // omitted when empty
};

struct GRPCStreamClose {
  std::string type = "grpc_stream_close";
  std::string request_id;
};

// The four error records share one shape; only `type` differs.
struct ErrorMessage {
  std::string type;  // "http_error", "ws_error", "tcp_error" or "grpc_stream_error"
  std::string request_id;
  std::string error_code;
  std::string message;
};

}  // namespace corvane::protocol
