// The test service as a process, against input it must hold its own against: options it cannot
// use end the start with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/child_process.h"
#include "support/process.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> service_args(const std::vector<std::string>& more) {
  std::vector<std::string> a{test::build_path("vardel-devservice"), "--backend-port", "0", "--gateway-port", "0",
                             "--web-port", "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// build/vardel-devservice on free ports, and the base URLs it named once listening.
struct Service {
  test::ChildProcess process;
  Json urls;

  explicit Service(const std::vector<std::string>& more = {}) : process(service_args(more)) {
    auto line = process.wait_line([](const std::string&) { return true; }, 10s);
    if (line) urls = Json::parse(*line, nullptr, false);
  }
};

// A value an option cannot use ends the start with exit code 2 and the reason, before the
// service listens: no part size of 0 (the gateway divides uploads by it), nothing but a
// decimal number within the option's range. The edges of the ranges start.
TEST(DevServiceInput, OptionValuesOutsideTheirRangeEndTheStart) {
  struct Case {
    std::string option, value, range;
  };
  const std::string parts = "from 1 to 18446744073709551615";
  const std::vector<Case> refused = {
      {"--part-size", "0", parts},
      {"--part-size", "abc", parts},
      {"--part-size", "", parts},
      {"--part-size", "-1", parts},
      {"--part-size", "-0", parts},
      {"--part-size", "+8", parts},
      {"--part-size", " 8", parts},
      {"--part-size", "8x", parts},
      {"--part-size", "8 ", parts},
      {"--part-size", "0x10", parts},
      {"--part-size", "18446744073709551616", parts},
      {"--part-size", "99999999999999999999999", parts},
      {"--backend-port", "65536", "from 0 to 65535"},
      {"--gateway-port", "-1", "from 0 to 65535"},
      {"--web-port", "x", "from 0 to 65535"},
      {"--poll-interval", "1.5", "from 0 to 18446744073709551615"},
      {"--poll-interval", "-1", "from 0 to 18446744073709551615"},
      {"--expires", "4294967296", "from 0 to 4294967295"},
      {"--part-delay", "-400", "from 0 to 4294967295"},
      {"--part-delay", "400ms", "from 0 to 4294967295"},
  };
  // All at once: a start that is not refused runs until its wait ends.
  std::vector<std::unique_ptr<test::ChildProcess>> runs;
  for (const auto& c : refused) runs.push_back(std::make_unique<test::ChildProcess>(service_args({c.option, c.value})));
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const Case& c = refused[i];
    const std::string what = c.option + " \"" + c.value + "\"";
    EXPECT_EQ(runs[i]->wait_exit(10s), 2) << what;
    EXPECT_EQ(runs[i]->err(), "vardel-devservice: " + c.option + " takes a whole number " + c.range + ", not \"" +
                                  c.value + "\"\n")
        << what;
    EXPECT_TRUE(runs[i]->lines().empty()) << what;
  }

  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"--part-size", "1"},
      {"--part-size", "18446744073709551615"},
      {"--poll-interval", "18446744073709551615"},
      {"--expires", "4294967295"},
      {"--part-delay", "4294967295"},
  };
  for (const auto& [option, value] : accepted) {
    Service run({option, value});
    EXPECT_TRUE(run.urls.is_object()) << option << " " << value << ": " << run.process.err();
    EXPECT_EQ(run.process.terminate(), 0) << option << " " << value;
  }
}

}  // namespace
}  // namespace vardel
