// minisign signatures, checked in memory and from a file against signatures the minisign command makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/release_fixtures.h"
#include "updater/minisign.h"
#include "updater/release.h"

namespace vardel::update {
namespace {

using test::SigningKey;

// The data in a file of its own, open for reading; -1 when it cannot be made.
int file_of(const test::TempDir& dir, const std::string& data) {
  // Writes to a fixed name, so a second call with the same folder would replace the first data.
  // The tests use a new folder for each file.
  test::write_file(dir / "archive", data);
  return ::open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC);
}

// Runs the same data through both signature forms and both ways of checking. In memory and from a
// file the result must be the same trusted comment.
TEST(UpdateSignature, PrehashedAndLegacySignaturesOfTheMinisignCommandVerifyInMemoryAndFromAFile) {
  SigningKey key;
  auto pk = parse_public_key(key.pubkey_base64());
  ASSERT_TRUE(pk) << pk.error().message;
  // Longer than one piece of the file's hashing.
  std::string data(200 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which doesn't line up with pieces of a power of two, so
  // pieces hashed twice, skipped or swapped would change the result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  std::string flipped = data;
  // The changed bit lies 150 KiB into about 200 KiB, where a check that stopped after the first
  // piece would miss it.
  flipped[150 * 1024] ^= 0x01;
  for (bool legacy : {false, true}) {
    const char* form = legacy ? "legacy" : "prehashed";
    std::string sig = key.sign(data, "timestamp:1\tversion:0.3.0\tfile:a.tar.gz", legacy);
    auto comment = verify_signature(*pk, data, sig);
    ASSERT_TRUE(comment) << form << ": " << comment.error().message;
    EXPECT_EQ(*comment, "timestamp:1\tversion:0.3.0\tfile:a.tar.gz");

    test::TempDir dir;
    int fd = file_of(dir, data);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 0, SEEK_END);  // read from the start whatever the offset
    auto from_file = verify_signature_of_file(*pk, fd, sig);
    ::close(fd);
    ASSERT_TRUE(from_file) << form << ": " << from_file.error().message;
    EXPECT_EQ(*from_file, *comment);

    test::TempDir bad_dir;
    fd = file_of(bad_dir, flipped);
    auto bad = verify_signature_of_file(*pk, fd, sig);
    ::close(fd);
    ASSERT_FALSE(bad) << form;
    EXPECT_EQ(bad.error().message, "the signature does not match the archive") << form;
  }
}

// A good signature is kept fixed while the data, the key, the trusted comment and the signature
// text are changed one at a time.
TEST(UpdateSignature, EveryChangeOfDataSignatureOrKeyIsRefused) {
  SigningKey key, other;
  auto pk = parse_public_key(key.pubkey_base64());
  auto other_pk = parse_public_key(other.pubkey_base64());
  ASSERT_TRUE(pk && other_pk);
  const std::string data(1000, 'x');
  const std::string sig = key.sign(data, "version:0.3.0");

  std::string flipped = data;
  flipped[500] ^= 0x01;
  EXPECT_FALSE(verify_signature(*pk, flipped, sig));
  EXPECT_FALSE(verify_signature(*pk, data.substr(0, 999), sig));
  auto wrong_key = verify_signature(*other_pk, data, sig);
  ASSERT_FALSE(wrong_key);
  // A wrong key has a message of its own, apart from the one for changed data, so the two causes
  // can be told apart.
  EXPECT_EQ(wrong_key.error().message, "the signature was made with another key");

  // A trusted comment changed after signing breaks the global signature.
  std::string changed = sig;
  // Both texts have 13 characters, so only the content changes and not the layout of the
  // signature.
  changed.replace(changed.find("version:0.3.0"), 13, "version:9.3.0");
  auto comment = verify_signature(*pk, data, changed);
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().code, "signature");

  // An empty text, one without the expected form and one cut off halfway must all come back as
  // errors.
  for (std::string broken : {std::string(), std::string("not a signature"), sig.substr(0, sig.size() / 2)})
    EXPECT_FALSE(verify_signature(*pk, data, broken)) << broken;
}

TEST(UpdateSignature, KeysThatAreNotMinisignPublicKeyFilesAreRefused) {
  // The inputs fail in different ways but share one error code, so callers have a single case to
  // handle.
  for (const char* bad : {"", "!!!", "RWQRgsM7/97aKlygP+Tp/iFT2JUpGNz1Z5MrydSSqVYY5HRjY9feZkM4", "aGVsbG8="}) {
    auto pk = parse_public_key(bad);
    ASSERT_FALSE(pk) << bad;
    EXPECT_EQ(pk.error().code, "invalid_key");
  }
}

