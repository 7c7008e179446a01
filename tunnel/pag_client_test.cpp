// Reachability against an HTTP server of the test's own on loopback, and the NAT opening's
// pacing on a fake clock. The same outcomes against the reference gateway in network
// namespaces are in tests/refgateway.
#include "tunnel/pag_client.h"
#include "pkg/rt/fake_clock.h"
#include "tunnel/common/recording_logger.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddr;

const char* kDate = "Tue, 14 Mar 2025 09:26:53 GMT";

std::string Digest(const std::string& date, const std::string& enterprise) {
  std::string in = date + std::string(ReachabilityMarker()) + enterprise;
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

// Serves one canned answer per connection: the head, then (after `bodyDelay`) the body.
class HttpServer {
 public:
  HttpServer(std::string head, std::string body, std::chrono::milliseconds headDelay = 0ms,
             std::chrono::milliseconds bodyDelay = 0ms) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t l = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/reach";
    t_ = std::thread([=, this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, n);
      }
      request = req;
      Pause(headDelay);
      ssize_t w = send(c, head.data(), head.size(), MSG_NOSIGNAL);
      Pause(bodyDelay);
      w = send(c, body.data(), body.size(), MSG_NOSIGNAL);
      (void)w;
      Pause(300ms);  // lets a slow client time out rather than see the close
      close(c);
    });
  }
  ~HttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    t_.join();
    close(fd_);
  }
  const std::string& url() const { return url_; }
  std::string request;

 private:
  void Pause(std::chrono::milliseconds d) {
    for (auto until = std::chrono::steady_clock::now() + d;
         !stop_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
  }
  int fd_;
  std::string url_;
  std::thread t_;
  std::atomic<bool> stop_{false};
};

std::string Head(int status, const std::vector<std::string>& headers, size_t len) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (auto& x : headers) h += x + "\r\n";
  return h + "Content-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}

pagClient Client() {
  PAGClientOptions o;
  o.httpTimeout = 150ms;
  return pagClient("Acme Corp", nullptr, o);
}

TEST(CheckReachability, Outcomes) {
  const std::string good = Digest(kDate, "Acme Corp");
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  const std::string date = std::string("Date: ") + kDate;
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> headers;
    std::string body;
    bool reachable;
    std::string yourip;  // "" for unset
    std::string err;
  } cases[] = {
      {"digest", 200, {date, "Yourip: 192.0.2.10"}, good, true, "192.0.2.10", ""},
      {"status ignored", 404, {date}, good, true, "", ""},
      {"trailing newline", 200, {date}, good + "\n", true, "", ""},
      {"upper case refused", 200, {date}, upper, false, "", ""},
      {"other enterprise", 200, {date}, Digest(kDate, "Other"), false, "", ""},
      {"no date", 200, {"Yourip: 192.0.2.10"}, good, false, "", "date missing."},
      {"empty date", 200, {"Date: "}, good, false, "", "date missing."},
      {"yourip with blanks",
       200,
       {date, "Yourip:   2001:db8::5  "},
       "nope",
       false,
       "2001:db8::5",
       ""},
      {"yourip not an address", 200, {date, "Yourip: gateway"}, good, true, "", ""},
      {"redirect not followed", 302, {date, "Location: /elsewhere"}, "", false, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer srv(Head(c.status, c.headers, c.body.size()), c.body);
    auto r = Client().checkReachability(rt::Context(), srv.url());
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->reachable, c.reachable);
    EXPECT_EQ(r->srcIPSeenByPAG.IsValid() ? r->srcIPSeenByPAG.String() : "", c.yourip);
    // A plain GET with no headers of its own that matter.
    EXPECT_THAT(srv.request, ::testing::StartsWith("GET /reach HTTP/1.1\r\n"));
  }
}

TEST(CheckReachability, SlowAnswerIsNotReachableWithoutAnError) {
  HttpServer srv(Head(200, {std::string("Date: ") + kDate}, 4), "abcd", 500ms);
  auto r = Client().checkReachability(rt::Context(), srv.url());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->reachable);
  EXPECT_FALSE(r->srcIPSeenByPAG.IsValid());
  EXPECT_EQ(r->String(), "reachable:[false] srcIPSeenByPAG:[invalid IP]");
}

TEST(CheckReachability, SlowBodyIsAReadError) {
  HttpServer srv(Head(200, {std::string("Date: ") + kDate}, 4), "abcd", 0ms, 500ms);
  auto r = Client().checkReachability(rt::Context(), srv.url());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("resp body read: "));
}

