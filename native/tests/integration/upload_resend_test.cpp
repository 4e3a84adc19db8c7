// The gateway's requests on a connection that dies after the gateway did the work: with the
// gateway client's connections kept from an earlier upload, the init reaches the gateway once
// and the complete three times at most, 400 ms and 800 ms apart.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "api/http/http_client.h"
#include "support/raw_http_server.h"
#include "support/upload_rig.h"
#include "upload/targets.h"
#include "upload/uploads.h"

using namespace vardel;
using namespace std::chrono_literals;

namespace {

// A gateway in front of the test service's: it hands every request to the test service, which
// does its work, and for the paths it is told loses the connection instead of answering.
class LosingGateway {
 public:
  explicit LosingGateway(const std::string& upstream)
      : upstream_(upstream),
        client_(http::Client::create({.user_agent = "proxy", .connect_timeout = 5s, .total_timeout = 30s})),
        server_([this](const test::RawRequest& r, int) { return forward(r); }) {}

  std::string url() const { return server_.url(); }
  void lose(std::set<std::string> paths) {
    std::lock_guard lock(mu_);
    lost_ = std::move(paths);
  }
  std::vector<test::RawRequest> received(const std::string& path) const {
    std::vector<test::RawRequest> out;
    for (auto& r : server_.requests())
      if (r.target() == path) out.push_back(r);
    return out;
  }

 private:
  std::string forward(const test::RawRequest& r) {
    http::Request up;
    up.method = r.method();
    up.url = upstream_ + r.target();
    for (const char* name : {"Content-Type", "X-Upload-Token", "X-Upload-Part-Number"})
      if (auto v = r.header(name); !v.empty()) up.headers.push_back({name, v});
    up.body = r.body;
    up.send_once = true;  // the test service closes idle connections: each request does its work once
    http::Outcome out = client_->perform(up);
    {
      std::lock_guard lock(mu_);
      if (lost_.count(r.target())) return "";  // the work is done, the reply is lost
    }
    if (!out.complete()) return "";
    return test::RawHttpServer::reply(static_cast<int>(out.response.status), out.response.body);
  }

  std::string upstream_;
  std::shared_ptr<http::Client> client_;
  std::mutex mu_;
  std::set<std::string> lost_;
  test::RawHttpServer server_;
};

Result<UploadedRecording> upload(test::UploadRig& rig, const std::string& id) {
  auto target = rig.target(id);
  auto slot = claim_upload_slot(rig.app->app().state<Uploads>(), upload_target_path(target), id).value();
  auto services = rig.services();
  return upload_recording_file(std::move(target), services, id, nullptr, slot.cancel_reader(), false, {});
}

long ms_between(const test::RawRequest& a, const test::RawRequest& b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count());
}

}  // namespace

TEST(UploadResend, TheInitAndTheCompleteAreNotSentAgainWhenTheirConnectionDies) {
  test::UploadRig rig;
  LosingGateway gateway(rig.url);
  rig.app->app().state<Uploads>().gateway_url = gateway.url();
  rig.gateway->set_part_size(65'536);
  rig.gateway->set_part_delay(250ms);  // the workers overlap: their connections are kept
  const std::string content = test::patterned_bytes(8 * 65'536);
  auto first = rig.add_entry(rig.write_recording("vardel-20260105-090301.webm", content));
  ASSERT_TRUE(upload(rig, first.session_id).ok());
  std::set<int> connections;
  for (const auto& r : gateway.received("/api/v1/uploads/parts")) connections.insert(r.connection);
  ASSERT_GE(connections.size(), 2u);

  // The init opens an upload at the gateway, and its reply is lost.
  gateway.lose({"/api/v1/uploads/init"});
  auto second = rig.add_entry(rig.write_recording("vardel-20260105-090302.webm", content));
  auto lost_init = upload(rig, second.session_id);
  ASSERT_FALSE(lost_init.ok());
  EXPECT_EQ(lost_init.error().code, "network");
  EXPECT_EQ(gateway.received("/api/v1/uploads/init").size(), 2u);  // the first upload's and this one
  EXPECT_EQ(rig.gateway->uploads().size(), 2u);                    // one gateway upload opened, not four

  // The complete closes the upload, and each reply is lost: three attempts, 400 and 800 ms apart.
  gateway.lose({"/api/v1/uploads/complete"});
  auto lost_complete = upload(rig, second.session_id);
  ASSERT_FALSE(lost_complete.ok());
  EXPECT_EQ(lost_complete.error().code, "network");
  auto completes = gateway.received("/api/v1/uploads/complete");
  ASSERT_EQ(completes.size(), 4u);  // the first upload's and three attempts
  EXPECT_GE(ms_between(completes[1], completes[2]), 390);
  EXPECT_GE(ms_between(completes[2], completes[3]), 790);
  EXPECT_TRUE(gateway.received("/api/v1/uploads/abort").empty());
}
