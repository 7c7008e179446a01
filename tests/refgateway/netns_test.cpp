// The device side (ESP session, heartbeat, discovery, reachability, NAT opening) against the
// reference gateway, an independent implementation, across a veth pair between two namespaces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "pkg/rt/fake_clock.h"
#include "tests/refgateway/harness.h"
#include "tunnel/common/hex.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/discovery/client.h"
#include "tunnel/esp/session.h"
#include "tunnel/heartbeat/client.h"
#include "tunnel/keys.h"
#include "tunnel/network/adapter.h"
#include "tunnel/pag_client.h"

namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddr;
using netaddr::MustParseAddrPort;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tunnel::common::sock::UDPConn;
using tunnel::esp::EncryptionAlgorithm;

class Lines final : public tunnel::common::Logger {
 public:
  void Info(std::string_view m) override { Add("I " + std::string(m)); }
  void Error(std::string_view m) override { Add("E " + std::string(m)); }
  int Count(const std::string& part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  void Add(std::string l) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::unique_ptr<UDPConn> Open(const std::string& local, const std::string& remote = "") {
  auto c = UDPConn::Open(MustParseAddrPort(local),
                         remote.empty() ? netaddr::AddrPort() : MustParseAddrPort(remote));
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string RecvText(UDPConn& c, std::chrono::milliseconds limit = 5s,
                     netaddr::AddrPort* from = nullptr) {
  std::vector<uint8_t> buf(2048);
  auto n = c.Recv(buf, from, std::chrono::steady_clock::now() + limit);
  if (!n) return "<" + n.error().text() + ">";
  return std::string(buf.begin(), buf.begin() + *n);
}

class WireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!refgateway::CannotRun().empty()) return;
    topo_ = new refgateway::Topology();
    gw_ =
        new refgateway::Gateway(topo_->gw, refgateway::ScriptPath(),
                                {"--disc",       "192.0.2.2:0", "--disc6",       "[2001:db8::2]:0",
                                 "--http",       "192.0.2.2:0", "--esp",         "192.0.2.2:0",
                                 "--tun",        "zgt0",        "--tun-addr",    "198.51.100.1/24",
                                 "--hb-port",    "4501",        "--hb-interval", "0.2",
                                 "--enterprise", "Acme Corp",   "--slow",        "1.0"});
  }
  static void TearDownTestSuite() {
    delete gw_;
    delete topo_;
    gw_ = nullptr;
    topo_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_TRUE(gw_ && topo_);
    for (auto s : {"disc", "disc6", "http", "esp", "hb"}) gw_->Fault(s, "none");
  }

  // The device's key pair and seeds; the gateway derives its mirror image.
  struct Keys {
    tunnel::Profile profile;
    tunnel::esp::CombinedSAParamsConfig sa;
    uint32_t spi = 0;
  };
  Keys InstallSA(EncryptionAlgorithm algo) {
    Keys k;
    auto kp = tunnel::newKeyPair(*tunnel::SystemKeyReader());
    EXPECT_TRUE(kp);
    auto& si = k.profile.SeedInfo;
    si.keyPair = *kp;
    si.EncryptionAlgorithm = algo;
    si.LocalSeed.ID = "L1";
    si.LocalSeed.Hash = tunnel::common::ToSecret(Bytes("device-hash-text"));
    si.LocalSeed.SPIBase = 3;
    si.LocalSeed.SPIBufferSize = 256;
    si.LocalSeed.IDInEndpoint = 250;
    auto reply = gw_->Cmd({{"cmd", "sa"},
                           {"algo", static_cast<int>(algo)},
                           {"device_public", tunnel::common::Hex(kp->public_)},
                           {"device_hash", "device-hash-text"},
                           {"spi_base", 3},
                           {"spi_buffer_size", 256},
                           {"device_id_in_ep", 250},
                           {"gw_hash", "gateway-hash-1"},
                           {"gw_id_in_ep", 10},
                           {"gw_seed_id", "G1"},
                           {"gw_device_id", "gw-uid"},
                           {"device_id", "dev-uid"},
                           {"device_seed_id", "L1"}});
    si.PeerSeed.ID = "G1";
    si.PeerSeed.PublicSeedHex = reply["gw_public"].get<std::string>();
    si.PeerSeed.Hash = tunnel::common::ToSecret(Bytes("gateway-hash-1"));
    si.PeerSeed.SPIBase = 3;
    si.PeerSeed.SPIBufferSize = 256;
    si.PeerSeed.IDInEndpoint = 10;
    auto keys = tunnel::genTunnelKeys(si);
    EXPECT_TRUE(keys) << keys.error().text();
    auto spi = tunnel::generateSPI(si);
    EXPECT_TRUE(spi);
    EXPECT_EQ(*spi, 0xFFFFFFFFu - 516);
    EXPECT_EQ(reply["spi"].get<uint32_t>(), *spi);
    k.spi = *spi;
    k.sa = tunnel::saParams(*keys, *spi, algo);
    return k;
  }

