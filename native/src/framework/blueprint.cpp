/*
 * Turns the embedded constants into one shared, immutable AppBlueprint on a thread of its own.
 * build_blueprint_on_startup_thread lends a StartupSlot to startup_thread, which calls
 * build_app_blueprint and leaves the result in the slot. The manifest is copied field by field,
 * and the version, development URL and icon size are checked on the way by throwing. Such a throw
 * ends the process on that thread, while trouble creating the thread comes back to the caller as a
 * failed Result.
 */
#include "framework/blueprint.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "framework/host.h"

namespace vardel {

namespace {

// Accepts "0" but not "01", and refuses the empty part that "1..3" leaves. The limit of nine
// digits keeps the value at 999,999,999 or less, so stoi cannot overflow an int.
int parse_number(const std::string& part, const std::string& whole) {
  if (part.empty() || (part.size() > 1 && part[0] == '0') || part.size() > 9 ||
      part.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("invalid version " + whole);
  return std::stoi(part);
}

Policy policy_of(std::span<const EmbeddedDirective> directives) {
  Policy p;
  for (const auto& d : directives) p.emplace_back(std::string(d.name), std::string(d.sources));
  return p;
}

void check_url(const std::string& url) {
  auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : url.substr(colon + 3);
  auto host_end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, host_end);
  if ((scheme != "http" && scheme != "https") || authority.empty() ||
      authority.find_first_of(" \t\r\n@") != std::string::npos)
    throw std::runtime_error("invalid development URL " + url);
  auto port_at = authority.rfind(':');
  if (port_at != std::string::npos) {
    std::string port = authority.substr(port_at + 1);
    // The digit and length tests come before stoi, which therefore sees at most 99999; "65535"
    // passes and "65536" is refused.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
      throw std::runtime_error("invalid development URL " + url);
  }
}

// Lives on the stack of the waiting caller, so it stays valid only because that caller joins the
// thread before returning.
struct StartupSlot {
  const AssetTable* table;
  std::shared_ptr<const AppBlueprint> result;
};

void* startup_thread(void* arg) {
  auto* slot = static_cast<StartupSlot*>(arg);
  try {
    slot->result = build_app_blueprint(*slot->table);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the application's compiled-in configuration failed: %s\n", e.what());
    std::fflush(stderr);
    // An exception leaving a thread's start routine would call std::terminate. _Exit runs no
    // destructors or exit handlers, hence the explicit flush before it.
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

SemVer parse_semver(const std::string& text) {
  SemVer v;
  std::string core = text;
  // The build part is cut off first because it may contain a dash itself: "1.2.3+a-b" has build
  // "a-b" and no pre-release. "1.2.3-rc.1+build.5" leaves "1.2.3-rc.1" here, then "1.2.3" after
  // the dash step.
  auto plus = core.find('+');
  if (plus != std::string::npos) {
    v.build = core.substr(plus + 1);
    core.resize(plus);
    if (v.build.empty()) throw std::runtime_error("invalid version " + text);
  }
  auto dash = core.find('-');
  if (dash != std::string::npos) {
    v.pre_release = core.substr(dash + 1);
    core.resize(dash);
    if (v.pre_release.empty()) throw std::runtime_error("invalid version " + text);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string::npos || core.find('.', d2 + 1) != std::string::npos)
    throw std::runtime_error("invalid version " + text);
  v.major = parse_number(core.substr(0, d1), text);
  v.minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), text);
  v.patch = parse_number(core.substr(d2 + 1), text);
  return v;
}

// Gives the first window with this label, or null. The pointer goes into the windows vector, so it
// holds only while the Manifest lives and that vector is unchanged.
const WindowDefinition* Manifest::window(const std::string& label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::shared_ptr<const AppBlueprint> build_app_blueprint(const AssetTable& table) {
  const EmbeddedManifest& e = embedded_manifest();
  Manifest m;
  m.product_name = e.product_name;
  m.identifier = e.identifier;
  m.package_name = e.package_name;
  m.description = e.description;
  m.version_text = e.version;
  m.version = parse_semver(m.version_text);
  for (auto a : e.authors) m.authors.emplace_back(a);
  for (const auto& w : e.windows) {
    WindowDefinition d;
    d.label = w.label;
    d.url = w.url;
    d.title = w.title;
    d.width = w.width;
    d.height = w.height;
    d.center = w.center;
    d.resizable = w.resizable;
    d.maximizable = w.maximizable;
    d.minimizable = w.minimizable;
    d.closable = w.closable;
    d.visible = w.visible;
    d.focus = w.focus;
    d.decorations = w.decorations;
    d.drag_drop_enabled = w.drag_drop_enabled;
    m.windows.push_back(std::move(d));
  }
  m.csp = policy_of(e.csp);
  m.dev_csp = policy_of(e.dev_csp);
  m.dev_url = e.dev_url;
  check_url(m.dev_url);
  m.frontend_dist = e.frontend_dist;
  for (auto i : e.icons) m.icons.emplace_back(i);
  for (auto b : e.external_bin) m.external_bin.emplace_back(b);
  m.default_window_icon = default_window_icon_rgba();
  if (m.default_window_icon.size() != std::size_t(kWindowIconSize) * kWindowIconSize * 4)
    throw std::runtime_error("the default window icon is not 32 x 32 RGBA");
  m.plugins = Json::parse(e.plugins_json);
  m.development = e.development;

  auto bp = std::make_shared<AppBlueprint>(AppBlueprint{std::move(m), AccessControl(embedded_grants()), AssetStore(table)});
  return bp;
}

Result<std::shared_ptr<const AppBlueprint>> build_blueprint_on_startup_thread(const AssetTable& table) {
  StartupSlot slot{&table, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return framework_error("unable to create thread with 8MiB stack");
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kStartupStackBytes);
  // One rc carries both outcomes: if the stack size is refused, no thread is started. The
  // attributes are needed only for the creation call, so they are destroyed before rc is examined.
  if (rc == 0) rc = pthread_create(&thread, &attr, startup_thread, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) return framework_error("unable to create thread with 8MiB stack");
  // Waiting here keeps the slot alive for the thread and makes its write to result visible before
  // it is moved out.
  pthread_join(thread, nullptr);
  return std::move(slot.result);
}

}  // namespace vardel
