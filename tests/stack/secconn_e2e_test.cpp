// The secure connection end to end: the real zeltd in a device namespace enrols at the fake
// controller, whose audit enables the feature, and brings the tunnel up to the reference gateway;
// then every way it goes down or restarts, seen as the tray application sees it (the UI event
// stream) and in the device namespace (its links, routes and resolver settings).
//
// Needs root; fails (does not skip) otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "tests/stack/stack.h"
#include "tests/support/icmp.h"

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
    return "--- zeltd.log\n" + pd.MainLog() + "--- tunnel.log\n" + TunnelLog();
  }
  std::string TunnelLog() const {
    return testsupport::ReadFile(stack_->programData().logs + "/tunnel.log");
  }
  fakecontroller::FakeController& Controller() { return stack_->controller(); }
  void ChangeGateway(const std::function<void(fakecontroller::Gateway&)>& change) {
    fakecontroller::Gateway g = stack_->gatewayInfo();
    change(g);
    stack_->SetGateway(g);
  }

  void Enrol() { ASSERT_TRUE(Stack::Enrol(*ui_)) << Logs(); }
  void EnrolAndWaitUp() {
    ASSERT_NO_FATAL_FAILURE(Enrol());
    ASSERT_TRUE(WaitStatus(2)) << Logs();
  }

  // Reads events until one whose secure-connection part satisfies `pred`; the statuses seen on
  // the way (repeats folded, the last one included) in `seen`.
  bool WaitSecConn(const std::function<bool(const json&)>& pred, std::vector<int>* seen = nullptr,
                   std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = ui_->ReadUntil([](const json& e) { return SecConn(e) != nullptr; });
      if (!ev) continue;
      const json& sc = *SecConn(*ev);
      int s = sc.value("status", 0);
      if (seen && s != 0 && (seen->empty() || seen->back() != s)) seen->push_back(s);
      if (pred(sc)) return true;
    }
    return false;
  }
  bool WaitStatus(int status, std::vector<int>* seen = nullptr) {
    return WaitSecConn([status](const json& sc) { return sc.value("status", 0) == status; }, seen);
  }
  // Waits for the tunnel to go down and come up again (a restart): statuses 1 then 2.
  bool WaitRestart() {
    bool left = false;
    return WaitSecConn([&left](const json& sc) {
      int s = sc.value("status", 0);
      if (s != 0 && s != 2) left = true;
      return left && s == 2;
    });
  }

  bool HasTunnelLink() const { return stack_->DeviceHasLink(kTunnelName); }
  // A few pings to the service behind the gateway; true when one was answered.
  bool PingService() const { return stack_->PingService(); }
  size_t Requests(const std::string& path) { return Controller().RequestsFor(path).size(); }
  // Waits until the controller has answered `n` more audits than `from`.
  bool WaitAudits(size_t from, size_t n) {
    return testsupport::Eventually([&] { return Requests("/v3/audit") >= from + n; }, 30s);
  }
  bool WaitDown() {
    return testsupport::Eventually([&] { return !HasTunnelLink(); }, 30s) &&
           testsupport::Eventually([&] { return stack_->DeviceNetworkState() == before_; }, 10s);
  }

  std::unique_ptr<Stack> stack_;
  std::string before_;
  std::unique_ptr<LineClient> ui_;
};

