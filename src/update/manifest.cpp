#include "update/manifest.hpp"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "log/log.hpp"
#include "protocol/json_reader.hpp"

namespace corvane::update {
namespace json = boost::json;
namespace {

// JSON type names for operator-facing errors.
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// A JSON null leaves a field as it is; any other type than the expected one fails.
Status readString(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string())
    return Error(fmt::format("json: key \"{}\" must be a string (got {})", key, kindName(*v)));
  out.assign(v->get_string().data(), v->get_string().size());
  utf8::repair(out);
  return {};
}

// The object at key, nullptr when it is absent or null; fails for other types.
Result<const json::object*> readObject(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return static_cast<const json::object*>(nullptr);
  if (!v->is_object())
    return Error(fmt::format("json: key \"{}\" must be an object (got {})", key, kindName(*v)));
  return &v->get_object();
}

Status readBinary(const json::value& v, std::string_view platform, Binary& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error(
        fmt::format("json: platform {} must be an object (got {})", log::quote(platform), kindName(v)));
  }
  const json::object& obj = v.get_object();
  if (Status s = readString(obj, "url", out.URL); !s) return s;
  return readString(obj, "sha256", out.SHA256);
}

Status readRelease(const json::object& obj, Release& out) {
  if (Status s = readString(obj, "version", out.Version); !s) return s;
  if (Status s = readString(obj, "published_at", out.PublishedAt); !s) return s;
  if (Status s = readString(obj, "min_supported_version", out.MinSupportedVersion); !s) return s;
  auto platforms = readObject(obj, "platforms");
  if (!platforms) return platforms.error();
  if (*platforms == nullptr) return {};
  for (const auto& member : **platforms) {
    std::string key(member.key());
    utf8::repair(key);
    Binary binary;
    if (Status s = readBinary(member.value(), key, binary); !s) return s;
    out.Platforms.insert_or_assign(std::move(key), std::move(binary));
  }
  return {};
}

Result<Manifest> toManifest(const json::value& doc) {
  Manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) return Error(fmt::format("json: manifest must be an object (got {})", kindName(doc)));
  auto stable = readObject(doc.get_object(), "stable");
  if (!stable) return stable.error();
  if (*stable == nullptr) return m;
  if (Status s = readRelease(**stable, m.Stable); !s) return s.error();
  return m;
}

Error jsonError(const boost::system::error_code& ec) {
  return Error(fmt::format("decode json: {}", ec.message()), ec);
}

}  // namespace

struct ManifestDecoder::State {
  json::stream_parser parser;
  // Text not yet given to the parser: an escape that a chunk's end may have cut short.
  std::string held;
  size_t consumed = 0;
  bool failed = false;

  static json::parse_options options() {
    json::parse_options opt;
    opt.max_depth = 1000;           // nesting in keys we skip must not make a manifest unreadable
    opt.allow_invalid_utf8 = true;  // repaired to U+FFFD as the strings are read
    return opt;
  }
  State() : parser(json::storage_ptr(), options()) {}

  // Gives the parser what the rewrite of lone surrogates has settled; at the end, all of it.
  Status write(bool more) {
    const size_t settled = protocol::json::replaceLoneSurrogates(held, more).settled;
    boost::system::error_code ec;
    if (!parser.done()) parser.write_some(held.data(), settled, ec);
    held.erase(0, settled);
    if (ec) {
      failed = true;
      return jsonError(ec);
    }
    return {};
  }
};

ManifestDecoder::ManifestDecoder() : state_(std::make_unique<State>()) {}
ManifestDecoder::~ManifestDecoder() = default;

Status ManifestDecoder::feed(std::string_view chunk) {
  State& st = *state_;
  if (st.failed) return Error("decode json: decoder already failed");
  if (st.parser.done()) return {};
  if (chunk.size() > kMaxManifestBytes - st.consumed) {
    chunk = chunk.substr(0, kMaxManifestBytes - st.consumed);
  }
  st.held.append(chunk);
  st.consumed += chunk.size();
  if (Status s = st.write(true); !s) return s;
  if (!st.parser.done() && st.consumed >= kMaxManifestBytes) {
    st.failed = true;
    return Error(fmt::format("manifest is larger than {} bytes", kMaxManifestBytes));
  }
  return {};
}

bool ManifestDecoder::complete() const { return state_->parser.done(); }

Result<Manifest> ManifestDecoder::finish() {
  State& st = *state_;
  if (st.failed) return Error("decode json: decoder already failed");
  if (Status s = st.write(false); !s) return s.error();
  boost::system::error_code ec;
  // At the end of input a complete number has no delimiter yet; finish() settles it.
  if (!st.parser.done()) st.parser.finish(ec);
  if (ec) {
    st.failed = true;
    return jsonError(ec);
  }
  json::value doc = st.parser.release();
  return toManifest(doc);
}

Result<Manifest> ParseManifest(std::string_view body) {
  ManifestDecoder decoder;
  if (Status s = decoder.feed(body); !s) return s.error();
  return decoder.finish();
}

}  // namespace corvane::update