  // The device's adapter and ESP session, in the device namespace.
  struct Tunnel {
    std::unique_ptr<tunnel::network::TunnelInterface> tun;
    std::unique_ptr<tunnel::esp::Session> session;
    ~Tunnel() {
      if (session) session->Stop();
      if (tun) tun->Close();
    }
  };
  std::unique_ptr<Tunnel> StartTunnel(const Keys& k, std::shared_ptr<Lines> log,
                                      int gatewayPort = -1) {
    auto t = std::make_unique<Tunnel>();
    auto tun = tunnel::network::newTunnelInterface(
        "zdt0", netaddr::MustParsePrefix("198.51.100.2/24"), 1400);
    if (!tun) throw std::runtime_error(tun.error().text());
    t->tun = std::move(*tun);
    auto dst = netaddr::AddrPort(MustParseAddr("192.0.2.2"),
                                 gatewayPort >= 0 ? gatewayPort : gw_->Port("esp"));
    auto s = tunnel::esp::NewSession(MustParseAddrPort("192.0.2.1:45000"), dst, *t->tun, k.sa, log,
                                     false, false);
    if (!s) throw std::runtime_error(s.error().text());
    t->session = std::move(*s);
    if (auto err = t->session->Start()) throw std::runtime_error(err.text());
    return t;
  }

  // A UDP socket on the gateway's tunnel address, made inside the gateway's namespace.
  std::unique_ptr<UDPConn> GatewaySideSocket(const std::string& local) {
    std::unique_ptr<UDPConn> c;
    topo_->gw.RunIn([&] { c = Open(local); });
    return c;
  }

  // A round trip through the tunnel: device -> gateway's stack -> device.
  void RoundTrip(UDPConn& server, const std::string& text) {
    auto dev = Open("198.51.100.2:0", "198.51.100.1:" + std::to_string(server.LocalAddr().Port()));
    ASSERT_FALSE(dev->Send(Bytes(text)));
    netaddr::AddrPort from;
    ASSERT_EQ(RecvText(server, 5s, &from), text);
    EXPECT_EQ(from.Addr(), MustParseAddr("198.51.100.2"));
    ASSERT_FALSE(server.SendTo(Bytes("re:" + text), from));
    EXPECT_EQ(RecvText(*dev), "re:" + text);
  }

  static refgateway::Topology* topo_;
  static refgateway::Gateway* gw_;
};

refgateway::Topology* WireTest::topo_ = nullptr;
refgateway::Gateway* WireTest::gw_ = nullptr;

TEST_F(WireTest, PacketsBothWaysUnderEveryAlgorithm) {
  auto server = GatewaySideSocket("198.51.100.1:7000");
  topo_->dev.RunIn([&] {
    for (auto algo : tunnel::esp::GetSupportedAlgos()) {
      SCOPED_TRACE(tunnel::esp::String(algo));
      auto log = std::make_shared<Lines>();
      auto t = StartTunnel(InstallSA(algo), log);
      for (int i = 0; i < 3; ++i) RoundTrip(*server, "hello " + std::to_string(i));
      // A large packet, close to the adapter's MTU.
      RoundTrip(*server, std::string(1300, 'z'));
      EXPECT_EQ(log->Count("Packet Decode Error"), 0);
    }
  });
}