TEST_F(SecConnE2E, ComesUpAfterEnrolmentAndCarriesTraffic) {
  ChangeGateway([](fakecontroller::Gateway& g) {
    g.dnsServers = {"198.51.100.53"};
    g.searchDomains = {"corp.example"};
  });
  const std::string hostResolvConf = testsupport::ReadFile("/etc/resolv.conf");
  ASSERT_NO_FATAL_FAILURE(Enrol());
  std::vector<int> seen, states;
  ASSERT_TRUE(WaitSecConn(
      [&states](const json& sc) {
        int st = sc.value("state", 0);
        if (st != 0 && (states.empty() || states.back() != st)) states.push_back(st);
        return sc.value("status", 0) == 2;
      },
      &seen))
      << Logs();
  // Connecting first, connected once the tunnel is active; nothing else on the way. The states:
  // discovery, gateway information, reachability, profile, session, connected.
  EXPECT_EQ(seen, (std::vector<int>{1, 2})) << Logs();
  EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 4, 6, 8})) << Logs();
  EXPECT_TRUE(HasTunnelLink());
  EXPECT_TRUE(PingService()) << Logs();
  // The tunnel's resolver settings, in the device namespace only (the stop restores them).
  EXPECT_THAT(stack_->DeviceResolvConf(), HasSubstr("nameserver 198.51.100.53"));
  EXPECT_THAT(stack_->DeviceResolvConf(), HasSubstr("corp.example"));
  EXPECT_EQ(testsupport::ReadFile("/etc/resolv.conf"), hostResolvConf);

  std::string page;
  EXPECT_TRUE(stack_->FetchService(nullptr, &page)) << page;
  EXPECT_EQ(page, localstack::kServicePage);
  EXPECT_THAT(TunnelLog(), HasSubstr("Local Time:["));
  EXPECT_THAT(TunnelLog(), HasSubstr("Product:["));
}

// Killed with the tunnel up, the agent leaves its routes around the tunnel and the tunnel's
// resolver file behind (the adapter goes with the process); the next start, with the secure
// connection switched off, takes both back: the device is as it was before the first start.
TEST_F(SecConnE2E, AfterAKillTheNextStartLeavesNothingOfTheTunnel) {
  ChangeGateway([](fakecontroller::Gateway& g) {
    g.dnsServers = {"198.51.100.53"};
    g.exclusions = {"203.0.113.128/25"};
  });
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  // The profile request names the hardware address of the interface that reaches the gateway.
  const auto profiles = Controller().RequestsFor("/v3/sc/profile");
  ASSERT_FALSE(profiles.empty());
  EXPECT_EQ(json::parse(profiles.back().body).value("hwaddr", ""), localstack::kDeviceHwAddr)
      << profiles.back().body;

  ui_.reset();
  stack_->agent()->Signal(SIGKILL);
  ASSERT_TRUE(stack_->agent()->WaitExit(10s));
  ASSERT_TRUE(testsupport::Eventually([&] { return !HasTunnelLink(); }, 10s));
  std::string routes;
  stack_->InDevice({"ip", "-4", "route", "show", "proto", "122"}, &routes);
  EXPECT_THAT(routes, HasSubstr("203.0.113.128/25 via 192.0.2.254"));
  EXPECT_THAT(stack_->DeviceResolvConf(), HasSubstr("nameserver 198.51.100.53"));

  ChangeGateway([](fakecontroller::Gateway& g) { g.scFeature = false; });
  const size_t audits = Requests("/v3/audit");
  const size_t profilesBefore = Requests("/v3/sc/profile");
  stack_->StartAgent();
  ASSERT_TRUE(WaitAudits(audits, 1)) << Logs();
  EXPECT_EQ(stack_->DeviceNetworkState(), before_);
  const std::string log = stack_->programData().MainLog();
  EXPECT_NE(log.find("Removed Route Of An Earlier Run:["), std::string::npos);
  EXPECT_NE(log.find("Restored Resolver Settings Of An Earlier Run:["), std::string::npos);
  EXPECT_EQ(Requests("/v3/sc/profile"), profilesBefore) << "no tunnel after the restart";
}

