#pragma once
// The application's per-user folders, named after the identifier "io.vardel.recorder":
//   data: ${XDG_DATA_HOME:-$HOME/.local/share}/io.vardel.recorder
//   log:  ${XDG_STATE_HOME:-$HOME/.local/state}/io.vardel.recorder
// Without a usable home (and no XDG override) a folder cannot be found.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vardel {

inline constexpr const char* kAppIdentifier = "io.vardel.recorder";

class Folders {
 public:
  using Env = std::function<std::optional<std::string>(const std::string&)>;
  // Reads the process environment.
  Folders();
  explicit Folders(Env env) : env_(std::move(env)) {}

  std::optional<std::filesystem::path> data_dir() const;
  std::optional<std::filesystem::path> log_dir() const;

 private:
  std::optional<std::filesystem::path> base(const char* xdg_var, const char* home_rel) const;
  Env env_;
};

}  // namespace vardel
