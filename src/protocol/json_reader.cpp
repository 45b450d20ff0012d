#include "protocol/json_reader.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "common/utf8.hpp"

namespace corvane::protocol::json {
namespace {

namespace bj = boost::json;
using bj::error_code;
using bj::string_view;

// Deep enough for any real message; unknown keys may hold nested values.
constexpr size_t kMaxDepth = 10000;
// Only the start of a rejected number is quoted in the error.
constexpr size_t kMaxQuotedNumber = 40;

// The JSON kinds a type error can name after "got"; kindName gives the word.
enum class ValueKind { Object, Array, String, Number, Boolean, Null };

std::string_view kindName(ValueKind k) {
  switch (k) {
    case ValueKind::Object:
      return "object";
    case ValueKind::Array:
      return "array";
    case ValueKind::String:
      return "string";
    case ValueKind::Number:
      return "number";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::Null:
      return "null";
  }
  // Reached only for a value outside the enumerators; every listed kind returns above.
  return "value";
}

// The word a type error uses after "expected". Both map kinds expect an object here, because their
// contents are checked later, in MapValue and ListItems, which ask for "string" or "array of
// strings".
std::string_view expectedFor(FieldKind k) {
  switch (k) {
    case FieldKind::String:
      return "string";
    case FieldKind::Int:
      return "integer";
    case FieldKind::Bool:
      return "boolean";
    case FieldKind::StringMap:
    case FieldKind::ListMap:
      return "object";
  }
  return "value";
}

bool isMap(FieldKind k) { return k == FieldKind::StringMap || k == FieldKind::ListMap; }

// Folds only A–Z, so "Request_ID" matches "request_id", while bytes at or above 0x80 must be
// equal. Strings of different lengths fail at once.
bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// SAX handler that streams one JSON object into a list of fields. After the
// first wrong type it only watches: the parser still checks the rest, so a
// syntax error anywhere wins over a type error, as one would expect.
class FieldsHandler {
 public:
  // basic_parser reads these limits from the handler; size_t(-1) sets none, leaving max_depth from
  // the options as the only bound.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // fields_ refers to the caller's list, so the list and every target it points at must outlive
  // the handler.
  FieldsHandler(std::span<const FieldRef> fields, TextCheck check)
      : fields_(fields), checkUTF8_(check == TextCheck::utf8) {}

  // Set by the first wrong type only; readOnce reports it only when the parser found no syntax
  // error, so a syntax error wins.
  const std::optional<Error>& typeError() const { return typeError_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    beginContainer(ValueKind::Object);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    endContainer();
    return true;
  }
  bool on_array_begin(error_code&) {
    beginContainer(ValueKind::Array);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    endContainer();
    return true;
  }
  // A key split across buffers arrives as parts followed by a final on_key; keyPiece joins them in
  // key_.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    keyPiece(s, false);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    keyPiece(s, true);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    stringPiece(s, false);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    stringPiece(s, true);
    return true;
  }
  // Parts only feed the quoted text; the value itself arrives in on_int64, on_uint64 or on_double.
  bool on_number_part(string_view s, error_code&) {
    rememberNumber(s);
    return true;
  }
  bool on_int64(std::int64_t v, string_view s, error_code&) {
    rememberNumber(s);
    number(v, true);
    return true;
  }
  // For example 9223372036854775808 lands here, and an Int field then fails with: field "x":
  // expected integer, got number 9223372036854775808.
  bool on_uint64(std::uint64_t, string_view s, error_code&) {
    rememberNumber(s);
    number(0, false);  // above the int64 range
    return true;
  }
  // A whole value written as 1.0 or 1e3 arrives here too, so an Int field rejects it.
  bool on_double(double, string_view s, error_code&) {
    rememberNumber(s);
    number(0, false);  // fraction, exponent or out of range
    return true;
  }
  bool on_bool(bool b, error_code&) {
    boolean(b);
    return true;
  }
  bool on_null(error_code&) {
    null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // For {"h":{"a":["x"]}} with h a ListMap: Top goes to Members on "{", the key h to FieldValue,
  // "{" to MapMembers, a to MapValue, "[" to ListItems, where "x" is appended; "]" returns to
  // MapMembers, "}" to Members, the last "}" to Done.
  enum class State {
    Top,         // before the document's value
    Members,     // in the object, expecting a key or its end
    FieldValue,  // after a key; field_ is its field or null for an unknown key
    Skip,        // inside a nested value that nobody reads
    MapMembers,  // in a map field's object
    MapValue,    // after a key in a map field
    ListItems,   // in one array of a list map
    Done,
    Failed,  // a wrong type was seen; only the syntax is still checked
  };

  // Valid only when field_ is non-null and of the matching kind; every caller checks field_->kind
  // first.
  std::string& stringTarget() { return *static_cast<std::string*>(field_->target); }
  StringMap& stringMap() { return *static_cast<StringMap*>(field_->target); }
  ListMap& listMap() { return *static_cast<ListMap*>(field_->target); }

  // The exact pass runs over all fields before the case-insensitive pass, so an exact key beats an
  // earlier field that matches only by case.
  const FieldRef* match(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const auto& f : fields_) {
      if (equalIgnoringASCIICase(f.key, key)) return &f;
    }
    return nullptr;
  }

