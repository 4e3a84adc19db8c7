#include "core/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace vardel {

bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

JsonText read_json_text(std::string_view text) {
  if (json_nesting_exceeds(text)) return {std::nullopt, true};
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return {};
  return {std::move(v), false};
}

std::optional<Json> parse_strict_json(std::string_view text) {
  if (json_nesting_exceeds(text)) return std::nullopt;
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
