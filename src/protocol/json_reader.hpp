// The JSON reader for incoming messages and the configuration file.
//
// The text must be one JSON object (or null, which leaves every field empty).
// Keys match a field exactly or, failing that, ignoring ASCII letter case;
// unknown keys are skipped whatever they hold; a later duplicate wins. null or a
// missing key leaves a field as it is (a map field is cleared). A value of the
// wrong type fails the whole read, naming the field. Invalid UTF-8 in strings
// becomes U+FFFD.
//
// Values are streamed into the fields as the parser meets them, so skipping a
// large unknown value never copies it.
//
// A text already known to be valid UTF-8 (a WebSocket text message, checked on
// arrival) skips the per-string check: it has nothing to repair.
#pragma once

#include <span>
#include <string_view>

#include "common/result.hpp"
#include "protocol/json_fields.hpp"

namespace corvane::protocol::json {

enum class TextCheck { utf8, alreadyValidUTF8 };

Status readObject(std::string_view text, std::span<const FieldRef> fields, TextCheck check = TextCheck::utf8);

struct SurrogateRewrite {
  size_t settled;  // the text before this offset is final
  bool changed;
};

// Boost.JSON refuses the escape of a UTF-16 surrogate that is not one half of a
// pair, which JSON's grammar allows (JavaScript writes one for a lone surrogate).
// Rewrites each such escape to \ufffd in place (the same length), as invalid UTF-8
// becomes U+FFFD. With `more`, text may follow: an escape that the end may have cut
// short is left as it is, and `settled` is where it begins.
SurrogateRewrite replaceLoneSurrogates(std::span<char> text, bool more);

}  // namespace corvane::protocol::json
