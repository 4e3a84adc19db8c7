/*
 * Hashes bytes with libsodium and wraps the digest's standard base64 as a quoted policy source, or
 * returns an empty string when libsodium cannot initialise.
 */
#include "support/script_hash.h"

#include <sodium.h>

namespace vardel::test {

std::string sha256_source(std::string_view data) {
  if (sodium_init() < 0) return {};
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace vardel::test
