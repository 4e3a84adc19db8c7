// vardel-embed: writes the compiled-in constants of the program into one C++ source.
//   vardel-embed --manifest app.json --capabilities DIR --permissions FILE --placeholder DIR
//                --out FILE [--development] [--set NAME=VALUE]... [--version V]
// The manifest is checked and turned into typed constants ("@NAME@" in its texts is replaced by
// the --set values); every capability is resolved against the framework's permission sets into
// the table of granted commands; every file of the page folder (the manifest's frontendDist,
// relative to the manifest; the placeholder page when that folder has no index.html) is
// compressed with brotli, each script's SHA-256 is taken, and each HTML page's inline scripts
// and styles are hashed.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vardel-embed: %s\n", why.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Json read_json(const fs::path& p) {
  try {
    return Json::parse(read_file(p));
  } catch (const std::exception& e) {
    fail(p.string() + ": " + e.what());
  }
}

// A C++ string literal holding exactly the bytes (octal escapes are fixed-length, so no escape
// runs into the next character).
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 96) {
      out += "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      col += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      col += 4;
    }
  }
  return out + "\"";
}

std::string sv(std::string_view s) { return "std::string_view(" + literal(s) + ", " + std::to_string(s.size()) + ")"; }

std::string substitute(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    std::string key = "@" + k + "@";
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + v.size()))
      s.replace(at, key.size(), v);
  }
  return s;
}

void substitute_all(Json& j, const std::map<std::string, std::string>& vars) {
  if (j.is_string()) j = substitute(j.get<std::string>(), vars);
  else if (j.is_structured())
    for (auto& v : j) substitute_all(v, vars);
}

const Json& need(const Json& obj, const char* key, Json::value_t type, const std::string& where) {
  if (!obj.is_object() || !obj.contains(key)) fail(where + ": missing \"" + key + "\"");
  const Json& v = obj.at(key);
  bool ok = v.type() == type || (type == Json::value_t::number_float && v.is_number());
  if (!ok) fail(where + ": \"" + std::string(key) + "\" has the wrong type");
  return v;
}

std::string str(const Json& obj, const char* key, const std::string& where) {
  return need(obj, key, Json::value_t::string, where).get<std::string>();
}

bool flag(const Json& obj, const char* key, bool fallback) {
  if (!obj.contains(key)) return fallback;
  if (!obj.at(key).is_boolean()) fail(std::string("window: \"") + key + "\" must be a boolean");
  return obj.at(key).get<bool>();
}

std::string string_list(const std::string& name, const Json& arr, std::ostringstream& decl) {
  decl << "const std::string_view " << name << "[] = {";
  for (const auto& v : arr) {
    if (!v.is_string()) fail(name + ": not a list of texts");
    decl << sv(v.get<std::string>()) << ", ";
  }
  if (arr.empty()) decl << "std::string_view()";
  decl << "};\n";
  return arr.empty() ? "std::span<const std::string_view>()" : "std::span<const std::string_view>(" + name + ")";
}

std::string policy(const std::string& name, const Json& csp, std::ostringstream& decl) {
  if (!csp.is_object() || csp.empty()) fail(name + ": the policy must be a map of directives");
  decl << "const EmbeddedDirective " << name << "[] = {\n";
  for (const auto& [k, v] : csp.items()) {
    if (!v.is_string()) fail(name + ": directive " + k + " must be one text");
    decl << "    {" << sv(k) << ", " << sv(v.get<std::string>()) << "},\n";
  }
  decl << "};\n";
  return "std::span<const EmbeddedDirective>(" + name + ")";
}

