/*
 * Turns each protocol record into one JSON line and back, using one field list per record type for
 * both directions. Each fieldsOf overload binds a record's members to their JSON keys in write
 * order; encodeRecord hands that list to json::encodeLine, and decode hands it to
 * json::readObject, which fills the bound members in place. leadingType and decodeEnvelope read
 * just enough of a message to choose its record type before the full decode. Data messages and
 * HTTP responses are written through json::writeExact straight from the raw payload, which
 * ObjectWriter's base64 call encodes while writing, so the record never holds the encoded body.
 */
#include "protocol/codec.hpp"

#include <array>
#include <span>

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace corvane::protocol {
namespace {

using json::field;
using json::Omit;
// Passed as the third argument of field to mark members that are optional on the wire.
constexpr Omit kOmitEmpty = Omit::WhenEmpty;

// ---- each record's fields, in the order they are written ----

auto fieldsOf(GenericIncoming& r) { return std::array{field("type", r.type)}; }
// std::array's deduction needs all elements of one type, so field yields the same type whatever
// member it binds; every overload relies on this.
auto fieldsOf(TypeOnly& r) { return std::array{field("type", r.type)}; }

// The same list serves decoding and encoding, so adding, removing or reordering an entry changes
// both the accepted and the written form of the message.
auto fieldsOf(AuthMessage& r) {
  return std::array{field("type", r.type), field("token", r.token), field("agent_version", r.agent_version),
                    field("agent_label", r.agent_label), field("meta", r.meta, kOmitEmpty)};
}

auto fieldsOf(HeartbeatMessage& r) { return std::array{field("type", r.type), field("ts", r.ts)}; }

auto fieldsOf(HTTPRequest& r) {
  return std::array{field("type", r.type),
                    field("request_id", r.request_id),
                    field("method", r.method),
                    field("scheme", r.scheme),
                    field("host", r.host),
                    field("path", r.path),
                    field("headers", r.headers),
                    field("headers_multi", r.headers_multi, kOmitEmpty),
                    field("body_base64", r.body_base64),
                    field("target_url", r.target_url, kOmitEmpty),
                    field("target_tls_insecure_skip_verify", r.target_tls_insecure_skip_verify, kOmitEmpty),
                    field("upstream_http2", r.upstream_http2, kOmitEmpty),
                    field("upstream_h2c", r.upstream_h2c, kOmitEmpty)};
}

// body_base64 must stay the last entry: encodeHTTPResponse drops the last field and writes the
// body from raw bytes in its place.
auto fieldsOf(HTTPResponse& r) {
  return std::array{field("type", r.type),
                    field("request_id", r.request_id),
                    field("status", r.status),
                    field("headers", r.headers),
                    field("headers_multi", r.headers_multi, kOmitEmpty),
                    field("trailers", r.trailers, kOmitEmpty),
                    field("body_base64", r.body_base64)};
}

auto fieldsOf(WSOpen& r) {
  return std::array{field("type", r.type),
                    field("request_id", r.request_id),
                    field("scheme", r.scheme),
                    field("host", r.host),
                    field("path", r.path),
                    field("headers", r.headers),
                    field("target_url", r.target_url, kOmitEmpty),
                    field("target_tls_insecure_skip_verify", r.target_tls_insecure_skip_verify, kOmitEmpty)};
}

auto fieldsOf(WSOpenOK& r) { return std::array{field("type", r.type), field("request_id", r.request_id)}; }

auto fieldsOf(WSData& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id), field("opcode", r.opcode),
                    field("data_base64", r.data_base64)};
}

auto fieldsOf(WSClose& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id),
                    field("code", r.code, kOmitEmpty), field("message", r.message, kOmitEmpty)};
}

auto fieldsOf(TCPOpen& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id),
                    field("host", r.host, kOmitEmpty), field("path", r.path, kOmitEmpty),
                    field("target_url", r.target_url, kOmitEmpty)};
}

auto fieldsOf(TCPOpenOK& r) { return std::array{field("type", r.type), field("request_id", r.request_id)}; }

auto fieldsOf(TCPData& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id),
                    field("data_base64", r.data_base64)};
}

auto fieldsOf(TCPClose& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id),
                    field("code", r.code, kOmitEmpty), field("message", r.message, kOmitEmpty)};
}

auto fieldsOf(GRPCStreamOpen& r) {
  return std::array{field("type", r.type),
                    field("request_id", r.request_id),
                    field("method", r.method),
                    field("scheme", r.scheme),
                    field("host", r.host),
                    field("path", r.path),
                    field("headers", r.headers),
                    field("headers_multi", r.headers_multi, kOmitEmpty),
                    field("target_url", r.target_url, kOmitEmpty),
                    field("target_tls_insecure_skip_verify", r.target_tls_insecure_skip_verify, kOmitEmpty),
                    field("upstream_h2c", r.upstream_h2c, kOmitEmpty)};
}