TEST_F(WireTest, RotationMidStreamKeepsTrafficFlowing) {
  auto server = GatewaySideSocket("198.51.100.1:7001");
  topo_->dev.RunIn([&] {
    auto log = std::make_shared<Lines>();
    Keys k = InstallSA(EncryptionAlgorithm::AEAD_AES_GCM256);
    auto t = StartTunnel(k, log);
    struct Updater : tunnel::SAParamsUpdater {
      tunnel::esp::Session* s;
      rt::Error UpdateSAParams(const tunnel::esp::CombinedSAParamsConfig& c) override {
        return s->UpdateSAParams(c);
      }
    } updater;
    updater.s = t->session.get();
    auto rotate = tunnel::getKeyRotationHandler(k.profile, updater);
    auto msgData = std::make_shared<tunnel::heartbeat::MsgData>("dev-uid", "L1", "gw-uid", "G1");
    tunnel::heartbeat::Client hb(MustParseAddrPort("198.51.100.2:40000"),
                                 MustParseAddrPort("198.51.100.1:4501"), 60s, 200ms, 0s, msgData,
                                 rotate, log);
    ASSERT_FALSE(hb.Start());
    ASSERT_TRUE(hb.TunnelUpEvent().Recv());
    RoundTrip(*server, "before");

    gw_->Cmd({{"cmd", "rotate"}, {"seed_id", "G2"}, {"hash", "gateway-hash-2"}, {"id_in_ep", 11}});
    for (int i = 0; i < 500 && msgData->PeerSeedID() != "G2"; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(msgData->PeerSeedID(), "G2");
    EXPECT_EQ(
        log->Count("I Updated SA Params. SPI:[0x" + fmt::format("{:x}", 0xFFFFFFFFu - 517) + "]"),
        1);
    for (int i = 0; i < 5; ++i) RoundTrip(*server, "after " + std::to_string(i));
    hb.Stop();
    EXPECT_FALSE(hb.Wait());
  });
}

TEST_F(WireTest, PortUnreachableDoesNotEndTheSession) {
  topo_->dev.RunIn([&] {
    auto log = std::make_shared<Lines>();
    // Nothing listens on the gateway at this port: every datagram draws an ICMP port-unreachable.
    auto t = StartTunnel(InstallSA(EncryptionAlgorithm::AES_CBC128_SHA256), log, 9);
    auto wait = std::async(std::launch::async, [&] { return t->session->Wait(); });
    auto dev = Open("198.51.100.2:0", "198.51.100.1:7002");
    for (int i = 0; i < 10; ++i) {
      ASSERT_FALSE(dev->Send(Bytes("x")));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(wait.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(log->Count("conn read"), 0);
    t->session->Stop();
    EXPECT_FALSE(wait.get());
  });
}

TEST_F(WireTest, HeartbeatComesUpAndTimesOutWhenTheGatewayFallsSilent) {
  topo_->dev.RunIn([&] {
    auto log = std::make_shared<Lines>();
    auto t = StartTunnel(InstallSA(EncryptionAlgorithm::AES_CBC256_SHA256), log);
    auto msgData = std::make_shared<tunnel::heartbeat::MsgData>("dev-uid", "L1", "gw-uid", "G1");
    tunnel::heartbeat::Options o;
    o.transID = [] { return 4242u; };
    tunnel::heartbeat::Client hb(MustParseAddrPort("198.51.100.2:40000"),
                                 MustParseAddrPort("198.51.100.1:4501"), 1500ms, 200ms, 0s, msgData,
                                 nullptr, log, o);
    ASSERT_FALSE(hb.Start());
    ASSERT_TRUE(hb.TunnelUpEvent().Recv());
    // The device logs its PING as it sends it; the gateway has it a moment later (longer under a
    // sanitizer), so the gateway's record of this client's PING is what is waited for.
    nlohmann::json stats;
    std::vector<std::string> in;
    for (int i = 0; i < 250; ++i) {
      stats = gw_->Cmd({{"cmd", "stats"}});
      in = stats["hb_in"].get<std::vector<std::string>>();
      // Its own PING: an earlier case's client may still have one in flight.
      if (!in.empty() && in.back() == "PING" && !stats["hb_trans"].empty() &&
          stats["hb_trans"].back().get<uint32_t>() == 4242u) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(log->Count("Sending HB:[PING] TxnID:[4242]"), 1);
    ASSERT_GE(in.size(), 3u);
    EXPECT_EQ(in[in.size() - 1], "PING");
    EXPECT_NE(std::find(in.begin(), in.end(), "PING_INITIAL"), in.end());
    EXPECT_NE(std::find(in.begin(), in.end(), "PING_PORTCHAGE"), in.end());
    EXPECT_EQ(stats["hb_trans"].back().get<uint32_t>(), 4242u);

    gw_->Fault("hb", "silent");
    EXPECT_TRUE(rt::Is(hb.Wait(), tunnel::heartbeat::errHeartbeatTimedout()));
    hb.Stop();
  });
}

TEST_F(WireTest, DiscoveryOutcomes) {
  struct Case {
    const char* mode;
    std::string err;  // "" for success
  } cases[] = {
      {"none", ""},
      {"silent",
       "discover: v4 discover: get v4 addrs: send recv disc server msg: conn read: i/o "
       "timeout"},
      {"garbage", "discover: v4 discover: get v4 addrs: disc resp unmarshal: "},
      {"corrupt",
       "discover: v4 discover: get v4 addrs: disc resp unmarshal: proto: wrong "
       "wireType = 2 for field PublicPort"},
      {"emptyip", "discover: v4 discover: get v4 addrs: parse public IP: "},
      {"badip", "discover: v4 discover: get v4 addrs: parse public IP: "},
      // Last: the server is still asleep after it.
      {"slow",
       "discover: v4 discover: get v4 addrs: send recv disc server msg: conn read: i/o "
       "timeout"},
  };
  topo_->dev.RunIn([&] {
    tunnel::discovery::Options o;
    o.replyTimeout = 400ms;
    tunnel::discovery::Client c("192.0.2.2:" + std::to_string(gw_->Port("disc")),
                                "[2001:db8::2]:" + std::to_string(gw_->Port("disc6")), 0, o);
    for (auto& cs : cases) {
      SCOPED_TRACE(cs.mode);
      gw_->Fault("disc", cs.mode);
      auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 3s);
      auto r = c.Discover(ctx);
      cancel();
      if (cs.err.empty()) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->InfoV4.PrivateAddrPort.Addr(), MustParseAddr("192.0.2.1"));
        EXPECT_EQ(r->InfoV4.PublicAddrPort, r->InfoV4.PrivateAddrPort);  // no NAT here
        EXPECT_EQ(r->InfoV4.Interface.Name, "zvd");
        EXPECT_EQ(r->InfoV6.PrivateAddrPort.Addr(), MustParseAddr("2001:db8::1"));
        EXPECT_FALSE(r->v6DiscError);
      } else {
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().text(), StartsWith(cs.err));
      }
    }
    // No IPv6 discovery server: still a success, with the IPv6 error kept.
    tunnel::discovery::Client no6("192.0.2.2:" + std::to_string(gw_->Port("disc")),
                                  "[2001:db8::2]:1", 0, o);
    gw_->Fault("disc", "none");
    std::this_thread::sleep_for(1s);  // the slow answer has gone
    auto r = no6.Discover(rt::Context());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_THAT(r->v6DiscError.text(), StartsWith("dial context: connect [2001:db8::2]:1: "));
  });
}

