// Codec throughput in payload bytes per second, with memcpy of the same bytes
// as the yardstick. Compare the rows of one run; absolute figures vary by host.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "common/utf8.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"
#include "protocol/json_writer.hpp"

namespace {

using namespace corvane::protocol;

// The fixed seed gives every benchmark and every run the same bytes. Each char takes the low byte
// of one rng() call.
std::string randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The yardstick: a plain copy of the same number of bytes.
void BM_Memcpy(benchmark::State& state) {
  const std::string src = randomBytes(static_cast<size_t>(state.range(0)));
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // DoNotOptimize and ClobberMemory keep the compiler from dropping the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Throughput is counted in payload bytes, as in every row.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <void (*Encode)(const void*, size_t, char*)>
void BM_Base64Encode(benchmark::State& state) {
  // On hosts without AVX2, the AVX2 variant is reported as skipped instead of run.
  if (Encode == base64::encodeAVX2 && !base64::hasAVX2()) return state.SkipWithError("no AVX2");
  const std::string src = randomBytes(static_cast<size_t>(state.range(0)));
  // The output buffer is sized once, outside the timed loop.
  std::string dst(base64::encodedSize(src.size()), '\0');
  for (auto _ : state) {
    Encode(src.data(), src.size(), dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <corvane::Result<size_t> (*Decode)(std::string_view, char*)>
void BM_Base64Decode(benchmark::State& state) {
  if (Decode == base64::decodeIntoAVX2 && !base64::hasAVX2()) return state.SkipWithError("no AVX2");
  // The input is the base64 text of range(0) random bytes. Bytes processed counts decoded bytes,
  // so encode and decode rows compare per payload byte.
  const std::string text = base64::encode(randomBytes(static_cast<size_t>(state.range(0))));
  // Sized from the text length so that the decode always has room.
  std::string dst(base64::maxDecodedSize(text.size()), '\0');
  for (auto _ : state) {
    auto n = Decode(text, dst.data());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EncodeTCPData(benchmark::State& state) {
  const std::string payload = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Each iteration builds a new string, so allocation is part of what is measured.
    std::string line = encodeTCPData("3f2c9a1e-8d7b-4c6a-9e5f-0123456789ab", payload);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

std::string tcpDataMessage(size_t payloadSize) {
  return encodeTCPData("3f2c9a1e-8d7b-4c6a-9e5f-0123456789ab", randomBytes(payloadSize));
}

// One pass of the read loop over a whole tcp_data message: the quick ASCII test a
// text frame gets while its bytes are in cache, the full UTF-8 check, or the
// envelope (type and request id only).
template <auto Read>
void BM_ReadTCPDataMessage(benchmark::State& state) {
  const std::string message = tcpDataMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Read takes the whole encoded message.
    auto result = Read(message);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The handler's stage: the record, then its payload into a reused buffer.
void BM_DecodeTCPData(benchmark::State& state) {
  const std::string message = tcpDataMessage(static_cast<size_t>(state.range(0)));
  // A reused output buffer with 64 bytes beyond the payload size.
  std::string payload(static_cast<size_t>(state.range(0)) + 64, '\0');
  for (auto _ : state) {
    // Parses the record from the message on every iteration, then decodes its payload.
    auto record = decode<TCPData>(message);
    auto n = base64::decodeInto(record->data_base64, payload.data());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// String escaping on clean ASCII text (the common case for headers and messages).
void BM_EscapeASCIIString(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "Content-Type: application/json; q=0.9 ";
  text.resize(static_cast<size_t>(state.range(0)));
  std::string out;
  // Capacity is reserved once and clear keeps it, so iterations measure escaping rather than
  // buffer growth.
  out.reserve(text.size() + 2);
  for (auto _ : state) {
    out.clear();
    json::appendEscapedString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// 32768 and 1048576 bytes, the two payload sizes the rows use.
constexpr int64_t k32KiB = 32 << 10;
constexpr int64_t k1MiB = 1 << 20;

BENCHMARK(BM_Memcpy)->Arg(k32KiB)->Arg(k1MiB);
BENCHMARK(BM_Base64Encode<base64::encodeScalar>)->Name("BM_Base64EncodeScalar")->Arg(k32KiB)->Arg(k1MiB);
BENCHMARK(BM_Base64Encode<base64::encodeAVX2>)->Name("BM_Base64EncodeAVX2")->Arg(k32KiB)->Arg(k1MiB);
BENCHMARK(BM_Base64Decode<base64::decodeIntoScalar>)->Name("BM_Base64DecodeScalar")->Arg(k32KiB)->Arg(k1MiB);
BENCHMARK(BM_Base64Decode<base64::decodeIntoAVX2>)->Name("BM_Base64DecodeAVX2")->Arg(k32KiB)->Arg(k1MiB);
BENCHMARK(BM_EncodeTCPData)->Arg(k32KiB);
// Reads only the envelope of a message carrying 32 KiB of payload.
BENCHMARK(BM_ReadTCPDataMessage<decodeEnvelope>)->Name("BM_DecodeEnvelopeTCPData")->Arg(k32KiB);
BENCHMARK(BM_DecodeTCPData)->Arg(k32KiB);
BENCHMARK(BM_EscapeASCIIString)->Arg(k32KiB);
// The ASCII test and the full UTF-8 check both scan the whole encoded message.
BENCHMARK(BM_ReadTCPDataMessage<corvane::utf8::isASCII>)->Name("BM_UTF8IsASCII")->Arg(k32KiB)->Arg(k1MiB);
BENCHMARK(BM_ReadTCPDataMessage<corvane::utf8::firstInvalid>)->Name("BM_UTF8FirstInvalid")->Arg(k32KiB)->Arg(k1MiB);

}  // namespace