// The field must be bounded by a tab, a space or an end of the comment. "version:0.3.0-rc.1"
// begins with the wanted text and "xversion:0.3.0" ends with it, yet neither names version 0.3.0.
TEST(UpdateSignature, SignedVersionIsMatchedAsAWholeField) {
  struct Case {
    const char* comment;
    const char* version;
    bool names;
  } cases[] = {
      {"version:0.3.0", "0.3.0", true},
      {"timestamp:5\tversion:0.3.0\tfile:x", "0.3.0", true},
      {"a version:0.3.0 b", "0.3.0", true},
      {"version:10.3.0", "0.3.0", false},
      {"version:0.3.0-rc.1", "0.3.0", false},
      {"xversion:0.3.0", "0.3.0", false},
      {"timestamp:5", "0.3.0", false},
      {"", "0.3.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_comment_names_version(c.comment, c.version), c.names) << c.comment;
}

// Numbers compare as numbers, so 0.2.10 is above 0.2.2 and beta.11 above beta.2. A numeric part
// ranks below a word, and a pre-release below its release. The last entry begins with a number too
// large for 64 bits, so the comparison can't depend on converting it to an integer.
TEST(UpdateRelease, VersionPrecedenceFollowsSemanticVersioning) {
  // Each version ranks below the next.
  const char* ordered[] = {"0.2.2",       "0.2.10",      "0.3.0-alpha", "0.3.0-alpha.1", "0.3.0-alpha.beta",
                           "0.3.0-beta",  "0.3.0-beta.2", "0.3.0-beta.11", "0.3.0-rc.1",    "0.3.0",
                           "1.0.0",       "10.0.0",      "99999999999999999999.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare_versions(ordered[i], ordered[i + 1]), 0) << ordered[i] << " < " << ordered[i + 1];
    // Compared the other way round as well, since a sort or an update check needs both answers to
    // agree.
    EXPECT_GT(compare_versions(ordered[i + 1], ordered[i]), 0);
  }
  // Build metadata after the plus sign takes no part in precedence, so these two count as equal.
  EXPECT_EQ(compare_versions("0.3.0+build.1", "0.3.0+build.2"), 0);
  EXPECT_EQ(compare_versions("0.2.2", "0.2.2"), 0);
}

TEST(UpdateRelease, OnlySemanticVersionsOfAtMost64CharactersCount) {
  for (const char* good : {"0.3.0", "1.2.3-rc.1+build.5", "0.0.0-0", "1.0.0-x-y.7z"}) EXPECT_TRUE(is_semantic_version(good)) << good;
  // Six characters and 59 more make 65, one over the limit. Cut to 64 the same text is accepted,
  // so length is the only reason for the refusal.
  std::string long_version = "1.0.0-" + std::string(59, 'a');
  EXPECT_FALSE(is_semantic_version(long_version));
  EXPECT_TRUE(is_semantic_version(long_version.substr(0, 64)));
  for (const char* bad : {"", "0.3", "0.3.0.1", "v0.3.0", "01.3.0", "0.3.0-", "0.3.0-01", "0.3.0+", "0.3.0-a..b",
                          "0.3.0 ", "0.3.0\n", "0.3.0-ä", "-1.0.0"})
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

// Only the notes may be missing or null. A repeated key, text after the object, a wrong type, a
// version that is not semantic and an address without https are each refused, because a lenient
// reader could take another value than the one meant.
TEST(UpdateRelease, DescriptionIsReadStrictly) {
  auto r = parse_release(R"({"version":"0.3.0","notes":"Faster.","url":"https://h/a.tar.gz","signature":"s"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, "0.3.0");
  EXPECT_EQ(r->notes, "Faster.");
  EXPECT_EQ(r->url, "https://h/a.tar.gz");
  EXPECT_EQ(r->signature, "s");
  auto no_notes = parse_release(R"({"version":"0.3.0","notes":null,"url":"https://h/a","signature":"s"})");
  ASSERT_TRUE(no_notes);
  EXPECT_FALSE(no_notes->notes);

  // Exactly the cap is accepted, and the later check with one more n is refused. As this one
  // passes, the cap on the whole description must leave room for the other fields too.
  const std::string notes_at_cap(kMaxNotesBytes, 'n');
  EXPECT_TRUE(parse_release(R"({"version":"0.3.0","notes":")" + notes_at_cap + R"(","url":"https://h/a","signature":"s"})"));
  const char* bad[] = {
      "",
      "[]",
      R"({"version":"0.3.0","url":"https://h/a"})",
      R"({"version":"0.3.0","notes":null,"url":"https://h/a","signature":"s"} x)",
      R"({"version":"0.3.0","version":"9.0.0","url":"https://h/a","signature":"s"})",
      R"({"version":3,"url":"https://h/a","signature":"s"})",
      R"({"version":"0.3","url":"https://h/a","signature":"s"})",
      R"({"version":"0.3.0","notes":5,"url":"https://h/a","signature":"s"})",
      R"({"version":"0.3.0","url":"http://h/a","signature":"s"})",
      R"({"version":"0.3.0","url":"file:///etc/passwd","signature":"s"})",
  };
  for (const char* b : bad) {
    auto p = parse_release(b);
    ASSERT_FALSE(p) << b;
    EXPECT_EQ(p.error().code, "invalid_release");
  }
  EXPECT_FALSE(parse_release(R"({"version":"0.3.0","notes":")" + notes_at_cap + R"(n","url":"https://h/a","signature":"s"})"));
  EXPECT_FALSE(parse_release(std::string(kMaxDescriptionBytes + 1, ' ')));
}

}  // namespace
}  // namespace vardel::update
