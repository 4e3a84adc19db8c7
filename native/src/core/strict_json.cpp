#include "core/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace vardel {

std::optional<Json> parse_strict_json(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  // Strict mode refuses anything but white space after the value.
  Json v = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (v.is_discarded() || duplicate) return std::nullopt;
  return v;
}

const Json& record_object(const Json& v) {
  if (!v.is_object()) throw RecordError{};
  return v;
}

std::string required_string_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) throw RecordError{};
  return it->get<std::string>();
}

std::optional<std::string> nullable_string_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw RecordError{};
  return it->get<std::string>();
}

std::uint64_t required_unsigned_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw RecordError{};
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned; a signed one here is negative.
  throw RecordError{};
}

}  // namespace vardel