auto fieldsOf(GRPCStreamOpenOK& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id),
                    field("headers", r.headers, kOmitEmpty)};
}

auto fieldsOf(GRPCStreamData& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id),
                    field("data_base64", r.data_base64), field("end_stream", r.end_stream, kOmitEmpty)};
}

auto fieldsOf(GRPCStreamTrailers& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id),
                    field("trailers", r.trailers, kOmitEmpty)};
}

auto fieldsOf(GRPCStreamClose& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id)};
}

auto fieldsOf(ErrorMessage& r) {
  return std::array{field("type", r.type), field("request_id", r.request_id),
                    field("error_code", r.error_code), field("message", r.message)};
}

// Shared by all the encode overloads; only the matching fieldsOf overload differs.
template <class Record>
std::string encodeRecord(const Record& r) {
  // The field list only reads through these references.
  const auto fields = fieldsOf(const_cast<Record&>(r));
  return json::encodeLine(fields);
}

// The common head of the three data messages: {"type":..,"request_id":..
template <class Sink>
void writeDataMessage(Sink& sink, std::string_view type, std::string_view requestId, std::string_view opcode,
                      bool withOpcode, std::string_view bytes) {
  // Keys come out in this order: type, request_id, opcode when given, data_base64.
  json::ObjectWriter w(sink);
  w.string("type", type);
  w.string("request_id", requestId);
  // Only ws_data carries an opcode; tcp_data and grpc_stream_data pass false and an empty view.
  if (withOpcode) w.string("opcode", opcode);
  w.base64("data_base64", bytes);
  w.close();
  // Each message ends with a newline, one message per line.
  sink.raw("\n");
}

}  // namespace

// Defined in this file only, so the explicit instantiations below are what let other files link
// against decode for each record type.
template <class Record>
Result<Record> decode(std::string_view json, json::TextCheck check) {
  Record r{};
  // Cleared so that, after reading, type holds what the message said, or stays empty if the
  // message had no type key, rather than the record's default.
  r.type.clear();  // the message's own type, not the record's default
  // Bound to r, so readObject writes straight into its members.
  const auto fields = fieldsOf(r);
  // On failure the partly filled record is discarded and only the error returns.
  if (auto st = json::readObject(json, fields, check); !st) return st.error();
  return r;
}

template Result<GenericIncoming> decode<GenericIncoming>(std::string_view, json::TextCheck);
template Result<TypeOnly> decode<TypeOnly>(std::string_view, json::TextCheck);
template Result<AuthMessage> decode<AuthMessage>(std::string_view, json::TextCheck);
template Result<HeartbeatMessage> decode<HeartbeatMessage>(std::string_view, json::TextCheck);
template Result<HTTPRequest> decode<HTTPRequest>(std::string_view, json::TextCheck);
template Result<HTTPResponse> decode<HTTPResponse>(std::string_view, json::TextCheck);
template Result<WSOpen> decode<WSOpen>(std::string_view, json::TextCheck);
template Result<WSOpenOK> decode<WSOpenOK>(std::string_view, json::TextCheck);
template Result<WSData> decode<WSData>(std::string_view, json::TextCheck);
template Result<WSClose> decode<WSClose>(std::string_view, json::TextCheck);
template Result<TCPOpen> decode<TCPOpen>(std::string_view, json::TextCheck);
template Result<TCPOpenOK> decode<TCPOpenOK>(std::string_view, json::TextCheck);
template Result<TCPData> decode<TCPData>(std::string_view, json::TextCheck);
template Result<TCPClose> decode<TCPClose>(std::string_view, json::TextCheck);
template Result<GRPCStreamOpen> decode<GRPCStreamOpen>(std::string_view, json::TextCheck);
template Result<GRPCStreamOpenOK> decode<GRPCStreamOpenOK>(std::string_view, json::TextCheck);
template Result<GRPCStreamData> decode<GRPCStreamData>(std::string_view, json::TextCheck);
template Result<GRPCStreamTrailers> decode<GRPCStreamTrailers>(std::string_view, json::TextCheck);
template Result<GRPCStreamClose> decode<GRPCStreamClose>(std::string_view, json::TextCheck);
template Result<ErrorMessage> decode<ErrorMessage>(std::string_view, json::TextCheck);

