#pragma once
// Strict reading of JSON replies: one value, surrounding white space allowed, nothing after it,
// and no object holding the same key twice (the plain parser would keep the last one).
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace vardel {

// The deepest nesting of arrays and objects the program reads. Deeper text is refused before
// anything is built from it: a value nested that deep would exhaust the stack of whatever walks
// it afterwards (copying it, writing it out, comparing it).
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether the text opens arrays and objects more than max_depth deep (text in strings, escapes
// included, does not count). Reads the text once, keeps nothing.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// A command's JSON, from the driver's input lines and the page's requests alike: the value, or
// why it was refused.
struct JsonText {
  std::optional<Json> value;
  bool too_deep = false;  // refused for its nesting: kTooDeepText
};
JsonText read_json_text(std::string_view text);
inline constexpr const char* kTooDeepText = "it nests arrays and objects more than 64 deep";

// The value of one key of the outermost object, for text that may nest too deep to be read
// whole (a refusal can still name the request's "id"). Reads the text once without building any
// of it but that value, at any depth. Nothing when the text is not one JSON object, the key is
// missing there, or its value is an array or an object; for a key given twice, the last value,
// as the plain parser keeps it.
std::optional<Json> top_level_scalar(std::string_view text, const std::string& key);

// Nothing also for text nested deeper than kMaxJsonDepth.
std::optional<Json> parse_strict_json(std::string_view text);

// Readers for the fields of a record read from a reply. Each throws RecordError when the key
// is missing or holds a value of another JSON type; the caller turns that into its own code.
struct RecordError {};

const Json& record_object(const Json& v);
std::string required_string_field(const Json& obj, const char* key);
// A string, or null; a missing key counts as null.
std::optional<std::string> nullable_string_field(const Json& obj, const char* key);
// A non-negative JSON integer (no fraction, no exponent form that makes a float).
std::uint64_t required_unsigned_field(const Json& obj, const char* key);

}  // namespace vardel
