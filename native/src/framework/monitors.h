#pragma once
// The framework's monitor list: each monitor's name, position and size in physical pixels and
// its scale factor.
#include <cstdint>
#include <string>

namespace vardel {

struct Monitor {
  std::string name;  // may be empty when the system gives none
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;

  bool operator==(const Monitor&) const = default;
};

}  // namespace vardel
