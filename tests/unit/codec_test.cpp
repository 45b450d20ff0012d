/*
 * Tests for the JSON codec of protocol records. The outgoing tests fix the exact encoded bytes:
 * field order, which empty fields are left out, sorted map keys, string escaping with U+FFFD for
 * bad UTF-8, and the closing line feed. They also check that the hot-path encoders, which take raw
 * bytes, match the generic encoder, and that incoming records round-trip. The incoming tests fix
 * decode's reading rules, the integer range, large and deeply nested input, and what
 * decodeEnvelope reads.
 */
#include "protocol/codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"
#include "protocol/base64.hpp"

namespace corvane::protocol {
namespace {

// ---------- outgoing ----------

TEST(Encode, WritesExactBytes) {
  // With no code or message set, the expected line has neither field: a zero code and an empty
  // message are left out of ws_close.
  WSClose closeEmpty;
  closeEmpty.request_id = "r1";
  WSClose closeFull;
  closeFull.request_id = "r1";
  closeFull.code = 1000;
  closeFull.message = "bye";
  HTTPResponse emptyResponse;
  emptyResponse.request_id = "r2";
  emptyResponse.status = 204;
  HTTPResponse fullResponse;
  fullResponse.request_id = "r3";
  fullResponse.status = 200;
  // Keys that differ only by case are kept apart and written in byte order: "B", "a", "b".
  fullResponse.headers = {{"b", "2"}, {"B", "1"}, {"a", "0"}};
  fullResponse.headers_multi = {{"Set-Cookie", {"x=1", "y=2"}}};
  fullResponse.trailers = {{"Grpc-Status", {"0"}}};
  fullResponse.body_base64 = "aGk=";
  AuthMessage auth;
  auth.token = "t";
  auth.agent_version = "1.2.3";
  auth.agent_label = "edge";
  AuthMessage authWithMeta = auth;
  authWithMeta.meta = {{"os", "linux"}, {"arch", "amd64"}};
  // The fields are type, request_id, error_code and message, as the expected text shows; unlike in
  // ws_close, the empty message is still written.
  ErrorMessage error{"tcp_error", "r4", "TARGET_TCP_UNREACHABLE", ""};
  GRPCStreamOpenOK openOk;
  openOk.request_id = "g";
  GRPCStreamData grpcData;
  grpcData.request_id = "g";
  // data_base64 is written even when empty, and end_stream only because it is true.
  grpcData.end_stream = true;
  TCPOpen tcpOpen;
  tcpOpen.request_id = "t";
  HTTPRequest request;
  request.request_id = "q";
  request.method = "GET";
  // Here the empty scheme, host, path, headers and body are all written, and the true flag too;
  // the Decode cases show a false flag left out.
  request.upstream_h2c = true;

  const std::pair<std::string, std::string> cases[] = {
      {encode(closeEmpty), R"({"type":"ws_close","request_id":"r1"})"},
      {encode(closeFull), R"({"type":"ws_close","request_id":"r1","code":1000,"message":"bye"})"},
      {encode(emptyResponse),
       R"({"type":"http_response","request_id":"r2","status":204,"headers":{},"body_base64":""})"},
      {encode(fullResponse),
       R"({"type":"http_response","request_id":"r3","status":200,"headers":{"B":"1","a":"0","b":"2"},)"
       R"("headers_multi":{"Set-Cookie":["x=1","y=2"]},"trailers":{"Grpc-Status":["0"]},"body_base64":"aGk="})"},
      {encode(auth), R"({"type":"auth","token":"t","agent_version":"1.2.3","agent_label":"edge"})"},
      {encode(authWithMeta),
       R"({"type":"auth","token":"t","agent_version":"1.2.3","agent_label":"edge","meta":{"arch":"amd64","os":"linux"}})"},
      {encode(error),
       R"({"type":"tcp_error","request_id":"r4","error_code":"TARGET_TCP_UNREACHABLE","message":""})"},
      {encode(openOk), R"({"type":"grpc_stream_open_ok","request_id":"g"})"},
      {encode(grpcData),
       R"({"type":"grpc_stream_data","request_id":"g","data_base64":"","end_stream":true})"},
      {encode(tcpOpen), R"({"type":"tcp_open","request_id":"t"})"},
      {encode(request),
       R"({"type":"http_request","request_id":"q","method":"GET","scheme":"","host":"","path":"","headers":{},)"
       R"("body_base64":"","upstream_h2c":true})"},
      {encode(HeartbeatMessage{"heartbeat", "2024-01-02T03:04:05Z"}),
       R"({"type":"heartbeat","ts":"2024-01-02T03:04:05Z"})"},
      {encode(TypeOnly{"auth_ok"}), R"({"type":"auth_ok"})"},
  };
  // Every encoded record is a single line ending in one line feed.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want + "\n");
}

TEST(Encode, EscapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>&c", R"(a\u003cb\u003e\u0026c)"},
      {"q\"b\\s/", R"(q\"b\\s/)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Invalid UTF-8: every byte that starts no valid sequence becomes one U+FFFD.
      {"a\xffz", R"(a\ufffdz)"},
      {"\xc3(", R"(\ufffd()"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xc0\x80", R"(\ufffd\ufffd)"},                      // overlong
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      // Long clean runs around escapes (the bulk scan's block edges).
      {std::string(15, 'x') + "<" + std::string(17, 'y'),
       std::string(15, 'x') + R"(\u003c)" + std::string(17, 'y')},
      {std::string(16, 'x') + "\xff", std::string(16, 'x') + R"(\ufffd)"},
  };
  for (const auto& [in, want] : cases) {
    WSClose c;
    c.request_id = "r";
    c.message = in;
    EXPECT_EQ(encode(c), R"({"type":"ws_close","request_id":"r","message":")" + want + "\"}\n") << in;
  }
}

TEST(Encode, EscapesMapKeysAndValues) {
  GRPCStreamTrailers t;
  t.request_id = "g";
  // "e" sorts before "k<"; an empty list is written as [] and an empty string value is kept.
  t.trailers = {{"k<", {"v\n", ""}}, {"e", {}}};
  EXPECT_EQ(encode(t),
            R"({"type":"grpc_stream_trailers","request_id":"g","trailers":{"e":[],"k\u003c":["v\n",""]}})"
            "\n");
}

TEST(Encode, HotPathsMatchTheGenericEncoder) {
  std::string payload;
  // Multiplying by 31 makes the bytes vary, so a byte in the wrong place changes the output.
  for (int i = 0; i < 70000; ++i) payload.push_back(static_cast<char>(i * 31));
  // Around the 12 KiB pieces the base64 text is written in, and across several.
  for (size_t size : {0, 1, 12287, 12288, 12289, 24577, 70000}) {
    SCOPED_TRACE(size);
    const std::string bytes = payload.substr(0, size);
    const std::string b64 = base64::encode(bytes);
    TCPData tcp;
    tcp.request_id = "id<1>";
    tcp.data_base64 = b64;
    const std::string hot = encodeTCPData("id<1>", bytes);
    EXPECT_EQ(hot, encode(tcp));
    // Checks that encodeTCPData sized its string exactly, with no spare room and no reallocation.
    EXPECT_EQ(hot.capacity(), hot.size()) << "allocated at its exact size";

    WSData ws;
    ws.request_id = "w";
    ws.opcode = "binary";
    ws.data_base64 = b64;
    EXPECT_EQ(encodeWSData("w", "binary", bytes), encode(ws));

    GRPCStreamData grpc;
    grpc.request_id = "g";
    grpc.data_base64 = b64;
    EXPECT_EQ(encodeGRPCStreamData("g", bytes), encode(grpc));

    HTTPResponse res;
    res.request_id = "h";
    res.status = 200;
    res.headers = {{"Content-Type", "text/plain"}};
    res.trailers = {{"X", {"1"}}};
    // The hot path gets the raw bytes while body_base64 is still empty; it is set only afterwards,
    // for the generic encoder, so the hot path must encode the body itself.
    const std::string hotResponse = encodeHTTPResponse(res, bytes);
    res.body_base64 = b64;
    EXPECT_EQ(hotResponse, encode(res));
  }
}

TEST(Encode, RoundTripsEveryIncomingRecord) {
  HTTPRequest req;
  req.request_id = "r";
  req.method = "POST";
  req.scheme = "https";
  req.host = "h";
  req.path = "/p?q=<1>";
  req.headers = {{"A", "1"}};
  req.headers_multi = {{"A", {"1", "2"}}};
  req.body_base64 = "aGk=";
  req.target_url = "http://t";
  req.target_tls_insecure_skip_verify = true;
  req.upstream_http2 = true;
  // The record is compared by its re-encoding and not field by field, which covers target_url, the
  // TLS flag and upstream_http2 in one check.
  auto back = decode<HTTPRequest>(encode(req));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(encode(*back), encode(req));

  GRPCStreamOpen open;
  open.request_id = "g";
  open.headers_multi = {{"te", {"trailers"}}};
  open.upstream_h2c = true;
  auto openBack = decode<GRPCStreamOpen>(encode(open));
  ASSERT_TRUE(openBack.ok());
  EXPECT_EQ(encode(*openBack), encode(open));
}

// ---------- incoming ----------

TEST(Decode, AppliesTheReadingRules) {
  // The decoded record re-encoded (without the line feed), or "error: <text>".
  auto reencode = [](std::string_view json, json::TextCheck check) -> std::string {
    // `check` chooses whether strings are checked for valid UTF-8 while they are read.
    auto r = decode<HTTPRequest>(json, check);
    if (!r) return "error: " + r.error().message;
    std::string line = encode(*r);
    // Drops the line feed that encode appends.
    line.pop_back();
    return line;
  };
  // Builds the text that an HTTPRequest with the given request id, method and maps re-encodes to;
  // type, scheme, host, path and body stay empty.
  auto record = [](std::string_view requestId, std::string_view method, std::string_view maps) {
    return R"({"type":"","request_id":")" + std::string(requestId) + R"(","method":")" + std::string(method) +
           R"(","scheme":"","host":"","path":"",)" + std::string(maps) + R"(,"body_base64":""})";
  };
  const std::string empty = record("", "", R"("headers":{})");
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // Keys match regardless of case, and the later of two duplicates wins. A null leaves a field as
  // it was, except that a null map resets to empty and a null map value becomes "". Invalid UTF-8,
  // including a lone escaped surrogate, becomes U+FFFD. A syntax error anywhere is reported before
  // any type error. In "{} {}" the stray '{' sits at offset 3.
  const Case cases[] = {
      {"null yields an empty record", "null", empty},
      {"whitespace around", " \r\n\t{}\n ", empty},
      {"capitalised key", R"({"REQUEST_ID":"x"})", record("x", "", R"("headers":{})")},
      {"exact and folded keys, later wins", R"({"request_id":"a","Request_Id":"b"})",
       record("b", "", R"("headers":{})")},
      {"later duplicate wins", R"({"method":"GET","method":"PUT"})", record("", "PUT", R"("headers":{})")},
      {"null leaves a field as it is", R"({"method":"GET","method":null})",
       record("", "GET", R"("headers":{})")},
      {"unknown keys skipped whatever they hold",
       R"({"x":[[[{"a":[1,2.5,{"b":null}]}]]],"y":"s","method":"M"})", record("", "M", R"("headers":{})")},
      {"map null value is empty, later duplicate map replaces",
       R"({"headers":{"A":"1"},"headers":{"B":null,"C":"3"}})",
       record("", "", R"("headers":{"B":"","C":"3"})")},
      {"null map", R"({"headers":{"A":"1"},"headers":null})", empty},
      {"list map nulls", R"({"headers_multi":{"A":null,"B":["x",null]}})",
       record("", "", R"("headers":{},"headers_multi":{"A":[],"B":["x",""]})")},
      {"invalid UTF-8 replaced", "{\"method\":\"a\xff\xc3\",\"headers\":{\"k\xff\":\"\xed\xa0\x80\"}}",
       record("", "a\xef\xbf\xbd\xef\xbf\xbd",
              "\"headers\":{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}")},
      {"valid UTF-8 kept", "{\"method\":\"h\xc3\xa9\",\"headers\":{\"k\xc3\xa9\":\"\xe2\x82\xac\"}}",
       record("", "h\xc3\xa9", "\"headers\":{\"k\xc3\xa9\":\"\xe2\x82\xac\"}")},
      {"invalid UTF-8 after an escape", "{\"method\":\"a\\u0041\xff\"}",
       record("", "aA\xef\xbf\xbd", R"("headers":{})")},
      {"invalid UTF-8 far into a long string", "{\"method\":\"" + std::string(70'000, 'x') + "\xff\"}",
       record("", std::string(70'000, 'x') + "\xef\xbf\xbd", R"("headers":{})")},
      {"lone leading surrogate", R"({"method":"\ud800"})", record("", "\xef\xbf\xbd", R"("headers":{})")},
      {"lone trailing surrogate", R"({"method":"\udc00x"})", record("", "\xef\xbf\xbdx", R"("headers":{})")},
      {"leading surrogate before a letter", R"({"method":"\uD800\u0041","headers":{"\ud800":"v"}})",
       record("", "\xef\xbf\xbd\x41", "\"headers\":{\"\xef\xbf\xbd\":\"v\"}")},
      {"surrogate pair kept", R"({"method":"\ud83d\ude00"})", record("", "\xf0\x9f\x98\x80", R"("headers":{})")},
      {"escaped backslash before u", R"({"method":"\\ud800","headers":{"a":"\udc00"}})",
       record("", R"(\\ud800)", "\"headers\":{\"a\":\"\xef\xbf\xbd\"}")},
      {"booleans", R"({"upstream_http2":true,"upstream_h2c":false})",
       R"({"type":"","request_id":"","method":"","scheme":"","host":"","path":"","headers":{},"body_base64":"","upstream_http2":true})"},

      {"number in a string map", R"({"headers":{"A":1}})",
       R"(error: field "headers": expected string, got number)"},
      {"string for a map", R"({"headers":"x"})", R"(error: field "headers": expected object, got string)"},
      {"string in a list map", R"({"headers_multi":{"A":"x"}})",
       R"(error: field "headers_multi": expected array of strings, got string)"},
      {"number in a list", R"({"headers_multi":{"A":[1]}})",
       R"(error: field "headers_multi": expected string, got number)"},
      {"number for a string", R"({"method":5})", R"(error: field "method": expected string, got number)"},
      {"string for a bool", R"({"upstream_h2c":"true"})",
       R"(error: field "upstream_h2c": expected boolean, got string)"},
      {"array at top", "[]", "error: expected a JSON object, got array"},
      {"string at top", R"("x")", "error: expected a JSON object, got string"},
      {"trailing bytes", "{} {}",
       "error: invalid JSON: unexpected data after the top-level value at offset 3"},
      {"syntax error wins over a type error", R"({"method":5,)", "error: invalid JSON: incomplete JSON"},
      {"lone surrogate and a syntax error", R"({"method":"\ud800",)", "error: invalid JSON: incomplete JSON"},
      {"empty input", "", "error: invalid JSON: incomplete JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode(c.json, json::TextCheck::utf8), c.want) << c.name;
    // A text known to be valid UTF-8 reads the same without the check.
    if (utf8::firstInvalid(c.json) == c.json.size()) {
      EXPECT_EQ(reencode(c.json, json::TextCheck::alreadyValidUTF8), c.want) << c.name;
    }
  }
}

TEST(Decode, UnescapesStrings) {
  // The raw string holds JSON escapes: \/ reads as '/', and the escaped surrogate pair reads as
  // one four-byte character.
  auto r = decode<HTTPRequest>(R"({"path":"\u003c\n\"\\\/\ud83d\ude00"})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->path, "<\n\"\\/\xf0\x9f\x98\x80");
}

TEST(Decode, IntegersMustBeWholeInt64Numbers) {
  // Only whole numbers written without a fraction or exponent and within the int64 range are
  // accepted, so "1.0" fails though its value is whole. "-0" reads as 0, null leaves the default
  // of 0, and the error quotes the number text as it was written.
  const std::pair<std::string, std::string> cases[] = {
      {"1000", "1000"},
      {"-0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"20.5", R"(error: field "code": expected integer, got number 20.5)"},
      {"1e3", R"(error: field "code": expected integer, got number 1e3)"},
      {"1.0", R"(error: field "code": expected integer, got number 1.0)"},
      {"9223372036854775808", R"(error: field "code": expected integer, got number 9223372036854775808)"},
      {"-9223372036854775809", R"(error: field "code": expected integer, got number -9223372036854775809)"},
      {"\"5\"", R"(error: field "code": expected integer, got string)"},
      {"true", R"(error: field "code": expected integer, got boolean)"},
      {"null", "0"},
  };
  for (const auto& [value, want] : cases) {
    auto r = decode<WSClose>(R"({"request_id":"r","code":)" + value + "}");
    EXPECT_EQ(r.ok() ? std::to_string(r->code) : "error: " + r.error().message, want) << value;
  }
}

TEST(Decode, LargePayloadArrivesWhole) {
  // One MiB of 'z' gives a base64 string of about 1.4 MB that must come back unchanged; the
  // trailing line feed after the object is accepted as whitespace.
  const std::string b64 = base64::encode(std::string(1 << 20, 'z'));
  auto r = decode<TCPData>(R"({"type":"tcp_data","request_id":"r","data_base64":")" + b64 + "\"}\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data_base64, b64);
  EXPECT_EQ(r->type, "tcp_data");
}

TEST(Decode, VeryDeepUnknownValuesAreSkipped) {
  const int depth = 9990;
  // 9990 nested arrays under an unknown key must be skipped without an error, and the field after
  // them must still be read.
  std::string json = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"request_id":"r"})";
  auto r = decode<WSOpenOK>(json);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->request_id, "r");
}

