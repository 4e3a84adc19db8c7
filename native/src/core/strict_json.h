#pragma once
// Strict reading of JSON replies: one value, surrounding white space allowed, nothing after it,
// and no object holding the same key twice (the plain parser would keep the last one).
#include <optional>
#include <string_view>

#include "core/json.h"

namespace vardel {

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
