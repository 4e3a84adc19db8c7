#pragma once
// A private X server (Xvfb) for one test: it picks a free display number itself and is killed
// when the value goes away. For tests that need a display of their own (one without RECORD, or
// one to take away mid-test); the shared display of scripts/with-services is $DISPLAY.
#include <string>
#include <vector>

#include <sys/types.h>

namespace vardel::test {

class XvfbServer {
 public:
  // extra: further Xvfb arguments, e.g. {"-extension", "RECORD"}.
  explicit XvfbServer(std::vector<std::string> extra = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  // Kills the server now (SIGKILL) and reaps it.
  void kill_now();
  // Stops the server (SIGSTOP) without ending it: it takes connections and answers none, the
  // way a display that hangs does. The destructor lets it go on again before ending it.
  void stop_answering();

 private:
  void end(int signal);
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace vardel::test
