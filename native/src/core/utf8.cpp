/*
 * Decodes UTF-8 one code point at a time and builds trimming, splitting, checking and repair on
 * top of that. The helpers go through utf8_next, which moves on by at least one byte even when it
 * fails, so their forward loops end on any input. The string views handed back point into the
 * caller's text, which must outlive them.
 */
#include "core/utf8.h"

namespace vardel {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<char32_t> utf8_next(std::string_view s, std::size_t& i) {
  // The caller must make sure that i < s.size().
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The leading bits give the length: 0xE2 >> 4 is 0xE, so three bytes. A continuation byte in
  // first place gives 0.
  int len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  // Keeps the payload bits of the first byte, 0x0F for length 3. E2 82 AC gives 0x2, then 0x82,
  // then 0x20AC.
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Moves one byte only, so the byte that broke the sequence is read again as a possible
      // start.
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    auto c = utf8_next(s, next);
    if (!c || !is_unicode_white_space(*c)) break;
    start = next;
  }
  s.remove_prefix(start);
  // Trailing: step back over continuation bytes to each code point's start.
  while (!s.empty()) {
    // Steps back at most three bytes, the distance to the start of a four-byte sequence. For a
    // text ending in C2 A0, begin lands on C2 and both bytes go.
    std::size_t begin = s.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && s.size() - begin < 4) --begin;
    std::size_t i = begin;
    auto c = utf8_next(s, i);
    // The decoded character must end exactly at the end of s; otherwise stray bytes follow it and
    // trimming stops.
    if (!c || i != s.size() || !is_unicode_white_space(*c)) break;
    s.remove_suffix(s.size() - begin);
  }
  return s;
}

bool has_space_or_control(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = utf8_next(s, i);
    // Malformed bytes are stepped over, and the search goes on behind them.
    if (!c) continue;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || is_unicode_white_space(*c)) return true;
  }
  return false;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (utf8_next(s, i)) out.append(s.substr(start, i - start));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    auto c = utf8_next(s, i);
    // Malformed bytes are not space, so they stay part of a word.
    bool space = c && is_unicode_white_space(*c);
    if (space && word != std::string_view::npos) {
      words.push_back(s.substr(word, at - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = at;
    }
  }
  // The last word has no space after it to close it.
  if (word != std::string_view::npos) words.push_back(s.substr(word));
  return words;
}

}  // namespace vardel
