// vardel-driver: the real native core on the headless host, one JSON object a line.
//   in:  {"id": 7, "cmd": "get_config", "args": {}}
//        {"id": 8, "run_event": "close_requested" | "reopen" | "exit_requested" | "destroyed" |
//                  "page_load", "code": 0}
//   out: {"id": 7, "ok": true, "value": ...}
//        {"id": 7, "ok": false, "error": {"code": ..., "message": ...}}
//        {"id": 7, "ok": false, "refusal": "Command x not found"}
//        {"event": "...", "payload": ...}
//        {"host": "window.show"} ... what the program asked of the host
// The desktop's side of the tray and the shortcuts:
//   in:  {"menu": "<item id>"}
//        {"tray": {"button": "left" | "middle" | "right", "state": "down" | "up"}}
//        {"shortcut": "CmdOrCtrl+Shift+2", "state": "pressed" | "released"}
//        {"tray_host": false | true}   a panel that shows the tray goes away or comes (one is there at start)
//   out: {"host": "tray", "title": ..., "tooltip": ..., "items": [...], "menu_on_left_click": ...}
//        {"host": "shortcut", "accelerator": ..., "registered": ...}
// --taken-shortcut ACCEL (repeatable) makes the registration of that combination fail.
// At the end of input the driver waits for the replies still owed, then runs the program's
// exit path as a quit would, and exits 0. A restart after an update executes the driver of the
// new application folder with the same arguments (standard input and output stay the same);
// with --announce-start each start prints {"started": true} once the loop runs.
//
// Test overrides of the updater: --update-endpoint URL, --update-pubkey BASE64, --update-ca FILE,
// --app-dir DIR (the installed application folder; the driver's own folder when none) and
// --update-unit-ms N (the loop's and the time-outs' time unit).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/startup.h"
#include "core/strict_json.h"
#include "framework/headless/headless_host.h"
#include "framework/x11/xlib_threads.h"

using vardel::Json;

namespace {

std::mutex out_mu;

void print(const Json& j) {
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Owed {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mu);
    ++count;
  }
  void done() {
    {
      std::lock_guard lock(mu);
      --count;
    }
    cv.notify_all();
  }
  void wait_all(std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, bound, [&] { return count == 0; });
  }
};

// For a line of the desktop's side: "" when it is well formed, else the refusal's text; nothing
// for any other line.
std::optional<std::string> desktop_input(const Json& in) {
  if (in.contains("menu")) {
    if (!in["menu"].is_string()) return std::string("\"menu\" must be an item id");
    return std::string();
  }
  if (in.contains("tray")) {
    const Json& t = in["tray"];
    auto is_one_of = [](const Json& v, std::initializer_list<const char*> names) {
      if (!v.is_string()) return false;
      for (const char* n : names)
        if (v == n) return true;
      return false;
    };
    if (!t.is_object() || !is_one_of(t.value("button", Json()), {"left", "middle", "right"}) ||
        !is_one_of(t.value("state", Json()), {"down", "up"}))
      return std::string("\"tray\" needs a button (left, middle, right) and a state (down, up)");
    return std::string();
  }
  if (in.contains("tray_host")) {
    if (!in["tray_host"].is_boolean()) return std::string("\"tray_host\" must be true or false");
    return std::string();
  }
  if (in.contains("shortcut")) {
    if (!in["shortcut"].is_string() || !vardel::parse_accelerator(in["shortcut"].get<std::string>()))
      return std::string("\"shortcut\" must be an accelerator");
    Json state = in.value("state", Json());
    if (state != "pressed" && state != "released") return std::string("\"state\" must be pressed or released");
    return std::string();
  }
  return std::nullopt;
}

