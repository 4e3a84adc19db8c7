// The computer's name for a device link: PRETTY_HOSTNAME of /etc/machine-info (what the
// desktop's settings call the device name), else the host name.
#include <unistd.h>

#include <climits>
#include <fstream>

#include "auth/auth.h"
#include "config/app_config.h"
#include "core/utf8.h"

namespace vardel {

namespace {

// Finds a name for the computer and brings such a name into a presentable form.
// computer_pretty_name yields raw text or nothing; device_name_from accepts either, works on whole
// code points so that trimming and shortening cannot split a character, and encodes the rest again
// through append_utf8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+FFFD takes this branch and becomes EF BF BD.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The value of an environment-style assignment: quoted ("..." with backslash escapes, or
// '...') or bare.
std::string unquote(std::string_view v) {
  std::string out;
  if (!v.empty() && v.front() == '\'') {
    auto end = v.find('\'', 1);
    // The count is end - 1 because the text starts at index 1: for 'ab' the closing quote is at 3,
    // so 2 characters are taken. Without a closing quote the rest of the line is the value.
    return std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  bool quoted = !v.empty() && v.front() == '"';
  for (std::size_t i = quoted ? 1 : 0; i < v.size(); ++i) {
    char c = v[i];
    if (quoted && c == '"') break;
    // The escaped character skips the quote test above, so "a\"b" gives a"b. A backslash at the
    // very end is kept.
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> computer_pretty_name(const std::string& machine_info) {
  std::ifstream in(machine_info);
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string value = unquote(l.substr(std::string_view("PRETTY_HOSTNAME=").size()));
    // A blank value does not end the search: a later assignment or the host name can still serve.
    if (!trim_unicode_white_space(value).empty()) return value;
  }
  // The zeroed last byte is withheld from gethostname, so the name is terminated even if cut
  // short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
  return std::nullopt;
}

std::string device_name_from(const std::optional<std::string>& raw) {
  // Decode, with U+FFFD for every malformed sequence.
  std::u32string chars;
  if (raw) {
    std::size_t i = 0;
    while (i < raw->size()) chars.push_back(utf8_next(*raw, i).value_or(U'\uFFFD'));
  }
  auto is_space = [](char32_t c) { return is_unicode_white_space(c); };
  auto begin = chars.begin(), end = chars.end();
  while (begin != end && is_space(*begin)) ++begin;
  while (end != begin && is_space(*(end - 1))) --end;
  // Counts code points, not bytes. The cut can leave white space at the end, hence the second
  // trim: with a space in 120th place, at most 119 remain.
  if (end - begin > 120) end = begin + 120;
  while (end != begin && is_space(*(end - 1))) --end;
  if (begin == end) return "This computer";
  std::string out;
  for (auto it = begin; it != end; ++it) append_utf8(out, *it);
  return out;
}

}  // namespace vardel