std::string manifest_source(const Json& m, bool development, std::ostringstream& decl) {
  const std::string w = "manifest";
  const Json& pkg = need(m, "package", Json::value_t::object, w);
  const Json& windows = need(m, "windows", Json::value_t::array, w);
  if (windows.empty()) fail("manifest: no window");
  const Json& security = need(m, "security", Json::value_t::object, w);
  const Json& build = need(m, "build", Json::value_t::object, w);
  const Json& bundle = need(m, "bundle", Json::value_t::object, w);
  Json plugins = m.contains("plugins") ? m.at("plugins") : Json::object();

  decl << "const EmbeddedWindow kWindows[] = {\n";
  for (const auto& win : windows) {
    decl << "    {" << sv(str(win, "label", "window")) << ", " << sv(str(win, "url", "window")) << ", "
         << sv(str(win, "title", "window")) << ", "
         << need(win, "width", Json::value_t::number_float, "window").get<double>() << ", "
         << need(win, "height", Json::value_t::number_float, "window").get<double>() << ", "
         << flag(win, "center", false) << ", " << flag(win, "resizable", true) << ", "
         << flag(win, "maximizable", true) << ", " << flag(win, "minimizable", true) << ", "
         << flag(win, "closable", true) << ", " << flag(win, "visible", true) << ", " << flag(win, "focus", true)
         << ", " << flag(win, "decorations", true) << ", " << flag(win, "dragDropEnabled", true) << "},\n";
  }
  decl << "};\n";
  std::string authors = string_list("kAuthors", need(pkg, "authors", Json::value_t::array, "package"), decl);
  std::string icons = string_list("kIcons", need(bundle, "icons", Json::value_t::array, "bundle"), decl);
  std::string bins = string_list("kExternalBin", need(bundle, "externalBin", Json::value_t::array, "bundle"), decl);
  std::string csp = policy("kCsp", need(security, "csp", Json::value_t::object, "security"), decl);
  std::string dev_csp = policy("kDevCsp", need(security, "devCsp", Json::value_t::object, "security"), decl);

  std::ostringstream out;
  out << "{" << sv(str(m, "productName", w)) << ", " << sv(str(m, "version", w)) << ", "
      << sv(str(m, "identifier", w)) << ", " << sv(str(pkg, "name", "package")) << ", "
      << sv(str(pkg, "description", "package")) << ", " << authors << ", std::span<const EmbeddedWindow>(kWindows), "
      << csp << ", " << dev_csp << ", " << sv(str(build, "devUrl", "build")) << ", "
      << sv(str(build, "frontendDist", "build")) << ", " << icons << ", " << bins << ", " << sv(plugins.dump()) << ", "
      << (development ? "true" : "false") << "}";
  return out.str();
}

// Every capability's permissions, resolved through the permission sets into commands.
std::string grants_source(const fs::path& capabilities, const Json& perms, std::ostringstream& decl) {
  const Json& sets = need(perms, "sets", Json::value_t::object, "permissions");
  const Json& defaults = need(perms, "defaults", Json::value_t::object, "permissions");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(capabilities))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::map<std::string, std::vector<int>> granted;  // ordered by command name
  int index = 0;
  for (const auto& f : files) {
    Json cap = read_json(f);
    const std::string where = f.filename().string();
    std::string windows = string_list("kCapWindows" + std::to_string(index),
                                      need(cap, "windows", Json::value_t::array, where), decl);
    std::string webviews = string_list("kCapWebviews" + std::to_string(index),
                                       cap.contains("webviews") ? cap.at("webviews") : Json::array(), decl);
    bool local = need(cap, "local", Json::value_t::boolean, where).get<bool>();
    decl << "constexpr bool kCapLocal" << index << " = " << (local ? "true" : "false") << ";\n";
    decl << "#define VARDEL_CAP" << index << " " << windows << ", " << webviews << ", kCapLocal" << index << "\n";

    std::vector<std::string> todo;
    for (const auto& p : need(cap, "permissions", Json::value_t::array, where)) {
      if (!p.is_string()) fail(where + ": a permission must be a text");
      todo.push_back(p.get<std::string>());
    }
    std::size_t guard = 0;
    while (!todo.empty()) {
      if (++guard > 10000) fail(where + ": permission sets form a cycle");
      std::string p = todo.back();
      todo.pop_back();
      if (sets.contains(p)) {
        for (const auto& member : sets.at(p)) todo.push_back(member.get<std::string>());
      } else if (defaults.contains(p)) {
        const Json& d = defaults.at(p);
        std::string facility = str(d, "facility", p);
        for (const auto& c : need(d, "commands", Json::value_t::array, p))
          granted["plugin:" + facility + "|" + c.get<std::string>()].push_back(index);
      } else {
        fail(where + ": unknown permission " + p);
      }
    }
    ++index;
  }
  decl << "const EmbeddedGrant kGrants[] = {\n";
  std::size_t count = 0;
  for (const auto& [name, caps] : granted)
    for (int c : caps) {
      decl << "    {" << sv(name) << ", VARDEL_CAP" << c << "},\n";
      ++count;
    }
  if (count == 0) decl << "    {std::string_view(), {}, {}, false},\n";
  decl << "};\n";
  return count == 0 ? "std::span<const EmbeddedGrant>()" : "std::span<const EmbeddedGrant>(kGrants)";
}

