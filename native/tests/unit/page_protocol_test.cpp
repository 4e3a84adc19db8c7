/*
 * Serves page requests from a small in-memory table of Brotli streams and checks which asset
 * answers, with which type and headers. Fixture compresses the bodies, keeps them alive and hands
 * out an AssetStore over them; serve_page_request then takes that store, a policy and a path. The
 * key in the response shows which fallback was used, since a fallback also answers with status
 * 200. The last test covers the percent decoding that paths go through before the lookup.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <list>

#include "framework/page_protocol.h"

namespace vardel {
namespace {

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Carries the buffer's capacity into the encoder and the compressed length out of it, which the
  // resize below then trims to.
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A small page: its table owns the compressed streams it points into.
class Fixture {
 public:
  // The tables are filled here once and not changed later. The span over own_ is taken after its
  // last push_back, because a later one could move the elements away from under it.
  Fixture() {
    add("/index.html", "<!doctype html><title>x</title>");
    add("/theme-init.js", "document.documentElement.dataset.t = 1;");
    add("/assets/app.js", "console.log('app');");
    add("/brand/logo.svg", "<svg/>");
    add("/docs/index.html", "<p>docs</p>");
    std::string full = compress("<p>this stream is cut short before its end</p>");
    // 46 is the true length of the whole text, so the declared size is right and the missing half
    // of the stream is the sole damage.
    add_stored("/broken.html", full.substr(0, full.size() / 2), 46);
    add_stored("/garbage.css", "not brotli at all", 10);
    global_.push_back({EmbeddedHash::Kind::Script, "'sha256-APP='"});
    global_.push_back({EmbeddedHash::Kind::Script, "'sha256-THEME='"});
    own_.push_back({EmbeddedHash::Kind::Script, "'sha256-INLINE='"});
    pages_.push_back({"/index.html", std::span<const EmbeddedHash>(own_)});
  }
  // The store gets spans into this fixture's vectors, so the fixture must outlive it; the tests
  // keep both as locals, the fixture first.
  AssetStore store() const {
    return AssetStore(AssetTable{std::span<const EmbeddedAsset>(entries_), std::span<const EmbeddedHash>(global_),
                                 std::span<const EmbeddedPageHashes>(pages_)});
  }

 private:
  void add(const std::string& path, const std::string& body) { add_stored(path, compress(body), body.size()); }
  void add_stored(const std::string& path, std::string stored, std::size_t size) {
    const std::string& p = strings_.emplace_back(path);
    const std::string& s = strings_.emplace_back(std::move(stored));
    entries_.push_back({p, s, size});
  }
  // A list leaves its strings in place as more are added. In a vector, growth would move them, and
  // entries made earlier would point at the old places.
  std::list<std::string> strings_;
  std::vector<EmbeddedAsset> entries_;
  std::vector<EmbeddedHash> global_, own_;
  std::vector<EmbeddedPageHashes> pages_;
};

// The hashes in the fixture are all of kind Script, so style-src must come out unchanged. A hash
// there would make browsers ignore 'unsafe-inline'.
const Policy kPolicy = {{"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};

// Compares names exactly, letter case included, and returns the first match; nullopt tells an
// absent header from an empty one.
std::optional<std::string> header(const PageResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

TEST(PageProtocol, LookupAndFallbacks) {
  Fixture f;
  AssetStore store = f.store();
  struct Case {
    std::string path, key, mime;
  };
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},                      // the ".html" fallback
      {"/index.html", "/index.html", "text/html"},
      {"/theme%2Dinit.js", "/theme-init.js", "text/javascript"},  // percent-decoded
      {"/theme-init.js/", "/theme-init.js", "text/javascript"},   // one trailing "/" removed
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/brand/logo.svg", "/brand/logo.svg", "image/svg+xml"},
      {"/docs/", "/docs/index.html", "text/html"},                 // the folder's own page
      {"/docs", "/docs/index.html", "text/html"},
      {"/favicon.ico", "/index.html", "text/html"},                // unknown: the page itself
      {"/brand/", "/index.html", "text/html"},                     // a folder without a page
      {"/Index.html", "/index.html", "text/html"},                 // letter case counts: fallback
      {"/THEME-INIT.JS", "/index.html", "text/html"},
      {"/broken.html", "/index.html", "text/html"},                // a stream cut short is missing
      {"/garbage.css", "/index.html", "text/html"},                // so is a corrupt one
  };
  for (const auto& c : cases) {
    auto r = serve_page_request(store, kPolicy, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->mime, c.mime) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(header(*r, "Access-Control-Allow-Origin"), "vardel://localhost") << c.path;
    // Taken from the key that answered, not from the path asked for: "/favicon.ico" ends up at the
    // index page and so carries the policy.
    bool html = c.key.ends_with(".html");
    EXPECT_EQ(header(*r, "Content-Security-Policy").has_value(), html) << c.path;
  }
  EXPECT_EQ(store.get("/theme-init.js"), "document.documentElement.dataset.t = 1;");
  // The store itself reports the damaged stream as missing, which is what sends "/broken.html" to
  // the index page above.
  EXPECT_EQ(store.get("/broken.html"), std::nullopt);
}

TEST(PageProtocol, PolicyHeaderCarriesTheHashesOfThePage) {
  Fixture f;
  AssetStore store = f.store();
  // "/" resolves to "/index.html", the one page with a hash list of its own; that list follows the
  // two global hashes.
  auto page = serve_page_request(store, kPolicy, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(header(*page, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-APP=' 'sha256-THEME=' 'sha256-INLINE='; "
            "style-src 'self' 'unsafe-inline'");
  // Another page has no list of its own: only the global hashes.
  auto docs = serve_page_request(store, kPolicy, "/docs/index.html");
  ASSERT_TRUE(docs);
  EXPECT_EQ(header(*docs, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-APP=' 'sha256-THEME='; style-src 'self' 'unsafe-inline'");
}

TEST(PageProtocol, NotEvenTheIndexIsAnError) {
  AssetStore empty(AssetTable{});
  auto r = serve_page_request(empty, kPolicy, "/a%20b");
  ASSERT_FALSE(r);
  // The message names the decoded path without its leading slash.
  EXPECT_EQ(r.error().message, "asset not found: a b");
}

TEST(PageProtocol, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("%2D%41b"), "-Ab");
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, three bytes long. The literal is split
  // because "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(percent_decode_lossy("a%FFb"), "a\xEF\xBF\xBD" "b");
  // Two escapes form one character, so validity has to be judged on the decoded bytes together,
  // not escape by escape.
  EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  // An escape without two hex digits stays as it is, whether the digits are wrong or the text ends
  // too soon.
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace vardel