  void clearField() {
    switch (field_->kind) {
      case FieldKind::String:
        stringTarget().clear();
        break;
      case FieldKind::Int:
        *static_cast<int64_t*>(field_->target) = 0;
        break;
      case FieldKind::Bool:
        *static_cast<bool*>(field_->target) = false;
        break;
      case FieldKind::StringMap:
        stringMap().clear();
        break;
      case FieldKind::ListMap:
        listMap().clear();
        break;
    }
  }

  void fail(ValueKind got, std::string_view expected) { fail(kindName(got), expected); }

  // At Top no field is current, so the message names only the JSON kind. Failed sends every later
  // event to a default case, so this first message is never overwritten.
  void fail(std::string_view gotText, std::string_view expected) {
    if (state_ == State::Top) {
      typeError_ = Error(fmt::format("expected a JSON object, got {}", gotText));
    } else {
      typeError_ = Error(fmt::format("field \"{}\": expected {}, got {}", field_->key, expected, gotText));
    }
    state_ = State::Failed;
  }

  // A value of the wrong type for field_ (state FieldValue).
  void wrongType(ValueKind got) {
    if (field_->onWrongType == OnWrongType::Fail) {
      fail(got, expectedFor(field_->kind));
      return;
    }
    clearField();
    if (got == ValueKind::Object || got == ValueKind::Array) {
      skipDepth_ = 1;
      state_ = State::Skip;
    } else {
      state_ = State::Members;
    }
  }

  void beginContainer(ValueKind kind) {
    switch (state_) {
      case State::Top:
        if (kind == ValueKind::Object) {
          state_ = State::Members;
        } else {
          fail(kind, "object");
        }
        return;
      case State::FieldValue:
        // An unknown key holding an object or array: Skip counts nested openings until the
        // matching close.
        if (field_ == nullptr) {
          skipDepth_ = 1;
          state_ = State::Skip;
        } else if (kind == ValueKind::Object && isMap(field_->kind)) {
          clearField();  // a later duplicate replaces the whole map
          state_ = State::MapMembers;
        } else {
          wrongType(kind);
        }
        return;
      case State::Skip:
        ++skipDepth_;
        return;
      case State::MapValue:
        // A repeated key inside the map clears the earlier list, so the later array wins.
        if (kind == ValueKind::Array && field_->kind == FieldKind::ListMap) {
          list_ = &listMap()[key_];
          list_->clear();
          state_ = State::ListItems;
        } else {
          fail(kind, field_->kind == FieldKind::ListMap ? "array of strings" : "string");
        }
        return;
      case State::ListItems:
        fail(kind, "string");
        return;
      default:
        return;
    }
  }

  // In Members the closing brace can only be the top object's own, since every nested container
  // moves to another state.
  void endContainer() {
    switch (state_) {
      case State::Members:
        state_ = State::Done;
        break;
      case State::Skip:
        if (--skipDepth_ == 0) state_ = State::Members;
        break;
      case State::MapMembers:
        state_ = State::Members;
        break;
      case State::ListItems:
        state_ = State::MapMembers;
        break;
      default:
        break;
    }
  }

