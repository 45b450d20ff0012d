// A record's JSON shape as a list of field references: key, value type, whether
// the field is left out when empty, and where the value lives. The reader and
// the writer both work from such a list, so every record (and the configuration
// file) shares one set of encoding and decoding rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace corvane::protocol::json {

enum class FieldKind : uint8_t { String, Int, Bool, StringMap, ListMap };

enum class Omit : uint8_t {
  Never,      // always written
  WhenEmpty,  // left out when "", 0, false or an empty map
};

// How the reader treats a value of the wrong JSON type.
enum class OnWrongType : uint8_t {
  Fail,         // the whole decode fails
  ReadAsEmpty,  // the field is set empty and decoding goes on
};

struct FieldRef {
  std::string_view key;
  FieldKind kind;
  void* target;
  Omit omit = Omit::Never;
  OnWrongType onWrongType = OnWrongType::Fail;
};

inline FieldRef field(std::string_view key, std::string& v, Omit omit = Omit::Never) {
  return {key, FieldKind::String, &v, omit};
}
inline FieldRef field(std::string_view key, int64_t& v, Omit omit = Omit::Never) {
  return {key, FieldKind::Int, &v, omit};
}
inline FieldRef field(std::string_view key, bool& v, Omit omit = Omit::Never) {
  return {key, FieldKind::Bool, &v, omit};
}
inline FieldRef field(std::string_view key, StringMap& v, Omit omit = Omit::Never) {
  return {key, FieldKind::StringMap, &v, omit};
}
inline FieldRef field(std::string_view key, ListMap& v, Omit omit = Omit::Never) {
  return {key, FieldKind::ListMap, &v, omit};
}

}  // namespace corvane::protocol::json
