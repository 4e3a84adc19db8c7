/*
 * Builds a throwaway X display out of child processes. The constructor starts Xvfb, learns the
 * display number through a pipe, and only then can start openbox, which needs that number in
 * DISPLAY. Clients go through run(), which windows() and the openbox readiness check share. Each
 * early return leaves ok_ false and a reason in why_, so callers look at ok() before using the
 * name.
 */
#include "support/x_display.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace vardel::test {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The check comes before the deadline test, so it runs at least once even with a zero timeout,
  // and once more after the last sleep.
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

XDisplay::XDisplay(bool window_manager, int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) {
    why_ = "pipe failed";
    return;
  }
  // -displayfd: Xvfb picks a free number and writes it once it accepts clients.
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset",
                               "-nolisten", "tcp"},
      std::map<std::string, std::string>{}, (dir_ / "xvfb.log").string(), fds[1]);
  // The parent must drop its copy of the write end; otherwise an Xvfb that dies early would give
  // no end of file, and the read below would wait out the poll.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The number can arrive in pieces, so reading goes on until the line feed. The 10 seconds apply
  // to each poll, not to the whole loop.
  while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    why_ = "Xvfb did not start";
    return;
  }
  // "99\n" becomes ":99".
  name_ = ":" + number.substr(0, number.find('\n'));
  if (window_manager) {
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox"},
                                  std::map<std::string, std::string>{{"DISPLAY", name_},
                                                                     {"HOME", dir_.path().string()}},
                                  (dir_ / "openbox.log").string());
    // A started process is not yet a managing one: the root window property shows that openbox has
    // taken over the display.
    bool up = eventually(
        [&] {
          auto r = run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
          return r.exit_code == 0 && r.out.find("window id") != std::string::npos;
        },
        std::chrono::seconds(10));
    if (!up) {
      why_ = "openbox did not start";
      return;
    }
  }
  ok_ = true;
}

XDisplay::~XDisplay() {
  // The window manager is a client of the server, so it ends first, while its display still
  // exists.
  if (wm_) {
    wm_->signal(SIGTERM);
    wm_->wait_exit(std::chrono::seconds(3));
  }
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait_exit(std::chrono::seconds(3));
  }
}

ProcessResult XDisplay::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  return run_process(argv, "", {{"DISPLAY", name_}}, timeout);
}

std::vector<std::string> XDisplay::windows(const std::string& name_pattern, bool only_visible) const {
  std::vector<std::string> argv{"/usr/bin/xdotool", "search", "--name", name_pattern};
  // Position 2 lies just after "search", giving: search --onlyvisible --name pattern.
  if (only_visible) argv.insert(argv.begin() + 2, "--onlyvisible");
  ProcessResult r;
  // Retries follow at once, without a pause. If the twentieth walk fails too, whatever it printed
  // is still returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    r = run(argv);
    if (r.err.find("X Error") == std::string::npos) break;
  }
  return lines_of(r.out);
}

}  // namespace vardel::test