  // Only keys of the top object or of a map field are kept; keys in skipped values or after a
  // failure are dropped. Field keys are compared raw, while map keys are repaired because they are
  // stored.
  void keyPiece(std::string_view s, bool last) {
    if (state_ != State::Members && state_ != State::MapMembers) return;
    if (!inKey_) {
      key_.clear();
      inKey_ = true;
    }
    key_.append(s);
    if (!last) return;
    inKey_ = false;
    if (state_ == State::Members) {
      field_ = match(key_);
      state_ = State::FieldValue;
    } else {
      if (checkUTF8_) utf8::repair(key_);
      state_ = State::MapValue;
    }
  }

  // Picks where the string that begins now goes (nowhere when skipped).
  void beginString() {
    str_ = nullptr;
    switch (state_) {
      case State::Top:
        fail(ValueKind::String, "object");
        break;
      case State::FieldValue:
        if (field_ == nullptr) break;
        if (field_->kind == FieldKind::String) {
          str_ = &stringTarget();
          str_->clear();
        } else {
          wrongType(ValueKind::String);
        }
        break;
      case State::MapValue:
        if (field_->kind == FieldKind::StringMap) {
          str_ = &stringMap()[key_];
          str_->clear();
        } else {
          fail(ValueKind::String, "array of strings");
        }
        break;
      case State::ListItems:
        str_ = &list_->emplace_back();
        break;
      default:
        break;
    }
  }

  void stringPiece(std::string_view s, bool last) {
    if (!inString_) {
      inString_ = true;
      stringASCII_ = true;
      beginString();
    }
    // With alreadyValidUTF8 pieces are copied as they come; stringASCII_ stays true, so no repair
    // runs at the end.
    if (str_ != nullptr && !checkUTF8_) {
      str_->append(s);
    } else if (str_ != nullptr) {
      // Checked a cache-sized step at a time, just before the copy reads it again:
      // the full UTF-8 check at the end is needed only when a byte is not ASCII.
      constexpr size_t kStep = 64 * 1024;
      str_->reserve(str_->size() + s.size());
      for (size_t at = 0; at < s.size(); at += kStep) {
        const std::string_view step = s.substr(at, kStep);
        stringASCII_ = stringASCII_ && utf8::isASCII(step);
        str_->append(step);
      }
    }
    if (!last) return;
    inString_ = false;
    // An all-ASCII string is already valid UTF-8, so repair runs only once a non-ASCII byte has
    // been seen.
    if (str_ != nullptr && !stringASCII_) utf8::repair(*str_);
    str_ = nullptr;
    // A skipped string, for an unknown key or inside Skip, still moves FieldValue back to Members
    // here.
    if (state_ == State::FieldValue) {
      state_ = State::Members;
    } else if (state_ == State::MapValue) {
      state_ = State::MapMembers;
    }
  }

  // Keeps at most the first 40 characters across parts; a 100-digit number is quoted by its first
  // 40 digits.
  void rememberNumber(std::string_view s) {
    if (number_.size() < kMaxQuotedNumber) number_.append(s.substr(0, kMaxQuotedNumber - number_.size()));
  }

  void number(int64_t v, bool fitsInt64) {
    switch (state_) {
      case State::Top:
        fail(ValueKind::Number, "object");
        break;
      case State::FieldValue:
        if (field_ == nullptr) {
          state_ = State::Members;
        } else if (field_->kind == FieldKind::Int && fitsInt64) {
          *static_cast<int64_t*>(field_->target) = v;
          state_ = State::Members;
        } else if (field_->kind == FieldKind::Int) {
          fail("number " + number_, "integer");
        } else {
          wrongType(ValueKind::Number);
        }
        break;
      case State::MapValue:
      case State::ListItems:
        fail(ValueKind::Number, "string");
        break;
      default:
        break;
    }
    // Cleared after every number, even a skipped one, so the next quote starts empty.
    number_.clear();
  }

  void boolean(bool b) {
    switch (state_) {
      case State::Top:
        fail(ValueKind::Boolean, "object");
        break;
      case State::FieldValue:
        if (field_ == nullptr) {
          state_ = State::Members;
        } else if (field_->kind == FieldKind::Bool) {
          *static_cast<bool*>(field_->target) = b;
          state_ = State::Members;
        } else {
          wrongType(ValueKind::Boolean);
        }
        break;
      case State::MapValue:
      case State::ListItems:
        fail(ValueKind::Boolean, "string");
        break;
      default:
        break;
    }
  }

