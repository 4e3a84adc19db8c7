/*
 * Reads JSON text under limits the plain parser does not set. read_json_text and parse_strict_json
 * scan the nesting first and only then build a value; the second also refuses repeated keys.
 * top_level_scalar skips that scan, since it follows parser events and builds no tree. The field
 * readers at the end take a parsed record and throw RecordError, which their caller has to catch.
 */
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
      // With a limit of 64 the 65th open bracket ends the scan, and the rest of the text is not
      // read.
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Kinds of bracket are not matched up, which is left to the parser. The check for depth > 0
      // keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return false;
}

JsonText read_json_text(std::string_view text) {
  if (json_nesting_exceeds(text)) return {std::nullopt, true};
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Neither a value nor too_deep: this is how a caller tells a syntax error from text nested too
  // deep.
  if (v.is_discarded()) return {};
  return {std::move(v), false};
}

namespace {

// Follows the nesting by events alone (nlohmann's SAX parser keeps its own nesting as bits, not
// on the call stack) and keeps only the scalar that follows the key at the outermost level.
class TopLevelScalar final : public nlohmann::json_sax<Json> {
 public:
  // Keeps a reference, so the key must outlive the reader.
  explicit TopLevelScalar(const std::string& key) : key_(key) {}
  std::optional<Json> found;
  bool outer_is_object = false;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) outer_is_object = true;
    return open();
  }
  bool key(string_t& k) override {
    // Marks the very next event as the value sought. In {"a":{"id":1}} the key "id" arrives at
    // depth 2 and is not taken.
    wanted_ = depth_ == 1 && k == key_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse fail, so a scalar found before the error is not handed out.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(Json v) {
    // A later duplicate overwrites the earlier value. A JSON null is stored as a value too, which
    // differs from an empty found.
    if (wanted_ && depth_ == 1) found = std::move(v);
    wanted_ = false;
    return true;
  }
  bool open() {
    if (wanted_ && depth_ == 1) found.reset();  // the later value is an array or an object
    wanted_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  const std::string& key_;
  std::size_t depth_ = 0;
  bool wanted_ = false;
};

}  // namespace

std::optional<Json> top_level_scalar(std::string_view text, const std::string& key) {
  TopLevelScalar reader(key);
  if (!Json::sax_parse(text.begin(), text.end(), &reader) || !reader.outer_is_object) return std::nullopt;
  return reader.found;
}

std::optional<Json> parse_strict_json(std::string_view text) {
  if (json_nesting_exceeds(text)) return std::nullopt;
  // One set of keys for each object still open, innermost last, so [{"a":1},{"a":2}] passes and
  // {"a":1,"a":2} does not.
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
  // Run this before the field readers: find on a non-object returns end(), which
  // nullable_string_field would take for a missing key.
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
  // 5 passes, while 5.0 and 5e0 are stored as floats and refused, as is an integer too large for
  // 64 bits.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned; a signed one here is negative.
  throw RecordError{};
}

}  // namespace vardel
