#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "framework/posix/posix_sidecar.h"
#include "support/fake_sidecar.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;

std::vector<SidecarEvent> all_events(Channel<SidecarEvent>& ch) {
  std::vector<SidecarEvent> out;
  while (auto ev = ch.recv({}, std::chrono::seconds(10))) out.push_back(*ev);
  return out;
}

// A process's state letter and parent, from /proc; none when it is gone.
std::optional<std::pair<char, int>> proc_state(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream(fs::path("/proc") / std::to_string(pid) / "stat"), stat);
  auto after = stat.rfind(')');
  if (after == std::string::npos) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + after + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return std::make_pair(state, ppid);
}

// Whether another process than `pid` has joined its process group (the child's guard does).
bool guarded(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(pid)) continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    auto after = stat.rfind(')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (after != std::string::npos && std::sscanf(stat.c_str() + after + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == pid)
      return true;
  }
  return false;
}

// Zombies count as gone: who reaps them here is not ours to say.
bool alive(pid_t pid) {
  auto s = proc_state(pid);
  return s && s->first != 'Z' && s->first != 'X';
}

TEST(Sidecar, EventsInOrderWithExitCodeAndInput) {
  test::FakeSidecar fake(
      "printf 'out one\\nout two\\n'\n"
      "printf 'err one\\n' >&2\n"
      "read line\n"
      "printf 'got %s\\nno newline' \"$line\"\n"
      "exit 3");
  PosixSidecar sidecar(fake.dir());
  auto cmd = sidecar.command("vardel-ffmpeg");
  ASSERT_TRUE(cmd) << cmd.error().message;
  auto run = sidecar.spawn(*cmd);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_FALSE(run->child->write_stdin("hello\n"));
  auto evs = all_events(*run->events);
  EXPECT_TRUE(run->events->closed());
  std::vector<std::string> out, err;
  for (const auto& e : evs) {
    if (e.kind == SidecarEvent::Kind::Stdout) out.push_back(e.text);
    if (e.kind == SidecarEvent::Kind::Stderr) err.push_back(e.text);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"out one", "out two", "got hello", "no newline"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err one"}));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, SidecarEvent::Kind::Terminated);
  EXPECT_EQ(evs.back().code, 3);
  // Writing to a child that has gone fails with a text and does not end the program.
  EXPECT_TRUE(run->child->write_stdin("late"));
}

TEST(Sidecar, KillEndsTheChildAndWhatItStarted) {
  test::TempDir marks;
  test::FakeSidecar fake("sleep 60 &\necho $! > " + (marks / "grandchild").string() + "\necho started\nwait");
  PosixSidecar sidecar(fake.dir());
  auto run = sidecar.spawn(*sidecar.command("vardel-ffmpeg"));
  ASSERT_TRUE(run);
  auto first = run->events->recv({}, std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "started");
  pid_t grandchild = 0;
  std::ifstream(marks / "grandchild") >> grandchild;
  ASSERT_GT(grandchild, 0);
  run->child->kill();
  auto evs = all_events(*run->events);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, SidecarEvent::Kind::Terminated);
  EXPECT_FALSE(evs.back().code);  // ended by a signal
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(grandchild));
  run->child->kill();  // a reaped child is left alone
}

TEST(Sidecar, MissingOrUnrunnableSidecar) {
  test::TempDir empty;
  PosixSidecar sidecar(empty.path());
  EXPECT_FALSE(sidecar.command("vardel-ffmpeg"));
  EXPECT_FALSE(sidecar.command("../bin/sh"));
  auto run = sidecar.spawn(SidecarCommand{empty / "vardel-ffmpeg", {}});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message.find("No such file"), std::string::npos);
}

TEST(Sidecar, OnlyTheBundlesSidecarsStart) {
  test::TempDir marks;
  const std::string body = "touch " + (marks / "ran").string();
  test::FakeSidecar fake(body);
  test::FakeSidecar other(body, "other-tool");
  fs::copy_file(other / "other-tool", fake / "other-tool");
  PosixSidecar sidecar(fake.dir());

  auto refused = sidecar.command("other-tool");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "sidecar other-tool is not one of the bundle's external executables");
  for (const fs::path& program : {fake / "other-tool", other / "vardel-ffmpeg", fake / "sub/../vardel-ffmpeg"}) {
    auto run = sidecar.spawn(SidecarCommand{program, {}});
    ASSERT_FALSE(run) << program;
    EXPECT_EQ(run.error().message, "sidecar " + program.string() + " is not one of the bundle's external executables");
  }
  EXPECT_FALSE(fs::exists(marks / "ran"));

  auto run = sidecar.spawn(*sidecar.command("vardel-ffmpeg"));
  ASSERT_TRUE(run) << run.error().message;
  all_events(*run->events);
  EXPECT_TRUE(fs::exists(marks / "ran"));
}

TEST(Sidecar, ChildOutlivesTheSpawningThreadButNotTheProgram) {
  test::TempDir marks;
  test::FakeSidecar fake("echo $$ > " + (marks / "pid").string() + "\nexec sleep 60");
  PosixSidecar sidecar(fake.dir());
  std::shared_ptr<SidecarChild> child;
  std::thread([&] { child = sidecar.spawn(*sidecar.command("vardel-ffmpeg"))->child; }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(alive(child->pid()));
  child->kill();

  // A program that dies by SIGKILL takes its FFmpeg with it: the driver lists microphones
  // through a sidecar that never ends, and is killed meanwhile.
  test::FakeSidecar hang("echo $$ > " + (marks / "hang").string() + "\nexec sleep 60");
  std::thread runner([&] {
    test::run_process({test::build_path("vardel-driver"), "--sidecar-dir", hang.dir().string()},
                      "{\"id\":1,\"cmd\":\"list_microphones\"}\n", {{"HOME", marks.path().string()}}, std::chrono::seconds(5));
  });
  pid_t hung = 0;
  for (int i = 0; i < 200 && hung == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream(marks / "hang") >> hung;
  }
  ASSERT_GT(hung, 0);
  // The child runs before its guard is forked: the program is killed once the guard stands.
  ASSERT_TRUE(test::eventually([&] { return guarded(hung); }, std::chrono::seconds(10), std::chrono::milliseconds(10)));
  auto st = proc_state(hung);
  ASSERT_TRUE(st);
  int ppid = st->second;
  ASSERT_GT(ppid, 1);
  ::kill(ppid, SIGKILL);
  runner.join();
  // The guard asks the child to finish at once and kills it after its grace period, so
  // give it that period and more on a busy machine.
  for (int i = 0; i < 1000 && alive(hung); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(hung));
}

}  // namespace
}  // namespace vardel
