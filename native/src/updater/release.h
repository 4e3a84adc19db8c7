#pragma once
// The release description the update host serves at the manifest's endpoint, and semantic-version
// precedence.
//
// The description: one JSON object {"version", "notes" (text or null), "url", "signature"},
// read strictly (no duplicate key, nothing after it). "signature" is the text of the archive's
// ".minisig" file. Pure functions; callable from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace vardel::update {

inline constexpr std::size_t kMaxVersionChars = 64;
inline constexpr std::size_t kMaxNotesBytes = 16 * 1024;
inline constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// A semantic version 2.0.0 of at most 64 characters.
bool is_semantic_version(std::string_view text);

// Precedence of two semantic versions: negative, 0 or positive as a is lower, equal or higher.
// Build metadata does not count. Both must be semantic versions.
int compare_versions(std::string_view a, std::string_view b);

// Reads the description. Fails with "invalid_release" and a text naming what is wrong: not
// JSON, a missing or mistyped field, a version that is not a semantic version of at most 64
// characters, notes over 16 KiB, or an address that is not https.
Result<Release> parse_release(std::string_view body);

}  // namespace vardel::update
