#pragma once
// Typed member readers for the files and records this program reads strictly: a member of the
// wrong JSON type throws std::invalid_argument naming the key.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace vardel::json_read {

inline const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

[[noreturn]] inline void bad(const char* key) {
  throw std::invalid_argument(std::string("invalid value for ") + key);
}

inline std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

inline std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// Required members.
inline std::string req_string(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) bad(key);
  return v->get<std::string>();
}
inline std::uint64_t req_u64(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) bad(key);
  auto n = as_u64(*v);
  if (!n) bad(key);
  return *n;
}
inline double req_f64(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) bad(key);
  return v->get<double>();
}

// Optional members: missing gives the default; null is refused for booleans.
inline bool opt_bool(const Json& obj, const char* key, bool dflt) {
  const Json* v = member(obj, key);
  if (!v) return dflt;
  if (!v->is_boolean()) bad(key);
  return v->get<bool>();
}
// Missing or null: none.
inline std::optional<std::string> opt_string(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad(key);
  return v->get<std::string>();
}
inline std::optional<std::uint64_t> opt_u64(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  auto n = as_u64(*v);
  if (!n) bad(key);
  return n;
}
inline std::optional<std::int64_t> opt_i64(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  auto n = as_i64(*v);
  if (!n) bad(key);
  return n;
}
inline std::optional<double> opt_f64(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) bad(key);
  return v->get<double>();
}

// Parses text strictly: a key given twice in one object or text after the value throws
// std::invalid_argument (nlohmann's own parser keeps the last of two keys).
Json parse_strict(const std::string& text);

}  // namespace vardel::json_read