TEST_F(WireTest, ReachabilityOutcomes) {
  struct Case {
    const char* mode;
    bool reachable;
    std::string yourip;
    std::string err;
  } cases[] = {
      {"none", true, "192.0.2.1", ""},
      {"wrongdigest", false, "192.0.2.1", ""},
      {"uppercase", false, "192.0.2.1", ""},
      {"garbage", false, "192.0.2.1", ""},
      {"badip", true, "", ""},
      {"nodate", false, "", "date missing."},
      {"slow", false, "", ""},
      {"silent", false, "", ""},
  };
  topo_->dev.RunIn([&] {
    tunnel::PAGClientOptions o;
    o.httpTimeout = 500ms;
    tunnel::pagClient pc("Acme Corp", nullptr, o);
    const std::string url = "http://192.0.2.2:" + std::to_string(gw_->Port("http")) + "/ru";
    for (auto& cs : cases) {
      SCOPED_TRACE(cs.mode);
      gw_->Fault("http", cs.mode);
      auto r = pc.checkReachability(rt::Context(), url);
      if (!cs.err.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), cs.err);
        continue;
      }
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->reachable, cs.reachable);
      EXPECT_EQ(r->srcIPSeenByPAG.IsValid() ? r->srcIPSeenByPAG.String() : "", cs.yourip);
    }
    // Another enterprise name: the digest does not match.
    gw_->Fault("http", "none");
    auto other = tunnel::pagClient("Other", nullptr, o).checkReachability(rt::Context(), url);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->reachable);
  });
}

