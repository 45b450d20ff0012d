// The JSON writer for outgoing messages. Output is compact, fields come in the
// order given, map keys in ascending byte order, and strings are escaped so the
// text is safe to embed in HTML (<, >, & and U+2028/U+2029 escaped), with
// invalid UTF-8 bytes written as \ufffd.
//
// ObjectWriter writes to a sink: Measure counts the bytes, Append writes them.
// Running both gives output of an exactly known size, so large payloads are
// written once into a buffer allocated once.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/base64.hpp"
#include "protocol/json_fields.hpp"

namespace corvane::protocol::json {

// Size of s as a JSON string literal, quotes included.
size_t escapedStringSize(std::string_view s);
// Appends s as a JSON string literal, quotes included.
void appendEscapedString(std::string& out, std::string_view s);

class Measure {
 public:
  void raw(std::string_view s) { size_ += s.size(); }
  void string(std::string_view s) { size_ += escapedStringSize(s); }
  void base64String(std::string_view bytes) { size_ += 2 + base64::encodedSize(bytes.size()); }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

class Append {
 public:
  explicit Append(std::string& out) : out_(out) {}
  void raw(std::string_view s) { out_.append(s); }
  void string(std::string_view s) { appendEscapedString(out_, s); }
  // Base64 goes straight into the output, with no text in between.
  // It grows piece by piece so that the zero fill of resize() is still in cache
  // when the encoder overwrites it (one pass over a megabyte instead of two).
  void base64String(std::string_view bytes) {
    constexpr size_t kPiece = 12 * 1024;  // a multiple of 3: the pieces' texts join up
    out_.push_back('"');
    for (size_t done = 0; done < bytes.size(); done += kPiece) {
      const size_t n = std::min(kPiece, bytes.size() - done);
      const size_t at = out_.size();
      out_.resize(at + base64::encodedSize(n));
      base64::encode(bytes.data() + done, n, out_.data() + at);
    }
    out_.push_back('"');
  }

 private:
  std::string& out_;
};

template <class Sink>
class ObjectWriter {
 public:
  explicit ObjectWriter(Sink& sink) : sink_(sink) { sink_.raw("{"); }

  // Keys are this program's own ASCII names and need no escaping.
  void key(std::string_view k) {
    sink_.raw(first_ ? "\"" : ",\"");
    sink_.raw(k);
    sink_.raw("\":");
    first_ = false;
  }
  void string(std::string_view k, std::string_view v) {
    key(k);
    sink_.string(v);
  }
  void integer(std::string_view k, int64_t v) {
    key(k);
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    sink_.raw(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    sink_.raw(v ? "true" : "false");
  }
  void base64(std::string_view k, std::string_view bytes) {
    key(k);
    sink_.base64String(bytes);
  }
  void stringMap(std::string_view k, const StringMap& m) {
    key(k);
    char sep = '{';
    for (const auto& [name, value] : m) {
      sink_.raw(std::string_view(&sep, 1));
      sink_.string(name);
      sink_.raw(":");
      sink_.string(value);
      sep = ',';
    }
    sink_.raw(m.empty() ? "{}" : "}");
  }
  void listMap(std::string_view k, const ListMap& m) {
    key(k);
    char sep = '{';
    for (const auto& [name, values] : m) {
      sink_.raw(std::string_view(&sep, 1));
      sink_.string(name);
      sink_.raw(":[");
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) sink_.raw(",");
        sink_.string(values[i]);
      }
      sink_.raw("]");
      sep = ',';
    }
    sink_.raw(m.empty() ? "{}" : "}");
  }

  void field(const FieldRef& f) {
    const bool omitEmpty = f.omit == Omit::WhenEmpty;
    switch (f.kind) {
      case FieldKind::String: {
        const auto& v = *static_cast<const std::string*>(f.target);
        if (!(omitEmpty && v.empty())) string(f.key, v);
        break;
      }
      case FieldKind::Int: {
        const auto v = *static_cast<const int64_t*>(f.target);
        if (!(omitEmpty && v == 0)) integer(f.key, v);
        break;
      }
      case FieldKind::Bool: {
        const auto v = *static_cast<const bool*>(f.target);
        if (!(omitEmpty && !v)) boolean(f.key, v);
        break;
      }
      case FieldKind::StringMap: {
        const auto& v = *static_cast<const StringMap*>(f.target);
        if (!(omitEmpty && v.empty())) stringMap(f.key, v);
        break;
      }
      case FieldKind::ListMap: {
        const auto& v = *static_cast<const ListMap*>(f.target);
        if (!(omitEmpty && v.empty())) listMap(f.key, v);
        break;
      }
    }
  }
  void fields(std::span<const FieldRef> fs) {
    for (const auto& f : fs) field(f);
  }

  void close() { sink_.raw("}"); }

 private:
  Sink& sink_;
  bool first_ = true;
};

// Runs write(sink) once to measure and once to fill a buffer of exactly that size.
template <class WriteFn>
std::string writeExact(WriteFn&& write) {
  Measure measure;
  write(measure);
  std::string out;
  out.reserve(measure.size());
  Append append(out);
  write(append);
  return out;
}

// One message line: the object followed by a single line feed.
std::string encodeLine(std::span<const FieldRef> fields);

}  // namespace corvane::protocol::json