  // A field keeps its earlier value on null unless it is a map, which is cleared; inside a map,
  // null stores an empty value for the key.
  void null() {
    switch (state_) {
      case State::Top:
        state_ = State::Done;
        break;  // null reads as an all-empty record
      case State::FieldValue:
        if (field_ != nullptr && isMap(field_->kind)) clearField();
        state_ = State::Members;
        break;
      case State::MapValue:
        if (field_->kind == FieldKind::StringMap) {
          stringMap()[key_].clear();
        } else {
          listMap()[key_].clear();
        }
        state_ = State::MapMembers;
        break;
      case State::ListItems:
        list_->emplace_back();
        break;
      default:
        break;
    }
  }

  std::span<const FieldRef> fields_;
  const bool checkUTF8_;
  State state_ = State::Top;
  const FieldRef* field_ = nullptr;
  // Open containers inside the value being skipped.
  size_t skipDepth_ = 0;
  // The current key, reused for each key of the top object and of a map field.
  std::string key_;
  bool inKey_ = false;
  std::string* str_ = nullptr;
  bool inString_ = false;
  bool stringASCII_ = true;  // every piece of the current string so far
  std::vector<std::string>* list_ = nullptr;
  std::string number_;
  std::optional<Error> typeError_;
};

// The code unit of the \u escape at `at` (just past the backslash), or -1.
int escapedUnit(std::string_view text, size_t at) {
  // All four characters after 'u' must be hex: "u00e9" gives 0xE9, "u12g4" gives -1 because
  // from_chars stops before g.
  if (at + 5 > text.size() || text[at] != 'u') return -1;
  const char* digits = text.data() + at + 1;
  unsigned unit = 0;
  auto [end, err] = std::from_chars(digits, digits + 4, unit, 16);
  return err == std::errc() && end == digits + 4 ? static_cast<int>(unit) : -1;
}

}  // namespace

SurrogateRewrite replaceLoneSurrogates(std::span<char> text, bool more) {
  const std::string_view view(text.data(), text.size());
  // Everything counts as settled unless an escape cut short by the end is found.
  SurrogateRewrite result{text.size(), false};
  for (size_t i = 0; i < view.size(); ++i) {
    if (view[i] != '\\') continue;
    const size_t left = view.size() - i;
    // Cut short by the end: "\", "\u12", or a leading surrogate whose pair may follow.
    if (more && (left == 1 || (left < 6 && view[i + 1] == 'u'))) {
      result.settled = i;
      break;
    }
    const int unit = escapedUnit(view, i + 1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (more && left < 12 && (left == 6 || view[i + 6] == '\\')) {
        result.settled = i;
        break;
      }
      if (i + 7 < view.size() && view[i + 6] == '\\') {
        const int next = escapedUnit(view, i + 7);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          // Together with the loop's ++i this skips all twelve bytes of the pair.
          i += 11;  // a pair
          continue;
        }
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      std::memcpy(text.data() + i + 2, "fffd", 4);
      result.changed = true;
    }
    i += unit >= 0 ? 5 : 1;  // past the escape (a "\\" included)
  }
  return result;
}

namespace {

// The whole text is one write with more set to false. Checked in order: a syntax error, then bytes
// after the top-level value, then the handler's type error.
Status readOnce(std::string_view text, std::span<const FieldRef> fields, TextCheck check, error_code& ec) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  // Invalid bytes must reach the handler rather than fail the parse, so that they can be repaired.
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD by the handler
  bj::basic_parser<FieldsHandler> parser(options, fields, check);
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error(fmt::format("invalid JSON: {}", ec.message()));
  if (used != text.size()) {
    return Error(fmt::format("invalid JSON: unexpected data after the top-level value at offset {}", used));
  }
  if (parser.handler().typeError()) return *parser.handler().typeError();
  return Status::success();
}

}  // namespace

Status readObject(std::string_view text, std::span<const FieldRef> fields, TextCheck check) {
  error_code ec;
  Status read = readOnce(text, fields, check, ec);
  // A lone surrogate is read as U+FFFD, like invalid UTF-8; only a failed read looks for one.
  if (ec) {
    // The view is read-only and the rewrite works in place, hence the copy. Without a lone
    // surrogate the first error is returned; otherwise the second read's result is, whatever it
    // is.
    std::string repaired(text);
    if (replaceLoneSurrogates(repaired, false).changed) {
      error_code again;
      return readOnce(repaired, fields, check, again);
    }
  }
  return read;
}

}  // namespace corvane::protocol::json