// A cheap peek at the message type with no JSON parse: it only works when the text starts exactly
// with {"type":" and no whitespace; anything else gives an empty view.
std::string_view leadingType(std::string_view json) {
  constexpr std::string_view kStart = R"({"type":")";
  constexpr size_t kLongestType = 64;
  // E.g. {"type":"ws_data","request_id":"7"} gives "ws_data"; {"request_id":"7","type":"ws_data"}
  // gives empty.
  if (!json.starts_with(kStart)) return {};
  const size_t end = json.find('"', kStart.size());
  // No closing quote, or a type longer than 64 characters, also gives empty.
  if (end == std::string_view::npos || end - kStart.size() > kLongestType) return {};
  return json.substr(kStart.size(), end - kStart.size());
}

// Reads only type and request_id, for routing a message before its full record is decoded.
Result<Envelope> decodeEnvelope(std::string_view json) {
  Envelope env;
  auto requestId = field("request_id", env.request_id);
  // A request_id of the wrong JSON type reads as empty instead of failing the whole envelope.
  requestId.onWrongType = json::OnWrongType::ReadAsEmpty;
  const std::array fields{field("type", env.type), requestId};
  // Called without a TextCheck, unlike decode, so readObject's default applies.
  if (auto st = json::readObject(json, fields); !st) return st.error();
  return env;
}

// Each overload only picks the record type for encodeRecord.
std::string encode(const GenericIncoming& r) { return encodeRecord(r); }
std::string encode(const TypeOnly& r) { return encodeRecord(r); }
std::string encode(const AuthMessage& r) { return encodeRecord(r); }
std::string encode(const HeartbeatMessage& r) { return encodeRecord(r); }
std::string encode(const HTTPRequest& r) { return encodeRecord(r); }
std::string encode(const HTTPResponse& r) { return encodeRecord(r); }
std::string encode(const WSOpen& r) { return encodeRecord(r); }
std::string encode(const WSOpenOK& r) { return encodeRecord(r); }
std::string encode(const WSData& r) { return encodeRecord(r); }
std::string encode(const WSClose& r) { return encodeRecord(r); }
std::string encode(const TCPOpen& r) { return encodeRecord(r); }
std::string encode(const TCPOpenOK& r) { return encodeRecord(r); }
std::string encode(const TCPData& r) { return encodeRecord(r); }
std::string encode(const TCPClose& r) { return encodeRecord(r); }
std::string encode(const GRPCStreamOpen& r) { return encodeRecord(r); }
std::string encode(const GRPCStreamOpenOK& r) { return encodeRecord(r); }
std::string encode(const GRPCStreamData& r) { return encodeRecord(r); }
std::string encode(const GRPCStreamTrailers& r) { return encodeRecord(r); }
std::string encode(const GRPCStreamClose& r) { return encodeRecord(r); }
std::string encode(const ErrorMessage& r) { return encodeRecord(r); }

// Writes a tcp_data message from raw bytes, base64-encoding them as it writes instead of building
// a TCPData record first.
std::string encodeTCPData(std::string_view requestId, std::string_view bytes) {
  return json::writeExact(
      [&](auto& sink) { writeDataMessage(sink, "tcp_data", requestId, {}, false, bytes); });
}

// Same as encodeTCPData plus the opcode key between request_id and data_base64.
std::string encodeWSData(std::string_view requestId, std::string_view opcode, std::string_view bytes) {
  return json::writeExact(
      [&](auto& sink) { writeDataMessage(sink, "ws_data", requestId, opcode, true, bytes); });
}

std::string encodeGRPCStreamData(std::string_view requestId, std::string_view bytes) {
  // end_stream is only ever set by the gateway, so it is never written here.
  return json::writeExact(
      [&](auto& sink) { writeDataMessage(sink, "grpc_stream_data", requestId, {}, false, bytes); });
}

// withoutBody's own body_base64 is ignored; its other fields are written as usual.
std::string encodeHTTPResponse(const HTTPResponse& withoutBody, std::string_view rawBody) {
  // body_base64 is the record's last field; its value comes from rawBody.
  const auto fields = fieldsOf(const_cast<HTTPResponse&>(withoutBody));
  // All fields but the last, i.e. everything before body_base64.
  const auto head = std::span(fields).first(fields.size() - 1);
  return json::writeExact([&](auto& sink) {
    json::ObjectWriter w(sink);
    w.fields(head);
    // The last field's key is reused, so the JSON key stays the one given in fieldsOf.
    w.base64(fields.back().key, rawBody);
    w.close();
    // Ends the line like every other encoded message.
    sink.raw("\n");
  });
}

}  // namespace corvane::protocol