// The full tunnel: the agent carries it as two halves of its own, so the device's default route
// stays the device's. Its network configuration can replace it while the tunnel is up, traffic
// to an address outside every list still goes into the tunnel, and the stop leaves the device as
// it was.
TEST_F(SecConnE2E, FullTunnelLeavesTheDefaultRouteToTheDevice) {
  ChangeGateway([](fakecontroller::Gateway& g) { g.fullTunnel = true; });
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  const std::string tun = std::string("dev ") + kTunnelName;
  std::string out;
  stack_->InDevice({"ip", "-4", "route", "show", "proto", "122"}, &out);
  EXPECT_THAT(out, HasSubstr("0.0.0.0/1 " + tun));
  EXPECT_THAT(out, HasSubstr("128.0.0.0/1 " + tun));
  EXPECT_THAT(out, Not(HasSubstr("default")));

  EXPECT_EQ(stack_->InDevice({"ip", "route", "replace", "default", "via", "192.0.2.254"}, &out), 0)
      << out;
  stack_->InDevice({"ip", "-4", "route", "show", "default"}, &out);
  EXPECT_EQ(out, "default via 192.0.2.254 dev zsd \n");
  stack_->InDevice({"ip", "-4", "route", "get", "203.0.113.77"}, &out);
  EXPECT_THAT(out, HasSubstr(tun));
  EXPECT_TRUE(PingService()) << Logs();
  std::string page;
  EXPECT_TRUE(stack_->FetchService(nullptr, &page)) << page;
}

