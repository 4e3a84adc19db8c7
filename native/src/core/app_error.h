#pragma once
// AppError: the one failure value of the program, and Result<T>, a value or an AppError.
#include <string>
#include <utility>
#include <variant>

#include "core/json.h"

namespace vardel {

struct AppError {
  std::string code;     // stable snake_case code the page and the program test
  std::string message;  // a complete sentence for the user

  bool operator==(const AppError&) const = default;
};

// {"code": ..., "message": ...}, exactly these keys in this order.
Json app_error_to_json(const AppError& e);
// "code: message"
std::string display(const AppError& e);
// AppError { code: "…", message: "…" }
std::string debug(const AppError& e);

// Messages shared by several subsystems; each raises the code itself.
namespace msg {
inline constexpr const char* kNetwork = "Could not reach Vardel. Check your connection and try again.";
inline constexpr const char* kRejected = "Vardel refused the request.";
inline constexpr const char* kNotFound = "Vardel could not find that.";
inline constexpr const char* kSignedOut = "Sign in to Vardel to continue.";
inline constexpr const char* kServer = "Vardel is having trouble right now. Try again shortly.";
inline constexpr const char* kInvalidResponse = "Vardel sent a reply this app could not read.";
inline constexpr const char* kBrowserFailed = "Your browser did not open. Open the address shown yourself.";
}  // namespace msg

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const AppError& error() const& { return std::get<1>(v_); }
  AppError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const AppError& error() const& { return error_; }
  AppError&& error() && { return std::move(error_); }

 private:
  AppError error_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace vardel