// The pacing runs on a fake clock (its timing is the unit test's): here the datagrams that each
// timer sends reach the gateway from the ESP source, and none more. The gateway handles its ESP
// socket's datagrams in order, so once it has counted a marker sent after the device's socket
// closed, it has seen everything sent before it.
TEST_F(WireTest, NatOpeningDatagrams) {
  topo_->dev.RunIn([&] {
    gw_->Fault("esp", "none");
    rt::FakeClock clock;
    tunnel::PAGClientOptions o;
    o.clock = &clock;
    o.dummyPeriod = 1s;
    tunnel::pagClient pc("Acme Corp", std::make_shared<Lines>(), o);
    tunnel::discovery::CombinedInfo disc;
    disc.InfoV4.PrivateAddrPort = MustParseAddrPort("192.0.2.1:45123");
    disc.InfoV4.PublicAddrPort = MustParseAddrPort("203.0.113.20:61000");
    tunnel::PAGInfo pag;
    pag.IPv4AddrPort.PublicAddrPort =
        netaddr::AddrPort(MustParseAddr("192.0.2.2"), gw_->Port("esp"));
    pag.IPv4AddrPort.PrivateAddrPort = pag.IPv4AddrPort.PublicAddrPort;

    auto stats = [&] { return gw_->Cmd({{"cmd", "stats"}}); };
    // A datagram that is no NAT opening from the ESP source (the gateway counts it as a bad
    // one), and the wait until the gateway has taken it; false after a bound only a failure
    // reaches. The device's socket must be closed by then: the port is bound again here.
    auto flush = [&] {
      const int bad = stats()["esp_bad"].get<int>();
      auto marker = UDPConn::Open(disc.InfoV4.PrivateAddrPort, pag.IPv4AddrPort.PublicAddrPort);
      if (!marker) {
        ADD_FAILURE() << "the ESP address is still taken: " << marker.error().text();
        return false;
      }
      EXPECT_FALSE((*marker)->Send(Bytes("marker")));
      for (auto until = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
        if (stats()["esp_bad"].get<int>() > bad) return true;
      }
      return false;
    };

    const size_t before = stats()["nat"].size();
    auto [ctx, cancel] = rt::WithCancel(rt::Context());
    std::thread t([&, ctx = ctx] { pc.sendDummyPackets(ctx, disc, pag); });
    // 0, 1, 2, 3 ms, then two periods: six datagrams, each sent before its next timer is armed.
    for (auto step : {0ms, 1ms, 1ms, 1ms, 1000ms, 1000ms}) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(step);
    }
    ASSERT_TRUE(clock.WaitForTimers(1));
    cancel();  // as when the profile has come
    t.join();
    ASSERT_TRUE(flush());
    auto nat = stats()["nat"];
    ASSERT_EQ(nat.size() - before, 6u);
    for (size_t i = before; i < nat.size(); ++i) {
      EXPECT_EQ(nat[i][1].get<int>(), 45123);  // from the ESP source port
      EXPECT_EQ(nat[i][2].get<std::string>(), "192.0.2.1");
    }

    // Same public IPv4 address, or IPv6 for ESP: none at all, and the call returns by itself.
    auto [ctx2, cancel2] = rt::WithTimeout(rt::Context(), 30s);
    disc.InfoV4.PublicAddrPort = netaddr::AddrPort(MustParseAddr("192.0.2.2"), 1);
    pc.sendDummyPackets(ctx2, disc, pag);
    disc.InfoV4.PublicAddrPort = MustParseAddrPort("203.0.113.20:61000");
    disc.InfoV6.PublicAddrPort = MustParseAddrPort("[2001:db8::1]:5000");
    pag.IPv6AddrPort.PublicAddrPort = MustParseAddrPort("[2001:db8::2]:4500");
    pc.sendDummyPackets(ctx2, disc, pag);
    EXPECT_FALSE(ctx2.Err()) << "returned only with the context";
    cancel2();
    EXPECT_EQ(clock.PendingTimers(), 0u);
    ASSERT_TRUE(flush());
    EXPECT_EQ(stats()["nat"].size(), nat.size());
  });
}

// Discovery requests whose fields have other wire types than the schema's (the version a
// varint, the transmit time bytes, a wire type that does not exist) are dropped one by one: the
// discovery server still answers the next good request.
TEST_F(WireTest, DiscoveryServerOutlivesRequestsOfWrongWireTypes) {
  topo_->dev.RunIn([&] {
    const netaddr::AddrPort server(MustParseAddr("192.0.2.2"),
                                   static_cast<uint16_t>(gw_->Port("disc")));
    auto c = UDPConn::Open(MustParseAddrPort("192.0.2.1:0"), server);
    ASSERT_TRUE(c);
    const std::vector<std::vector<uint8_t>> bad = {{0x08, 0x05}, {0x12, 0x01, 'x'}, {0x0f}};
    for (const auto& d : bad) ASSERT_FALSE((*c)->Send(d));
    EXPECT_THAT(RecvText(**c, 200ms), HasSubstr("i/o timeout")) << "no answer to a bad request";
    tunnel::discovery::Options o;
    o.replyTimeout = 1s;
    tunnel::discovery::Client client("192.0.2.2:" + std::to_string(gw_->Port("disc")), "", 0, o);
    auto r = client.Discover(rt::Context());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->InfoV4.PrivateAddrPort.Addr(), MustParseAddr("192.0.2.1"));
  });
}

}  // namespace
