#pragma once
// UTF-8 helpers for the checks on addresses and settings.
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace vardel {

// Decodes the code point starting at s[i]; advances i. Nothing for a malformed sequence
// (i then moves past one byte).
std::optional<char32_t> utf8_next(std::string_view s, std::size_t& i);

// Unicode White_Space, on code points.
bool is_unicode_white_space(char32_t c);

// s without leading and trailing Unicode white space (decoded as UTF-8).
std::string_view trim_unicode_white_space(std::string_view s);

// True when s holds a Unicode white-space character or a control character
// (U+0000..U+001F, U+007F..U+009F).
bool has_space_or_control(std::string_view s);

// The words of s between runs of Unicode white space.
std::vector<std::string_view> split_unicode_white_space(std::string_view s);

// s with every malformed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace vardel
