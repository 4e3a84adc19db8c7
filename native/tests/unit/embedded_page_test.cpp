// The compiled-in manifest, access-control table and page, as the build embedded them.
#include <gtest/gtest.h>

#include <map>

#include "framework/blueprint.h"
#include "support/script_hash.h"

namespace vardel {
namespace {


// Builds the blueprint anew for each caller. It uses EXPECT because ASSERT cannot return from a
// function with a result; on failure it gives null, so callers must assert the pointer before they
// use it.
std::shared_ptr<const AppBlueprint> blueprint() {
  auto bp = build_blueprint_on_startup_thread(embedded_asset_table());
  EXPECT_TRUE(bp);
  return bp ? *bp : nullptr;
}

TEST(EmbeddedPage, EveryStreamDecompressesAndEveryScriptIsHashedInPathOrder) {
  auto bp = blueprint();
  ASSERT_TRUE(bp);
  const AssetTable& t = bp->assets.table();
  ASSERT_FALSE(t.entries.empty());
  std::vector<std::string> expected_hashes;
  std::map<std::string, std::string> scripts;  // ordered by path
  for (const auto& e : t.entries) {
    auto body = bp->assets.get(e.path);
    ASSERT_TRUE(body) << e.path;
    EXPECT_EQ(body->size(), e.size) << e.path;
    // Compression may make a small or dense file slightly larger; fewer than 64 bytes of growth
    // are allowed.
    EXPECT_LT(e.stored.size(), e.size + 64) << e.path;
    if (e.path.ends_with(".js")) scripts[std::string(e.path)] = *body;
  }
  ASSERT_FALSE(scripts.empty());
  // The map yields its paths sorted, so the hashes are computed again from the unpacked bodies in
  // the order that the embedded list must have.
  for (const auto& [path, body] : scripts) expected_hashes.push_back(test::sha256_source(body));
  std::vector<std::string> got;
  for (const auto& h : t.global_hashes) {
    EXPECT_EQ(h.kind, EmbeddedHash::Kind::Script);
    // A quoted source takes 53 characters: 8 for the opening quote and sha256-, 44 for the base64
    // of 32 bytes, and 1 for the closing quote.
    EXPECT_EQ(h.source.size(), 53u);
    got.emplace_back(h.source);
  }
  // Compares order as well as content, so a script without a hash, a stale hash or a different
  // sort order fails.
  EXPECT_EQ(got, expected_hashes);
  EXPECT_TRUE(bp->assets.get("/index.html"));
}

TEST(EmbeddedPage, ServedIndexCarriesTheShippedPolicyWithTheScriptHashes) {
  auto bp = blueprint();
  ASSERT_TRUE(bp);
  // The root path has to resolve to the index page, which carries the policy as a response header.
  auto r = serve_page_request(bp->assets, bp->manifest.csp, "/");
  ASSERT_TRUE(r);
  std::string csp;
  for (const auto& [k, v] : r->headers)
    if (k == "Content-Security-Policy") csp = v;
  // The hashes are appended after 'self' in table order, because the header is compared as one
  // exact string.
  std::string script_src = "script-src 'self'";
  for (const auto& h : bp->assets.table().global_hashes) script_src += " " + std::string(h.source);
  EXPECT_EQ(csp, "default-src 'self'; " + script_src +
                     "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                     "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
                     "form-action 'none'; frame-ancestors 'none'");
}

TEST(EmbeddedManifest, WindowIdentityAndPolicies) {
  auto bp = blueprint();
  ASSERT_TRUE(bp);
  const Manifest& m = bp->manifest;
  EXPECT_EQ(m.product_name, "Vardel Recorder");
  EXPECT_EQ(m.identifier, "io.vardel.recorder");
  EXPECT_EQ(m.package_name, "vardel-recorder");
  EXPECT_EQ(m.description, "Vardel Recorder: record your screen and send it to Vardel");
  EXPECT_EQ(m.authors, std::vector<std::string>{"Vardel"});
  EXPECT_EQ(m.version.major, 0);
  EXPECT_EQ(m.version.minor, 2);
  EXPECT_EQ(m.version.patch, 2);
  ASSERT_EQ(m.windows.size(), 1u);
  const WindowDefinition& w = m.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vardel Recorder");
  EXPECT_EQ(w.width, 360.0);
  EXPECT_EQ(w.height, 520.0);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.closable && w.minimizable && w.visible && w.focus && w.decorations);
  EXPECT_EQ(m.csp.size(), 10u);
  // Asserted because the loop below indexes both lists in step. They must have the same directives
  // in the same positions.
  ASSERT_EQ(m.dev_csp.size(), 10u);
  for (std::size_t i = 0; i < m.csp.size(); ++i) {
    EXPECT_EQ(m.csp[i].first, m.dev_csp[i].first);
    // The one directive allowed to differ: development adds the dev server's web socket, and the
    // shipped policy must not contain it.
    if (m.csp[i].first == "connect-src") {
      EXPECT_EQ(m.csp[i].second, "ipc: http://ipc.localhost");
      EXPECT_EQ(m.dev_csp[i].second, "ipc: http://ipc.localhost ws://localhost:25412");
    } else {
      EXPECT_EQ(m.csp[i].second, m.dev_csp[i].second);
    }
  }
  EXPECT_FALSE(m.development);
  // Compares addresses, not contents: outside development, policy() must hand out the shipped list
  // itself.
  EXPECT_EQ(&m.policy(), &m.csp);
  EXPECT_EQ(m.dev_url, "http://localhost:25412/");
  EXPECT_EQ(m.external_bin, std::vector<std::string>{"binaries/vardel-ffmpeg"});
  // Asserted first, so that the lookup below has a key to find.
  ASSERT_TRUE(m.plugins.contains("updater"));
  EXPECT_EQ(m.plugins["updater"]["requireSignedVersion"], true);
}

TEST(EmbeddedManifest, SemanticVersions) {
  // The pre-release part runs from the hyphen to the plus sign and may contain dots; the build
  // part is the rest.
  auto v = parse_semver("1.20.3-rc.1+build.5");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 20);
  EXPECT_EQ(v.patch, 3);
  EXPECT_EQ(v.pre_release, "rc.1");
  EXPECT_EQ(v.build, "build.5");
  // Refused are too few or too many numbers, a leading zero, a non-digit, a sign, and a hyphen or
  // plus with nothing after it.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "1.2.3+", "-1.2.3"})
    EXPECT_THROW(parse_semver(bad), std::runtime_error) << bad;
}

}  // namespace
}  // namespace vardel
