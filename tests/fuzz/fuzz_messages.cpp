// Incoming control messages: the envelope and every record's decoder.
// Properties: the envelope agrees with GenericIncoming, and whatever decodes
// encodes to one line that decodes to the same record again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/codec.hpp"

namespace {

using namespace corvane::protocol;

// Decodes the text as Record. A refusal must carry a non-empty message. An accepted record must
// encode to a single line, that line must decode again, and re-encoding must give the same text,
// so encoding is checked to be stable after one pass.
template <class Record>
void roundTrip(std::string_view text) {
  auto decoded = decode<Record>(text);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    return;
  }
  const std::string line = encode(*decoded);
  // The first newline found must be the last character, so the line holds exactly one newline, at
  // its end.
  FUZZ_CHECK(!line.empty() && line.find('\n') == line.size() - 1);
  auto again = decode<Record>(line);
  FUZZ_CHECK(again.ok());
  // The two records are compared through their encodings.
  FUZZ_CHECK(encode(*again) == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto envelope = decodeEnvelope(text);
  auto generic = decode<GenericIncoming>(text);
  // The envelope reader and GenericIncoming must accept and refuse the same inputs, and agree on
  // the type when both accept.
  FUZZ_CHECK(envelope.ok() == generic.ok());
  if (envelope.ok()) FUZZ_CHECK(envelope->type == generic->type);

  // Every decoder sees the same input, so text meant for one record type is also fed to all the
  // others.
  roundTrip<GenericIncoming>(text);
  roundTrip<TypeOnly>(text);
  roundTrip<AuthMessage>(text);
  roundTrip<HeartbeatMessage>(text);
  roundTrip<HTTPRequest>(text);
  roundTrip<HTTPResponse>(text);
  roundTrip<WSOpen>(text);
  roundTrip<WSOpenOK>(text);
  roundTrip<WSData>(text);
  roundTrip<WSClose>(text);
  roundTrip<TCPOpen>(text);
  roundTrip<TCPOpenOK>(text);
  roundTrip<TCPData>(text);
  roundTrip<TCPClose>(text);
  roundTrip<GRPCStreamOpen>(text);
  roundTrip<GRPCStreamOpenOK>(text);
  roundTrip<GRPCStreamData>(text);
  roundTrip<GRPCStreamTrailers>(text);
  roundTrip<GRPCStreamClose>(text);
  roundTrip<ErrorMessage>(text);
  return 0;
}