void deliver_desktop_input(vardel::HeadlessHost& host, const Json& in) {
  if (in.contains("menu")) {
    host.choose_menu_item(in["menu"].get<std::string>());
  } else if (in.contains("tray")) {
    vardel::TrayIconEvent e;
    e.kind = vardel::TrayIconEvent::Kind::Click;
    const std::string button = in["tray"]["button"];
    e.button = button == "left"     ? vardel::TrayIconEvent::Button::Left
               : button == "middle" ? vardel::TrayIconEvent::Button::Middle
                                    : vardel::TrayIconEvent::Button::Right;
    e.state = in["tray"]["state"] == "down" ? vardel::TrayIconEvent::ButtonState::Down
                                            : vardel::TrayIconEvent::ButtonState::Up;
    host.tray_icon_event(e);
  } else if (in.contains("tray_host")) {
    host.set_tray_host(in["tray_host"].get<bool>());
  } else {
    host.shortcut_key(*vardel::parse_accelerator(in["shortcut"].get<std::string>()),
                      in["state"] == "pressed" ? vardel::KeyState::Pressed : vardel::KeyState::Released);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: vardel-driver [--backend URL] [--gateway URL] [--frontend URL] [--fail-open-url] [--fail-notify] "
               "[--sidecar-dir DIR] [--token-account NAME] [--keyring-person-ms N] [--update-endpoint URL] [--update-pubkey BASE64] "
               "[--update-ca FILE] [--app-dir DIR] [--update-unit-ms N] [--announce-start] [--taken-shortcut ACCEL]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vardel::init_xlib_threads();  // before any other X call
  vardel::RunOptions options;
  bool fail_open_url = false;
  bool fail_notify = false;
  std::vector<vardel::Accelerator> taken;
  bool announce_start = false;
  // A restart after an update runs the driver of the new folder.
  options.updater.launcher = "vardel-driver";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--backend") options.backend_url = value();
    else if (a == "--gateway") options.gateway_url = value();
    else if (a == "--frontend") options.frontend_url = value();
    else if (a == "--fail-open-url") { fail_open_url = true; continue; }
    else if (a == "--fail-notify") { fail_notify = true; continue; }
    else if (a == "--token-account") {
      auto name = value();
      if (!name) return usage();
      options.token_account = *name;
      continue;
    }
    else if (a == "--keyring-person-ms") {
      auto ms = value();
      if (!ms) return usage();
      options.keyring_person = std::chrono::milliseconds(std::strtoll(ms->c_str(), nullptr, 10));
      continue;
    }
    else if (a == "--taken-shortcut") {
      auto text = value();
      if (!text) return usage();
      auto accel = vardel::parse_accelerator(*text);
      if (!accel) return usage();
      taken.push_back(*accel);
      continue;
    }
    else if (a == "--announce-start") { announce_start = true; continue; }
    else if (a == "--update-endpoint" || a == "--update-pubkey" || a == "--update-ca" || a == "--app-dir" ||
             a == "--update-unit-ms") {
      auto v = value();
      if (!v) return usage();
      if (a == "--update-endpoint") options.updater.endpoint = *v;
      else if (a == "--update-pubkey") options.updater.pubkey = *v;
      else if (a == "--update-ca") options.updater.ca_file = *v;
      else if (a == "--app-dir") options.updater.app_dir = *v;
      else options.updater.unit = std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10));
      continue;
    }
    else if (a == "--sidecar-dir") {
      auto dir = value();
      if (!dir) return usage();
      options.sidecar_dir = *dir;
      continue;
    }
    else return usage();
    if ((a == "--backend" && !options.backend_url) || (a == "--gateway" && !options.gateway_url) ||
        (a == "--frontend" && !options.frontend_url))
      return usage();
  }

  vardel::HeadlessHost host(print, print);
  host.set_open_url_fails(fail_open_url);
  host.set_notify_fails(fail_notify);
  for (const auto& a : taken) host.set_shortcut_taken(a);
  Owed owed;

  // The reader's own refusals go through the main thread's queue like the commands' replies,
  // so the output keeps the order of the input lines.
  auto refuse = [&host](Json j) { host.post([j = std::move(j)] { print(j); }); };

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      vardel::JsonText read = vardel::read_json_text(line);
      if (read.too_deep) {
        // Answered with the line's id where it can be read, so a client waiting on it hears.
        Json refusal = Json::object();
        if (auto id = vardel::top_level_scalar(line, "id")) refusal["id"] = std::move(*id);
        refusal["ok"] = false;
        refusal["refusal"] = std::string("the line is refused: ") + vardel::kTooDeepText;
        refuse(std::move(refusal));
        continue;
      }
      if (!read.value || !read.value->is_object()) {
        refuse(Json{{"ok", false}, {"refusal", "the line is not a JSON object"}});
        continue;
      }
      Json in = std::move(*read.value);
      Json id = in.contains("id") ? in["id"] : Json(nullptr);
      if (auto desktop = desktop_input(in)) {
        if (!desktop->empty()) refuse(Json{{"id", id}, {"ok", false}, {"refusal", *desktop}});
        else deliver_desktop_input(host, in);
        continue;
      }
      if (in.contains("run_event") && in["run_event"].is_string()) {
        std::string kind = in["run_event"];
        vardel::RunEvent ev;
        ev.label = "main";
        if (kind == "close_requested") ev.kind = vardel::RunEvent::Kind::WindowCloseRequested;
        else if (kind == "reopen") ev.kind = vardel::RunEvent::Kind::Reopen;
        else if (kind == "exit_requested") {
          ev.kind = vardel::RunEvent::Kind::ExitRequested;
          if (in.contains("code") && in["code"].is_number_integer()) ev.exit_code = in["code"].get<int>();
        } else if (kind == "destroyed") {
          host.destroy_main_window();
          continue;
        } else if (kind == "page_load") {
          host.page_load(in.value("label", std::string("main")), vardel::PageLoad::Started);
          continue;
        } else {
          refuse(Json{{"id", id}, {"ok", false}, {"refusal", "unknown run event " + kind}});
          continue;
        }
        host.deliver(ev);
        continue;
      }
      if (!in.contains("cmd") || !in["cmd"].is_string()) {
        refuse(Json{{"id", id}, {"ok", false}, {"refusal", "the line has no \"cmd\""}});
        continue;
      }
      vardel::Invocation inv;
      inv.command = in["cmd"].get<std::string>();
      inv.args = in.contains("args") ? in["args"] : Json::object();
      owed.add();
      inv.reply = [id, &owed](vardel::Reply r) {
        Json out = Json::object();
        out["id"] = id;
        switch (r.kind) {
          case vardel::Reply::Kind::Ok: out["ok"] = true; out["value"] = std::move(r.value); break;
          case vardel::Reply::Kind::Error: out["ok"] = false; out["error"] = std::move(r.value); break;
          case vardel::Reply::Kind::Refusal: out["ok"] = false; out["refusal"] = r.refusal; break;
        }
        print(out);
        owed.done();
      };
      host.invoke(std::move(inv));
    }
    owed.wait_all(std::chrono::seconds(600));
    host.quit(0);
  });

  if (announce_start) host.post([] { print(Json{{"started", true}}); });
  int code = vardel::run(host, options);
  // The reader may still sit in getline when the program exits on its own.
  if (reader.joinable()) reader.detach();
  std::fflush(stdout);
  if (code == vardel::kRestartExitCode) {
    if (auto program = host.restart_program()) {
      std::vector<std::string> args{program->string()};
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      std::vector<char*> c_args;
      for (auto& a : args) c_args.push_back(a.data());
      c_args.push_back(nullptr);
      execv(c_args[0], c_args.data());
      std::fprintf(stderr, "vardel-driver: restart failed: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
  }
  std::_Exit(code == vardel::kRestartExitCode ? 0 : code);
}
