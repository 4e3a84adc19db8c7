/*
 * Reads semantic versions and turns the body the update host serves into a checked Release. parse
 * cuts a version into views of the caller's text and refuses malformed ones; is_semantic_version
 * asks only whether that worked, while compare_versions ranks two results part by part.
 * parse_release narrows step by step: size, JSON, field types, then values, so a Release it
 * returns has a valid version, notes within their cap and an https address.
 */
#include "updater/release.h"

#include <vector>

#include "core/strict_json.h"

namespace vardel::update {

namespace {

// The views point into the text given to parse, so a Parsed must not outlive it. pre stays empty
// when there is no pre-release, which compare_pre relies on.
struct Parsed {
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;
};

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// A numeric part: digits without a leading zero (a lone "0" is fine).
bool is_numeric(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, so
// the callers' checks on each piece refuse stray dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Parsed> parse(std::string_view text) {
  if (text.size() > kMaxVersionChars) return std::nullopt;
  // Build metadata is cut off before the dash is looked for, since it may hold one itself:
  // "1.0.0+a-b" has no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (!is_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Parsed p;
  // Only the first dash separates: "1.0.0-rc-1" has the single identifier "rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    p.pre = split_dots(text.substr(dash + 1));
    // "1.0.0-01" is refused for its leading zero, but "1.0.0-0a" passes because "0a" is not all
    // digits.
    for (auto id : p.pre)
      if (!is_identifier(id) || (is_digits(id) && !is_numeric(id))) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  for (auto n : core)
    if (!is_numeric(n)) return std::nullopt;
  p.major = core[0];
  p.minor = core[1];
  p.patch = core[2];
  return p;
}

// Digit strings without leading zeros compare by length first, so no number can overflow.
int compare_numbers(std::string_view a, std::string_view b) {
  // "9" against "10": one digit against two gives -1, where a plain text comparison would put "9"
  // higher.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // A version without a pre-release ranks above one with it.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]), bn = is_digits(b[i]);
    int c;
    if (an && bn) c = compare_numbers(a[i], b[i]);
    else if (an != bn) c = an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    else c = a[i].compare(b[i]) < 0 ? -1 : (a[i] == b[i] ? 0 : 1);
    if (c != 0) return c;
  }
  // With the shared identifiers equal, the longer list ranks higher: "alpha" is below "alpha.1".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

AppError invalid(std::string text) { return {"invalid_release", std::move(text)}; }

}  // namespace

bool is_semantic_version(std::string_view text) { return parse(text).has_value(); }

int compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse(a), pb = parse(b);
  // 0 also comes back when either text does not parse, so a caller that must tell this from
  // equality checks with is_semantic_version first.
  if (!pa || !pb) return 0;
  if (int c = compare_numbers(pa->major, pb->major)) return c;
  if (int c = compare_numbers(pa->minor, pb->minor)) return c;
  if (int c = compare_numbers(pa->patch, pb->patch)) return c;
  return compare_pre(pa->pre, pb->pre);
}

Result<Release> parse_release(std::string_view body) {
  if (body.size() > kMaxDescriptionBytes) return invalid("the release description is larger than 64 KiB");
  auto json = parse_strict_json(body);
  if (!json) return invalid("the release description is not JSON");
  Release r;
  try {
    const Json& obj = record_object(*json);
    r.version = required_string_field(obj, "version");
    r.notes = nullable_string_field(obj, "notes");
    r.url = required_string_field(obj, "url");
    r.signature = required_string_field(obj, "signature");
  } catch (const RecordError&) {
    return invalid("the release description lacks a field or has one of the wrong type");
  }
  if (!is_semantic_version(r.version))
    return invalid("the release version is not a semantic version of at most 64 characters");
  if (r.notes && r.notes->size() > kMaxNotesBytes) return invalid("the release notes are longer than 16 KiB");
  if (!r.url.starts_with("https://")) return invalid("the release archive's address is not https");
  return r;
}

}  // namespace vardel::update
