// The configure step refuses an updater key that the program could not read, and says what form
// the key needs; the whole key file, base64-encoded, passes. (The check runs in a project that
// configures nothing else, so each case takes seconds.)
#include <gtest/gtest.h>

#include <regex>

#include "support/process.h"
#include "support/release_fixtures.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

std::string one_line(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

TEST(UpdatePubkeyCheck, AKeyThatDoesNotParseFailsTheConfigureAndSaysWhatItNeeds) {
  test::SigningKey key;
  const std::string file = test::read_file(key.public_key_file());
  const std::string key_line = file.substr(file.find('\n') + 1, file.rfind('\n') - file.find('\n') - 1);
  struct Case {
    const char* name;
    std::string value;
    const char* reason;  // none: the configure succeeds
  } cases[] = {
      {"the key line alone", key_line, "the public key is not a minisign public-key file"},
      {"not base64", "not a key", "the public key is not base64"},
      {"the whole file", key.pubkey_base64(), nullptr},
  };
  for (const auto& c : cases) {
    test::TempDir build;
    auto r = test::run_process({"/usr/bin/cmake", "-S", std::string(VARDEL_SOURCE_DIR) + "/tests/cmake/update_pubkey", "-B",
                                build.path().string(), "-DVARDEL_UPDATE_PUBKEY=" + c.value},
                               "", {}, 120s);
    const std::string out = one_line(r.out + r.err);
    if (!c.reason) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << out;
      continue;
    }
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_NE(out.find(std::string("VARDEL_UPDATE_PUBKEY does not hold a minisign public key (") + c.reason + ")"),
              std::string::npos)
        << c.name << ": " << out;
    EXPECT_NE(out.find("It must be the base64 of the whole minisign.pub file"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("-DVARDEL_UPDATE_PUBKEY=$(base64 -w0 minisign.pub)"), std::string::npos) << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace vardel
