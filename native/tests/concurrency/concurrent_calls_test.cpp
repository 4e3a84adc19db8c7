// Many device and permission calls at once through the real driver: each task opens X
// connections of its own (the monitor list, the permission probes) while the main thread
// answers check_permissions, and list_microphones runs FFmpeg beside them. scripts/test also
// runs this program in a build under AddressSanitizer (build-asan), where a race inside the
// X libraries shows as a report instead of a crash now and then.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

using Json = nlohmann::json;

TEST(ConcurrentCalls, ManyDeviceAndPermissionCallsAtOnceAllAnswer) {
  const char* kinds[] = {"screen", "microphone", "input_monitoring"};
  std::string input;
  std::map<int, std::string> asked;
  int id = 0;
  for (int round = 0; round < 16; ++round) {
    auto add = [&](const std::string& cmd, Json args) {
      ++id;
      asked[id] = cmd;
      input += Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    };
    add("list_displays", Json::object());
    add("request_permission", {{"kind", kinds[round % 3]}});
    add("check_permissions", Json::object());
    add("list_displays", Json::object());
    if (round % 4 == 0) add("list_microphones", Json::object());
  }
  test::TempDir home;
  for (int run = 0; run < 4; ++run) {
    auto r = test::run_process({test::build_path("vardel-driver")}, input,
                               {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}},
                               std::chrono::seconds(180));
    ASSERT_EQ(r.exit_code, 0) << "run " << run << "\n" << r.err.substr(0, 6000);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 6000);
    std::map<int, Json> replies;
    for (const auto& line : test::lines_of(r.out)) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) replies[j["id"].get<int>()] = j;
    }
    ASSERT_EQ(replies.size(), asked.size()) << r.out;
    for (const auto& [n, cmd] : asked) {
      const Json& reply = replies[n];
      ASSERT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
      if (cmd == "list_displays") {
        EXPECT_GE(reply["value"].size(), 2u) << reply.dump();  // both monitors at least
      }
      if (cmd == "request_permission" || cmd == "check_permissions") {
        EXPECT_EQ(reply["value"]["screen"], "granted") << reply.dump();
        EXPECT_EQ(reply["value"]["input_monitoring"], "granted") << reply.dump();
      }
      if (cmd == "list_microphones") {
        EXPECT_GE(reply["value"].size(), 2u) << reply.dump();
      }
    }
  }
}

}  // namespace
}  // namespace vardel
