// vardel-recorder: the program's launcher. It settles the single instance before the desktop
// libraries are loaded, so a second launch hands over to the running instance and ends within
// a moment; the first launch executes the program proper (vardel-recorder-host beside it),
// handing it the lock and the listening socket.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/embedded.h"
#include "framework/single_instance.h"

int main(int argc, char** argv) {
  vardel::SecondLaunch launch;
  for (int i = 1; i < argc; ++i) launch.args.emplace_back(argv[i]);
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec).string();

  vardel::SingleInstance instance;
  switch (instance.acquire(std::string(vardel::embedded_manifest().identifier), launch)) {
    case vardel::SingleInstance::Outcome::Forwarded: return 0;
    case vardel::SingleInstance::Outcome::Failed:
      std::fprintf(stderr, "error while building Vardel Recorder: single instance: %s\n", instance.error().c_str());
      return 1;
    case vardel::SingleInstance::Outcome::Primary: break;
  }

  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string host = (self.parent_path() / "vardel-recorder-host").string();
  auto [lock_fd, listen_fd] = instance.hand_over();
  std::vector<std::string> args{host, "--instance-fds", std::to_string(lock_fd) + "," + std::to_string(listen_fd)};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  execv(host.c_str(), c_args.data());
  std::fprintf(stderr, "error while building Vardel Recorder: cannot start %s: %s\n", host.c_str(), std::strerror(errno));
  return 1;
}
