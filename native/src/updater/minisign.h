#pragma once
// Checking minisign signatures with libsodium: Ed25519 over the BLAKE2b-512 hash of the data
// (the prehashed form, "ED") or over the data itself (the legacy form, "Ed"), made by the key
// whose id the signature names, and the global signature over the signature and its trusted
// comment, so the comment cannot be changed either.
//
// Callable from any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace vardel::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The key as the build carries it: the base64 text of a minisign public-key file (its comment
// line and its key line). Fails with "invalid_key".
Result<PublicKey> parse_public_key(std::string_view base64_of_key_file);

// Checks sig_text (the text of a ".minisig" file) over data with key. Returns the trusted
// comment (the text after "trusted comment: ") once everything verified. Fails with the code
// "signature" and a text saying what did not hold.
Result<std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view sig_text);

// The same check over the whole file open as fd (read with pread from its start), without
// reading it into memory.
Result<std::string> verify_signature_of_file(const PublicKey& key, int fd, std::string_view sig_text);

// True when the trusted comment holds the field "version:<version>" whole (fields are separated
// by tabs or spaces), so "version:10.3.0" does not count for "0.3.0".
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

}  // namespace vardel::update
