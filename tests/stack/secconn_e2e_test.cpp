// The secure connection end to end: the real zeltd in a device namespace enrols at the fake
// controller, whose audit enables the feature, and brings the tunnel up to the reference gateway;
// then every way it goes down or restarts, seen as the tray application sees it (the UI event
// stream) and in the device namespace (its links, routes and resolver settings).
//
// Needs root; fails (does not skip) otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/stack/stack.h"

namespace {

using namespace std::chrono_literals;
using e2e::json;
using e2e::LineClient;
using localstack::Stack;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTunnelName[] = "velqirotun0";

// The secure connection's part of an event, or null.
const json* SecConn(const json& ev) {
  if (ev.value("type", -1) != 0) return nullptr;
  auto a = ev.find("agentinfo");
  if (a == ev.end()) return nullptr;
  auto f = a->find("features");
  if (f == a->end()) return nullptr;
  auto s = f->find("secconn");
  return s == f->end() ? nullptr : &*s;
}
int Status(const json& ev) {
  const json* s = SecConn(ev);
  return s ? s->value("status", 0) : 0;
}
bool IsSecConnPush(const json& ev) { return e2e::IsPush(ev, 1); }

class SecConnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    localstack::Options o;
    o.auditPeriod = 1500ms;
    o.heartbeatInterval = 1;
    stack_ = std::make_unique<Stack>(o);
    before_ = stack_->DeviceNetworkState();
    stack_->StartAgent();
    ui_ = stack_->ConnectUI();
    ASSERT_TRUE(Stack::Subscribe(*ui_));
    ASSERT_TRUE(Stack::Enrol(*ui_)) << Logs();
  }
  void TearDown() override {
    if (!stack_) return;
    ui_.reset();
    EXPECT_EQ(stack_->StopAgent(), 0) << Logs();
    // Nothing of the tunnel is left: no adapter, route or resolver setting.
    EXPECT_EQ(stack_->DeviceNetworkState(), before_);
    stack_.reset();
  }

  std::string Logs() const {
    const auto& pd = stack_->programData();
    return "--- zeltd.log\n" + pd.MainLog() + "--- tunnel log\n" + TunnelLog();
  }
  std::string TunnelLog() const {
    return testsupport::ReadFile(stack_->programData().logs + "/tunnel.log");
  }

  // Reads secure-connection pushes until one has `status`; the statuses seen on the way (the
  // last one included) in `seen`.
  bool WaitStatus(int status, std::vector<int>* seen = nullptr,
                  std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = ui_->ReadUntil(IsSecConnPush);
      if (!ev) continue;
      int s = Status(*ev);
      if (seen && (seen->empty() || seen->back() != s)) seen->push_back(s);
      if (s == status) return true;
    }
    return false;
  }
  bool HasTunnelLink() const {
    std::string out;
    stack_->InDevice({"ip", "-o", "link", "show"}, &out);
    return out.find(kTunnelName) != std::string::npos;
  }
  // A few pings to the service behind the gateway; true when one was answered.
  bool PingService() const {
    return stack_->InDevice(
               {"ping", "-c", "3", "-i", "0.2", "-W", "2", "-n", localstack::kServiceAddr}) == 0;
  }

  std::unique_ptr<Stack> stack_;
  std::string before_;
  std::unique_ptr<LineClient> ui_;
};

TEST_F(SecConnE2E, ComesUpAfterEnrolmentAndCarriesTraffic) {
  std::vector<int> seen;
  ASSERT_TRUE(WaitStatus(2, &seen)) << Logs();
  // Connecting first, connected once the tunnel is active; nothing else on the way.
  EXPECT_EQ(seen, (std::vector<int>{1, 2})) << Logs();
  EXPECT_TRUE(HasTunnelLink());
  EXPECT_TRUE(PingService()) << Logs();

  std::string page;
  EXPECT_EQ(stack_->InDevice({"python3", "-c",
                              "import urllib.request,sys;sys.stdout.write(urllib.request.urlopen("
                              "'http://198.51.100.130/',timeout=5).read().decode())"},
                             &page),
            0)
      << page;
  EXPECT_EQ(page, localstack::kServicePage);
  EXPECT_THAT(TunnelLog(), HasSubstr("Local Time:["));
  EXPECT_THAT(TunnelLog(), HasSubstr("Product:["));
}

}  // namespace
