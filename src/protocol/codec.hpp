// Encoding and decoding of control messages. Every outgoing message is one JSON
// object followed by exactly one line feed; see json_writer.hpp and
// json_reader.hpp for the rules.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/messages.hpp"

namespace corvane::protocol {

// What the read loop needs to route a message: its type and request id.
struct Envelope {
  std::string type;
  std::string request_id;
};

// Fails on invalid JSON, a value other than an object or null, or a `type` that
// is not a string. Other keys are not checked; a request_id that is not a
// string reads as "".
Result<Envelope> decodeEnvelope(std::string_view json);

// The type a message names at its very start (`{"type":"...`), as this program
// writes them: only a guess until the message, decoded in full, names the same.
std::string_view leadingType(std::string_view json);

// How to read a message whose bytes were found valid UTF-8 on arrival (a WebSocket
// text message, checked as it was read) or not.
constexpr json::TextCheck textCheckFor(bool validUTF8) {
  return validUTF8 ? json::TextCheck::alreadyValidUTF8 : json::TextCheck::utf8;
}

// Defined for every record in messages.hpp. `type` is read like any other field
// (it is "" when the message has none).
template <class Record>
Result<Record> decode(std::string_view json, json::TextCheck check = json::TextCheck::utf8);

std::string encode(const GenericIncoming&);
std::string encode(const TypeOnly&);
std::string encode(const AuthMessage&);
std::string encode(const HeartbeatMessage&);
std::string encode(const HTTPRequest&);
std::string encode(const HTTPResponse&);
std::string encode(const WSOpen&);
std::string encode(const WSOpenOK&);
std::string encode(const WSData&);
std::string encode(const WSClose&);
std::string encode(const TCPOpen&);
std::string encode(const TCPOpenOK&);
std::string encode(const TCPData&);
std::string encode(const TCPClose&);
std::string encode(const GRPCStreamOpen&);
std::string encode(const GRPCStreamOpenOK&);
std::string encode(const GRPCStreamData&);
std::string encode(const GRPCStreamTrailers&);
std::string encode(const GRPCStreamClose&);
std::string encode(const ErrorMessage&);

// Hot paths: the payload is base64-encoded straight into the message, which is
// allocated once at its exact size.
std::string encodeTCPData(std::string_view requestId, std::string_view bytes);
std::string encodeWSData(std::string_view requestId, std::string_view opcode, std::string_view bytes);
std::string encodeGRPCStreamData(std::string_view requestId, std::string_view bytes);
// withoutBody.body_base64 is ignored; rawBody is written as body_base64.
std::string encodeHTTPResponse(const HTTPResponse& withoutBody, std::string_view rawBody);

}  // namespace corvane::protocol
