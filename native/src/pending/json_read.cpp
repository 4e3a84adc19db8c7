/*
 * Turns the strict parser's empty result into the exception the typed member readers throw too.
 */
#include "pending/json_read.h"

#include "core/strict_json.h"

namespace vardel::json_read {

Json parse_strict(const std::string& text) {
  auto j = parse_strict_json(text);
  if (!j) throw std::invalid_argument("not one strict JSON value");
  return std::move(*j);
}

}  // namespace vardel::json_read