TEST(CheckReachability, BodyIsCapped) {
  std::string big(70 * 1024, 'a');
  HttpServer srv(Head(200, {std::string("Date: ") + kDate}, big.size()), big);
  auto r = Client().checkReachability(rt::Context(), srv.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "resp body read: body exceeds 65536 bytes");
}

TEST(CheckReachability, ProxyVariablesAreIgnoredAndRefusalsAreErrors) {
  const std::string good = Digest(kDate, "Acme Corp");
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  {
    HttpServer srv(Head(200, {std::string("Date: ") + kDate}, good.size()), good);
    auto r = Client().checkReachability(rt::Context(), srv.url());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->reachable);
  }
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  auto r = Client().checkReachability(rt::Context(), "http://127.0.0.1:1/");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("client do: "));
}

TEST(RunPacketsSendLoop, PacedAtZeroOneTwoThreeMillisecondsThenEverySecond) {
  auto sink = common::sock::UDPConn::Open(netaddr::MustParseAddrPort("127.0.0.1:0"));
  auto conn =
      common::sock::UDPConn::Open(netaddr::MustParseAddrPort("127.0.0.1:0"), (*sink)->LocalAddr());
  ASSERT_TRUE(sink && conn);
  rt::FakeClock clock;
  common::NullLogger log;
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  std::thread loop([&, ctx = ctx] { runPacketsSendLoop(ctx, **conn, log, clock, 1s); });

  auto got = [&](std::chrono::milliseconds limit) {
    uint8_t buf[16];
    auto n = (*sink)->Recv(buf, nullptr, std::chrono::steady_clock::now() + limit);
    if (n) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "XXXXX");
    }
    return n.has_value();
  };
  const std::chrono::nanoseconds steps[] = {0ms, 1ms, 1ms, 1ms, 1s, 1s};
  for (auto step : steps) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    if (step > 1ms) {
      clock.Advance(step - 1ms);
      // Not due yet. A timer fires inside Advance; had it fired, the loop would now be between
      // it and its next timer (none pending) or would have sent before arming that one.
      EXPECT_EQ(clock.PendingTimers(), 1u);
      EXPECT_FALSE(got(0ms));
      clock.Advance(1ms);
    } else {
      clock.Advance(step);
    }
    EXPECT_TRUE(got(2s));
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(500ms);  // the profile came back at 2.5 s
  cancel();
  loop.join();
  // A send over the loopback is at the sink when it returns; the loop has ended.
  EXPECT_FALSE(got(0ms));
}

// The NAT opening on loopback: the gateway's public ESP address is a socket of the test, the
// device's ESP address a free port; time moves on a fake clock.
class SendDummyPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = common::sock::UDPConn::Open(netaddr::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(gw);
    gw_ = std::move(*gw);
    auto probe = common::sock::UDPConn::Open(netaddr::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(probe);
    disc_.InfoV4.PrivateAddrPort = (*probe)->LocalAddr();
    probe->reset();
    disc_.InfoV4.PublicAddrPort = netaddr::MustParseAddrPort("203.0.113.8:5000");
    pag_.IPv4AddrPort.PublicAddrPort = gw_->LocalAddr();
    opts_.clock = &clock_;
    opts_.dummyPeriod = 1s;
  }
  // The next datagram at the gateway: true when it is "XXXXX" from the device's ESP address.
  bool NextFromDevice(common::sock::Deadline deadline) {
    uint8_t buf[64];
    netaddr::AddrPort from;
    auto n = gw_->Recv(buf, &from, deadline);
    if (!n) return false;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "XXXXX");
    EXPECT_EQ(from, disc_.InfoV4.PrivateAddrPort);
    return true;
  }
  // No datagram waiting at the gateway. A send over the loopback is there when it returns.
  bool NothingWaiting() { return !NextFromDevice(std::chrono::steady_clock::now()); }

  std::unique_ptr<common::sock::UDPConn> gw_;
  discovery::CombinedInfo disc_;
  PAGInfo pag_;
  rt::FakeClock clock_;
  PAGClientOptions opts_;
  std::shared_ptr<common::RecordingLogger> log_ = std::make_shared<common::RecordingLogger>();
};

