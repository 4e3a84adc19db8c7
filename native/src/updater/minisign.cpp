/*
 * Checks minisign signatures in two stages. Parsing settles the form, the algorithm and the key
 * id; then the Ed25519 signature is checked over the data or its hash, and a second, global
 * signature over the first one plus the trusted comment. The comment is returned only when both
 * verify, so a caller can rely on its text, for example to look for a version in it. The memory
 * and file variants share these stages and differ in how they feed the data in.
 */
#include "updater/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace vardel::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The final space belongs to the prefix: parse_signature cuts off exactly this length, and the
// global signature covers only what follows.
constexpr std::string_view kTrusted = "trusted comment: ";

AppError signature_error(std::string text) { return {"signature", std::move(text)}; }

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already initialised, so any result from 0 up is good.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Four characters give three bytes, and the extra 3 leave room for an incomplete last group: 56
  // characters get a 45-byte buffer and decode to 42.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success, so this comparison is what rejects the rest.
  if (end != text.data() + text.size()) return std::nullopt;  // trailing text
  out.resize(len);
  return out;
}

// The lines of a small text file; a final line feed ends the last line, "\r\n" counts as one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_of_key_file) {
  if (!sodium_ready()) return AppError{"invalid_key", "libsodium could not be initialised"};
  auto file = base64_decode(base64_of_key_file);
  if (!file) return AppError{"invalid_key", "the public key is not base64"};
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return AppError{"invalid_key", "the public key is not a minisign public-key file"};
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte key, which explains
  // the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return AppError{"invalid_key", "the public key is not an Ed25519 minisign key"};
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

// comment and global_line are views into the caller's signature text, so that text must stay alive
// as long as this does. ed_sig skips 2 + 8 bytes and may be called only once sig has its checked
// length of 74.
struct ParsedSignature {
  bool prehashed = false;
  std::vector<unsigned char> sig;  // algorithm, key id, Ed25519 signature
  std::string_view comment;
  std::string_view global_line;
  const unsigned char* ed_sig() const { return sig.data() + 10; }
};

Result<ParsedSignature> parse_signature(const PublicKey& key, std::string_view sig_text) {
  if (!sodium_ready()) return signature_error("libsodium could not be initialised");
  auto lines = lines_of(sig_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return signature_error("the signature is not a minisign signature");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return signature_error("the signature is not a minisign signature");
  // Only the case of the second letter tells the forms apart: "ED" signs a hash of the data, "Ed"
  // the data itself.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return signature_error("the signature uses an unknown algorithm");
  // The key id is just a label; comparing it gives a clearer error than a failed verification
  // would, and proves nothing about the data.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return signature_error("the signature was made with another key");
  return ParsedSignature{prehashed, std::move(*sig), lines[2].substr(kTrusted.size()), lines[3]};
}

// message must already be in the form the algorithm calls for: the 64-byte hash when prehashed,
// otherwise the whole data.
bool signs(const PublicKey& key, const ParsedSignature& p, const unsigned char* message, std::size_t size) {
  return crypto_sign_verify_detached(p.ed_sig(), message, size, key.key.data()) == 0;
}

// The rest of a check once the data verified: the global signature over the signature and its
// trusted comment.
Result<std::string> trusted_comment(const PublicKey& key, const ParsedSignature& p) {
  auto global = base64_decode(p.global_line);
  if (!global || global->size() != crypto_sign_BYTES) return signature_error("the signature is not a minisign signature");
  // Joining the 64 signature bytes and the comment ties the two together: a comment taken from
  // another signature fails here, even one made with the same key.
  std::vector<unsigned char> signed_part(p.ed_sig(), p.ed_sig() + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), p.comment.begin(), p.comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return signature_error("the trusted comment of the signature does not verify");
  return std::string(p.comment);
}

}  // namespace

Result<std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view sig_text) {
  auto p = parse_signature(key, sig_text);
  if (!p) return std::move(p).error();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  bool good;
  if (p->prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // An unkeyed BLAKE2b hash at its full 64 bytes; the file variant must use the same length and
    // no key to reach the same result.
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    good = signs(key, *p, hash, sizeof hash);
  } else {
    good = signs(key, *p, bytes, data.size());
  }
  if (!good) return signature_error("the signature does not match the archive");
  return trusted_comment(key, *p);
}

Result<std::string> verify_signature_of_file(const PublicKey& key, int fd, std::string_view sig_text) {
  auto p = parse_signature(key, sig_text);
  if (!p) return std::move(p).error();
  bool good;
  if (p->prehashed) {
    // The hash is taken piece by piece: the file is never held in memory.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(64 * 1024);
    for (off_t at = 0;;) {
      // pread leaves the descriptor's file position alone. A file of 150000 bytes arrives as at
      // most 65536 bytes a call, and the loop ends at the read that returns 0, so short reads do
      // no harm.
      ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return signature_error("the archive could not be read: " + std::string(std::strerror(errno)));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
      at += n;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    good = signs(key, *p, hash, sizeof hash);
  } else {
    // The legacy form signs the data itself, which libsodium needs whole: the file is mapped.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return signature_error("the archive could not be read: " + std::string(std::strerror(errno)));
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is checked as an empty message.
    if (size == 0) {
      good = signs(key, *p, nullptr, 0);
    } else {
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) return signature_error("the archive could not be read: " + std::string(std::strerror(errno)));
      good = signs(key, *p, static_cast<const unsigned char*>(map), size);
      ::munmap(map, size);
    }
  }
  if (!good) return signature_error("the signature does not match the archive");
  return trusted_comment(key, *p);
}

// Compares whole words separated by spaces or tabs. With version "1.2.3", the comment "timestamp:5
// version:1.2.3" matches at its second word, while "version:1.2.30" does not, as a plain substring
// search would wrongly allow.
bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    // For the last word end is npos, and substr then takes all that remains.
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return false;
}

}  // namespace vardel::update