TEST(DecodeEnvelope, ReadsTypeAndRequestIdOnly) {
  struct Case {
    std::string json;
    std::string want;
  };
  auto show = [](std::string_view json) -> std::string {
    auto r = decodeEnvelope(json);
    if (!r) return "error: " + r.error().message;
    return r->type + "|" + r->request_id;
  };
  // Only type and request_id are read, so the number in data_base64 raises no error. A request_id
  // of the wrong type is ignored and left empty, but a type that is not a string is an error.
  // Offset 12 is the 'x' right after the 12-character object.
  const Case cases[] = {
      {R"({"type":"ws_data","request_id":"r1","data_base64":5})", "ws_data|r1"},
      {R"({"TYPE":"pong"})", "pong|"},
      {R"({"type":"x","request_id":7})", "x|"},
      {R"({"type":"x","request_id":{"a":[1]}})", "x|"},
      {R"({"request_id":"r","type":null})", "|r"},
      {"null", "|"},
      {R"({"type":5})", R"(error: field "type": expected string, got number)"},
      {R"({"type":["a"]})", R"(error: field "type": expected string, got array)"},
      {"[1]", "error: expected a JSON object, got array"},
      {"{\"type\":\"x\"", "error: invalid JSON: incomplete JSON"},
      {"{\"type\":\"x\"}x", "error: invalid JSON: unexpected data after the top-level value at offset 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.json), c.want) << c.json;
}

}  // namespace
}  // namespace corvane::protocol
