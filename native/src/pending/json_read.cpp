#include "pending/json_read.h"

#include <set>
#include <vector>

namespace vardel::json_read {

Json parse_strict(const std::string& text) {
  std::vector<std::set<std::string>> keys;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end: if (!keys.empty()) keys.pop_back(); break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          throw std::invalid_argument("duplicate key " + parsed.get<std::string>());
        break;
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text, cb, true, false);
  } catch (const Json::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

}  // namespace vardel::json_read
