#include "devservice/byte_ranges.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

namespace vardel::devservice {

namespace {

struct Spec {
  std::optional<std::uint64_t> first, last;  // "first-last", "first-" or "-last" (a suffix length)
};

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A run of digits. One too large for 64 bits stands for the largest number: as a position or a
// suffix length it lies past the end of anything served, which is what it says.
std::optional<std::uint64_t> number(const std::string& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The one range of a "bytes=" header, or nothing (no such unit, several ranges, bad syntax).
std::optional<Spec> parse(const std::string& header) {
  const std::string value = trimmed(header);
  auto eq = value.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string unit = trimmed(value.substr(0, eq));
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string set = trimmed(value.substr(eq + 1));
  if (unit != "bytes" || set.find(',') != std::string::npos) return std::nullopt;
  auto dash = set.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string a = trimmed(set.substr(0, dash)), b = trimmed(set.substr(dash + 1));
  Spec spec;
  if (!a.empty() && !(spec.first = number(a))) return std::nullopt;
  if (!b.empty() && !(spec.last = number(b))) return std::nullopt;
  if (!spec.first && !spec.last) return std::nullopt;
  if (spec.first && spec.last && *spec.last < *spec.first) return std::nullopt;
  return spec;
}

}  // namespace

void answer_byte_range(const std::optional<std::string>& range, Reply& reply) {
  if (reply.status != 200) return;
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  const std::optional<Spec> spec = range ? parse(*range) : std::nullopt;
  if (!spec) return;
  const std::uint64_t size = reply.file ? reply.file->length : reply.body.size();
  // A suffix of N bytes starts N from the end; "-0" asks for nothing.
  std::uint64_t first = spec->first ? *spec->first : size - std::min(*spec->last, size);
  if (!spec->first && *spec->last == 0) first = size;
  if (first >= size) {
    reply.status = 416;
    reply.body.clear();
    reply.file.reset();
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  const std::uint64_t last = spec->first && spec->last ? std::min(*spec->last, size - 1) : size - 1;
  reply.status = 206;
  if (reply.file) {
    reply.file->offset += first;
    reply.file->length = last - first + 1;
  } else {
    reply.body = reply.body.substr(first, last - first + 1);
  }
  reply.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
}

}  // namespace vardel::devservice