std::string compress(const std::string& data) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size, out.data()))
    fail("brotli compression failed");
  std::string stored(reinterpret_cast<const char*>(out.data()), out_size);
  // Check the round trip here, so a bad stream never reaches the program.
  std::string back(data.size(), '\0');
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(stored.size(), reinterpret_cast<const uint8_t*>(stored.data()), &back_size,
                              reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != data.size() || back != data)
    fail("brotli round trip failed");
  return stored;
}

std::string sha256_source(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Inline <script> elements (no src attribute) and <style> elements of an HTML page, in order.
std::vector<std::pair<bool, std::string>> inline_blocks(const std::string& html) {
  std::vector<std::pair<bool, std::string>> out;
  const std::string low = lower(html);
  for (const char* tag : {"script", "style"}) {
    bool script = std::string(tag) == "script";
    std::string open = std::string("<") + tag, close = std::string("</") + tag;
    for (std::size_t at = low.find(open); at != std::string::npos; at = low.find(open, at + 1)) {
      char after = at + open.size() < low.size() ? low[at + open.size()] : '\0';
      if (!(after == '>' || std::isspace(static_cast<unsigned char>(after)))) continue;
      std::size_t end_tag = low.find('>', at);
      if (end_tag == std::string::npos) break;
      std::string attrs = low.substr(at + open.size(), end_tag - at - open.size());
      std::size_t close_at = low.find(close, end_tag);
      if (close_at == std::string::npos) break;
      std::string body = html.substr(end_tag + 1, close_at - end_tag - 1);
      bool has_src = script && attrs.find("src=") != std::string::npos;
      if (!has_src && !body.empty()) out.emplace_back(script, body);
      at = close_at;
    }
  }
  return out;
}

std::string assets_source(const fs::path& page_dir, std::ostringstream& decl) {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(page_dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = "/" + fs::relative(e.path(), page_dir).generic_string();
    files.emplace_back(rel, e.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) fail("the page folder " + page_dir.string() + " is empty");

  std::ostringstream entries, global, pages;
  std::vector<std::string> page_decls;
  int n = 0;
  for (const auto& [path, file] : files) {
    std::string data = read_file(file);
    std::string stored = compress(data);
    decl << "const char kAsset" << n << "[] = " << literal(stored) << ";\n";
    entries << "    {" << sv(path) << ", std::string_view(kAsset" << n << ", " << stored.size() << "), " << data.size()
            << "},\n";
    std::string ext = lower(file.extension().string());
    if (ext == ".js" || ext == ".mjs") global << "    {EmbeddedHash::Kind::Script, " << sv(sha256_source(data)) << "},\n";
    if (ext == ".html" || ext == ".htm") {
      std::ostringstream list;
      std::size_t count = 0;
      for (const auto& [script, body] : inline_blocks(data)) {
        list << "    {EmbeddedHash::Kind::" << (script ? "Script" : "Style") << ", " << sv(sha256_source(body))
             << "},\n";
        ++count;
      }
      std::string name = "kPageHashes" + std::to_string(n);
      if (count) {
        decl << "const EmbeddedHash " << name << "[] = {\n" << list.str() << "};\n";
        pages << "    {" << sv(path) << ", std::span<const EmbeddedHash>(" << name << ")},\n";
      } else {
        pages << "    {" << sv(path) << ", std::span<const EmbeddedHash>()},\n";
      }
    }
    ++n;
  }
  decl << "const EmbeddedAsset kAssets[] = {\n" << entries.str() << "};\n";
  bool has_global = !global.str().empty(), has_pages = !pages.str().empty();
  decl << "const EmbeddedHash kGlobalHashes[] = {\n"
       << (has_global ? global.str() : "    {EmbeddedHash::Kind::Script, std::string_view()},\n") << "};\n";
  decl << "const EmbeddedPageHashes kPages[] = {\n"
       << (has_pages ? pages.str() : "    {std::string_view(), std::span<const EmbeddedHash>()},\n") << "};\n";
  return std::string("{std::span<const EmbeddedAsset>(kAssets), ") +
         (has_global ? "std::span<const EmbeddedHash>(kGlobalHashes)" : "std::span<const EmbeddedHash>()") + ", " +
         (has_pages ? "std::span<const EmbeddedPageHashes>(kPages)" : "std::span<const EmbeddedPageHashes>()") + "}";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path manifest_path, capabilities, permissions, placeholder, out_path;
  bool development = false;
  std::string version;  // replaces the manifest's package version (a test build of a later release)
  std::map<std::string, std::string> vars;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--manifest") manifest_path = next();
    else if (a == "--capabilities") capabilities = next();
    else if (a == "--permissions") permissions = next();
    else if (a == "--placeholder") placeholder = next();
    else if (a == "--out") out_path = next();
    else if (a == "--development") development = true;
    else if (a == "--version") version = next();
    else if (a == "--set") {
      std::string kv = next();
      auto eq = kv.find('=');
      if (eq == std::string::npos) fail("--set needs NAME=VALUE");
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else fail("unknown argument " + a);
  }
  if (manifest_path.empty() || capabilities.empty() || permissions.empty() || placeholder.empty() || out_path.empty())
    fail("usage: vardel-embed --manifest F --capabilities D --permissions F --placeholder D --out F");
  if (sodium_init() < 0) fail("libsodium did not start");

  Json manifest = read_json(manifest_path);
  substitute_all(manifest, vars);
  if (!version.empty()) manifest["version"] = version;
  fs::path dist = manifest_path.parent_path() /
                  need(need(manifest, "build", Json::value_t::object, "manifest"), "frontendDist",
                       Json::value_t::string, "build")
                      .get<std::string>();
  fs::path page_dir = fs::exists(dist / "index.html") ? dist : placeholder;

  std::ostringstream decl;
  std::string m = manifest_source(manifest, development, decl);
  std::string g = grants_source(capabilities, read_json(permissions), decl);
  std::string a = assets_source(page_dir, decl);

  std::ostringstream src;
  src << "// Generated by vardel-embed from " << manifest_path.filename().string() << ", the capabilities and "
      << (page_dir == placeholder ? "the placeholder page" : "the page build") << ". Do not edit.\n"
      << "#include \"framework/embedded.h\"\n\nnamespace vardel {\nnamespace {\n"
      << decl.str() << "const EmbeddedManifest kManifest = " << m << ";\n}  // namespace\n\n"
      << "const EmbeddedManifest& embedded_manifest() { return kManifest; }\n"
      << "std::span<const EmbeddedGrant> embedded_grants() { return " << g << "; }\n"
      << "AssetTable embedded_asset_table() { return " << a << "; }\n\n}  // namespace vardel\n";

  // An unchanged result leaves the file (and its time) alone, so nothing that compiles or links
  // it is redone: the build runs this step with restat.
  std::error_code ec;
  if (fs::is_regular_file(out_path, ec) && read_file(out_path) == src.str()) return 0;
  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  return 0;
}