TEST_F(SendDummyPackets, FromTheESPAddressToTheGatewaysPublicOneUntilTheContextEnds) {
  pagClient pc("e", log_, opts_);
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  std::thread t([&, ctx = ctx] { pc.sendDummyPackets(ctx, disc_, pag_); });
  // One datagram as each of the pacing's timers fires (the pacing itself: RunPacketsSendLoop).
  for (auto step : {0ms, 1ms, 1ms, 1ms, 1000ms}) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(step);
    EXPECT_TRUE(NextFromDevice(std::chrono::steady_clock::now() + 10s));
  }
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_TRUE(NothingWaiting());
  EXPECT_EQ(log_->Lines(), std::vector<std::string>{"Sending Dummy Packets. [" +
                                                    disc_.InfoV4.PrivateAddrPort.String() + "]--[" +
                                                    gw_->LocalAddr().String() + "]"});
  // The socket is closed: the ESP session can bind the same address and port at once.
  EXPECT_TRUE(common::sock::UDPConn::Open(disc_.InfoV4.PrivateAddrPort));
}

TEST_F(SendDummyPackets, NoneWhenIPv6CarriesESPOrThePublicAddressIsShared) {
  struct Case {
    const char* name;
    std::function<void(discovery::CombinedInfo&, PAGInfo&)> set;
  } cases[] = {
      {"same public IPv4 address, other ports",
       [](discovery::CombinedInfo& d, PAGInfo& p) {
         d.InfoV4.PublicAddrPort = netaddr::AddrPort(p.IPv4AddrPort.PublicAddrPort.Addr(), 5000);
       }},
      {"IPv6 carries ESP",
       [](discovery::CombinedInfo& d, PAGInfo& p) {
         d.InfoV6.PublicAddrPort = netaddr::MustParseAddrPort("[2001:db8::2]:5000");
         p.IPv6AddrPort.PublicAddrPort = netaddr::MustParseAddrPort("[2001:db8::1]:4500");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disc = disc_;
    auto pag = pag_;
    c.set(disc, pag);
    // It returns by itself, long before the context would end it, having sent nothing (and,
    // without a timer armed, having waited for none).
    auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 10s);
    pagClient("e", log_, opts_).sendDummyPackets(ctx, disc, pag);
    EXPECT_FALSE(ctx.Err()) << "returned only with the context";
    cancel();
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    EXPECT_TRUE(NothingWaiting());
    EXPECT_TRUE(log_->Lines().empty());
  }
}

// An address that does not parse is refused before any transfer, as "new request: %w".
TEST(CheckReachability, AMalformedAddressIsNoRequest) {
  for (const std::string url : {"http://[2001:db8::1/ru", "http://gate way.example/ru",
                                "http://203.0.113.7:8080/ru\x01", ""}) {
    SCOPED_TRACE(url);
    auto r = Client().checkReachability(rt::Context(), url);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("new request: parse "));
  }
}

// A socket that refuses the deadline of chosen passes and keeps what it is asked to write.
class DeadlineConn final : public packetConn {
 public:
  explicit DeadlineConn(std::set<int> refused) : refused_(std::move(refused)) {}
  rt::Error SetWriteDeadline(std::chrono::steady_clock::time_point) override {
    std::lock_guard lk(mu_);
    if (refused_.count(++pass_) != 0) return rt::Errorf("set deadline: closed");
    return {};
  }
  rt::Error Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    writes_.push_back(pass_);
    if (p.size() != 5) return rt::Errorf("bad payload");
    return pass_ == 3 ? rt::Errorf("write: no buffer space") : rt::Error{};
  }
  std::vector<int> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  const std::set<int> refused_;
  int pass_ = 0;
  std::vector<int> writes_;  // the pass of each write
};

// A deadline that cannot be set skips that pass's write with its own line; a failed write is
// logged as such; neither ends the loop.
TEST(RunPacketsSendLoop, DeadlineAndWriteFailuresAreLoggedApart) {
  DeadlineConn conn({2});
  rt::FakeClock clock;
  common::RecordingLogger log;
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  std::thread loop([&, ctx = ctx] { runPacketsSendLoop(ctx, conn, log, clock, 1s); });
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(1ms);
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  loop.join();
  EXPECT_EQ(conn.Writes(), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Send Dummy Packet SetWriteDeadline Error:[set deadline: closed]",
                             "Send Dummy Packet Write Error:[write: no buffer space]"}));
}

}  // namespace
}  // namespace tunnel
