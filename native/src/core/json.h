#pragma once
// The one JSON type of the program. Ordered, because replies, payloads and files keep the key
// order their records declare (nlohmann::json would sort the keys).
#include <nlohmann/json.hpp>

namespace vardel {
using Json = nlohmann::ordered_json;
}  // namespace vardel
