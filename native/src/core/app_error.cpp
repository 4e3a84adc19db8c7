/*
 * Writes an AppError out in three forms: a JSON object, a short line, and a debug text whose
 * strings are quoted and escaped so that their ends stay visible.
 */
#include "core/app_error.h"

namespace vardel {

Json app_error_to_json(const AppError& e) {
  Json j = Json::object();
  j["code"] = e.code;
  j["message"] = e.message;
  return j;
}

std::string display(const AppError& e) { return e.code + ": " + e.message; }

namespace {
// A line break becomes a backslash and a letter, which keeps the debug text on one line; bytes
// without a case here, UTF-8 included, pass unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}
}  // namespace

std::string debug(const AppError& e) {
  return "AppError { code: " + quoted(e.code) + ", message: " + quoted(e.message) + " }";
}

}  // namespace vardel