// A router on the path answers the device's ESP datagrams with every ICMP error a path can give
// (a gateway failing over, a link with a smaller MTU, a filter) while traffic flows: the session
// goes on, on the same adapter and the same socket, everything sent after arrives, and the
// errors cost the tunnel's log one line.
TEST_F(SecConnE2E, ICMPErrorsFromThePathDoNotEndTheSession) {
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  // The ESP socket: the device's address and port, connected to the gateway's ESP port.
  const std::string gatewayESP = std::string(localstack::kGatewayAddr) + ":4500";
  // Its local address and its inode, as "192.0.2.1:<port> ino:<n>".
  auto espSocket = [&] {
    std::string out, word, id;
    stack_->InDevice({"ss", "-H", "-u", "-n", "-e", "dst", gatewayESP}, &out);
    std::istringstream words(out);
    while (words >> word) {
      if (word.rfind(std::string(localstack::kDeviceAddr) + ":", 0) == 0 ||
          word.rfind("ino:", 0) == 0) {
        id += (id.empty() ? "" : " ") + word;
      }
    }
    return id;
  };
  auto tunnelIndex = [&] {
    std::string out;
    stack_->InDevice({"cat", std::string("/sys/class/net/") + kTunnelName + "/ifindex"}, &out);
    return out;
  };
  const std::string socketBefore = espSocket(), indexBefore = tunnelIndex();
  const std::string prefix = std::string(localstack::kDeviceAddr) + ":";
  const size_t at = socketBefore.find(prefix);
  ASSERT_NE(at, std::string::npos) << socketBefore;
  const auto espPort = static_cast<uint16_t>(std::stoi(socketBefore.substr(at + prefix.size())));
  ASSERT_NE(socketBefore.find(" ino:"), std::string::npos) << socketBefore;

  // Traffic through the tunnel all along, and the errors from the router meanwhile.
  std::string during;
  std::thread traffic([&] {
    stack_->InDevice({"ping", "-c", "150", "-i", "0.01", "-W", "1", localstack::kServiceAddr},
                     &during);
  });
  std::vector<std::string> injected;
  std::thread router([&] {
    stack_->router().Enter();
    for (int round = 0; round < 3; ++round) {
      for (const auto& e : testsupport::PathICMPErrors()) {
        if (e.v6) continue;
        injected.push_back(testsupport::SendICMPError(e, localstack::kDeviceAddr, espPort,
                                                      localstack::kGatewayAddr, 4500));
        std::this_thread::sleep_for(20ms);  // spread over the ping's run
      }
    }
  });
  router.join();
  traffic.join();
  for (const std::string& r : injected) ASSERT_EQ(r, "");

  // Every packet sent after the errors arrives, through the same session (each reply given time
  // enough for a loaded machine under a sanitizer).
  std::string after;
  EXPECT_EQ(stack_->InDevice(
                {"ping", "-c", "20", "-i", "0.05", "-W", "10", localstack::kServiceAddr}, &after),
            0)
      << after << Logs();
  EXPECT_THAT(after, HasSubstr("20 packets transmitted, 20 received")) << Logs();
  std::string page;
  EXPECT_TRUE(stack_->FetchService(nullptr, &page)) << page;
  EXPECT_EQ(espSocket(), socketBefore);
  EXPECT_EQ(tunnelIndex(), indexBefore);

  const std::string log = TunnelLog();
  EXPECT_THAT(log, Not(HasSubstr("conn read"))) << log;
  EXPECT_THAT(log, Not(HasSubstr("UDP Write Error"))) << log;
  // One line for the first error of the burst, the rest counted within the budget.
  size_t lines = 0;
  for (size_t p = log.find("UDP ICMP Error:["); p != std::string::npos;
       p = log.find("UDP ICMP Error:[", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_THAT(log, HasSubstr("192.0.2.1:" + std::to_string(espPort) + ": ")) << log;
}

TEST_F(SecConnE2E, UserSwitchesItOffAndOn) {
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  ui_->SendJSON(e2e::UIRequest(8, {{"enable_secconn_status", false}}));
  ASSERT_TRUE(WaitStatus(4)) << Logs();
  EXPECT_TRUE(WaitDown()) << stack_->DeviceNetworkState();
  // Audits that keep the feature on do not switch it on behind the user's back.
  ASSERT_TRUE(WaitAudits(Requests("/v3/audit"), 2));
  EXPECT_FALSE(HasTunnelLink());

  ui_->SendJSON(e2e::UIRequest(8, {{"enable_secconn_status", true}}));
  ASSERT_TRUE(WaitStatus(2)) << Logs();
  EXPECT_TRUE(PingService()) << Logs();
}

TEST_F(SecConnE2E, AuditSwitchingTheFeatureOffTakesItDown) {
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  ChangeGateway([](fakecontroller::Gateway& g) { g.scFeature = false; });
  ASSERT_TRUE(WaitSecConn([](const json& sc) { return !sc.value("enabled", true); })) << Logs();
  EXPECT_TRUE(WaitDown()) << stack_->DeviceNetworkState();
  // The user cannot switch on what the controller has switched off.
  ui_->SendJSON(e2e::UIRequest(8, {{"enable_secconn_status", true}}));
  ASSERT_TRUE(WaitAudits(Requests("/v3/audit"), 2));
  EXPECT_FALSE(HasTunnelLink());

  ChangeGateway([](fakecontroller::Gateway& g) { g.scFeature = true; });
  ASSERT_TRUE(WaitStatus(2)) << Logs();
  EXPECT_TRUE(PingService()) << Logs();
}

TEST_F(SecConnE2E, RestrictedTunnelAnswerSwitchesItOffUntilTheUserSwitchesItOn) {
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  Controller().Script(
      "/v3/sc/paginfo",
      fakecontroller::Reply(400, {}, R"({"ec":42,"msg":"Restricted tunnel not allowed"})"));
  // A changed setting restarts the tunnel, whose gateway information is now refused.
  ChangeGateway([](fakecontroller::Gateway& g) { g.hbFailureWindowIntervalSec = 90; });
  ASSERT_TRUE(WaitStatus(4)) << Logs();
  EXPECT_TRUE(WaitDown()) << stack_->DeviceNetworkState();

  // Later audits, the controller willing again, do not switch it back on.
  Controller().Unscript("/v3/sc/paginfo");
  const size_t infos = Requests("/v3/sc/paginfo");
  ASSERT_TRUE(WaitAudits(Requests("/v3/audit"), 2));
  EXPECT_FALSE(HasTunnelLink());
  EXPECT_EQ(Requests("/v3/sc/paginfo"), infos);

  ui_->SendJSON(e2e::UIRequest(8, {{"enable_secconn_status", true}}));
  ASSERT_TRUE(WaitStatus(2)) << Logs();
  EXPECT_TRUE(PingService()) << Logs();
}

// Each setting of the audit that the tunnel was started with restarts it when it changes.
struct SettingChange {
  const char* name;
  std::function<void(fakecontroller::Gateway&)> change;
};
class SettingChanges : public SecConnE2E, public ::testing::WithParamInterface<SettingChange> {};

TEST_P(SettingChanges, RestartTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  const size_t profiles = Requests("/v3/sc/profile");
  ChangeGateway(GetParam().change);
  ASSERT_TRUE(WaitRestart()) << Logs();
  EXPECT_GT(Requests("/v3/sc/profile"), profiles);
  EXPECT_TRUE(PingService()) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Audit, SettingChanges,
                         ::testing::Values(SettingChange{"DiscoveryServer",
                                                         [](fakecontroller::Gateway& g) {
                                                           g.discoveryIP =
                                                               localstack::kSecondDiscoveryAddr;
                                                         }},
                                           SettingChange{"Stability",
                                                         [](fakecontroller::Gateway& g) {
                                                           g.hbFailureWindowIntervalSec = 90;
                                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecConnE2E, GatewayListAndPreference) {
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  ui_->SendJSON(e2e::UIRequest(10));
  auto list = ui_->ReadUntil([](const json& e) { return e.value("type", -1) == 9; });
  ASSERT_TRUE(list) << Logs();
  const json& rows = (*list)["response"]["pag_listing"]["pags"];
  ASSERT_GE(rows.size(), 2u) << list->dump();
  EXPECT_EQ(rows[0]["name"], "Auto") << list->dump();
  EXPECT_EQ(rows[1]["id"], "pag-1") << list->dump();

  // The gateway in use is no change; another one restarts the tunnel.
  const size_t profiles = Requests("/v3/sc/profile");
  ui_->SendJSON(e2e::UIRequest(11, {{"pag_preference", {{"id", "pag-1"}, {"type", 1}}}}));
  ASSERT_TRUE(ui_->ReadUntil([](const json& e) { return e2e::IsPush(e, 7); })) << Logs();
  ui_->SendJSON(e2e::UIRequest(11, {{"pag_preference", {{"id", "pag-1-standby"}, {"type", 2}}}}));
  ASSERT_TRUE(WaitRestart()) << Logs();
  EXPECT_GT(Requests("/v3/sc/profile"), profiles);
  EXPECT_TRUE(PingService()) << Logs();
}

TEST_F(SecConnE2E, NoTunnelWhenTheProfileSaysSo) {
  ChangeGateway([](fakecontroller::Gateway& g) { g.createTunnel = false; });
  ASSERT_NO_FATAL_FAILURE(Enrol());
  ASSERT_TRUE(WaitStatus(5)) << Logs();
  EXPECT_FALSE(HasTunnelLink());
  EXPECT_EQ(stack_->DeviceNetworkState(), before_);
}

TEST_F(SecConnE2E, DeactivationTakesTheTunnelDownFirst) {
  ASSERT_NO_FATAL_FAILURE(EnrolAndWaitUp());
  auto cli = stack_->ConnectCLI();
  cli->SendJSON(e2e::CLIDeactivation(7, ""));
  auto reply = cli->ReadJSON();
  ASSERT_TRUE(reply) << Logs();
  EXPECT_EQ((*reply)["DeactivationResponse"].value("ErrCode", -1), 0) << reply->dump();
  // The tunnel's end reaches the UI before the deactivation does.
  std::vector<int> seen;
  bool deactivated = false;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!deactivated && std::chrono::steady_clock::now() < until) {
    auto ev = ui_->ReadJSON();
    if (!ev) continue;
    if (e2e::IsDeactivated(*ev))
      deactivated = true;
    else if (SecConn(*ev) && Status(*ev) != 0)
      seen.push_back(Status(*ev));
  }
  ASSERT_TRUE(deactivated) << Logs();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 4);
  EXPECT_TRUE(WaitDown()) << stack_->DeviceNetworkState();
  EXPECT_FALSE(testsupport::Exists(stack_->programData().DataFile()));
}

}  // namespace
