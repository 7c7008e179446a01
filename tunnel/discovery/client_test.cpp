// The discovery client against a discovery server of the test's own on loopback. The outcomes
// against the reference gateway, in network namespaces, are in tests/refgateway.
#include "tunnel/discovery/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "tunnel/common/sock/sock.h"
#include "tunnel/proto/disc.h"

namespace tunnel::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers each request with whatever `reply` makes of it (nullopt: silence).
class FakeServer {
 public:
  using Reply = std::function<std::optional<std::vector<uint8_t>>(const netaddr::AddrPort& from)>;
  explicit FakeServer(Reply reply) : reply_(std::move(reply)) {
    auto c = common::sock::UDPConn::Open(netaddr::MustParseAddrPort("127.0.0.1:0"));
    EXPECT_TRUE(c);
    conn_ = std::move(*c);
    t_ = std::thread([this] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        netaddr::AddrPort from;
        auto n = conn_->Recv(buf, &from);
        if (!n) return;
        proto::DiscRequest req;
        EXPECT_FALSE(req.Unmarshal(std::span<const uint8_t>(buf.data(), *n)));
        EXPECT_EQ(req.Version, "1");
        EXPECT_GT(req.TxTime, 1'600'000'000'000'000'000u);
        ++requests;
        if (auto r = reply_(from)) conn_->SendTo(*r, from);
      }
    });
  }
  ~FakeServer() {
    conn_->Wake();
    t_.join();
  }
  std::string Addr() const { return conn_->LocalAddr().String(); }
  std::atomic<int> requests{0};

 private:
  Reply reply_;
  std::unique_ptr<common::sock::UDPConn> conn_;
  std::thread t_;
};

std::vector<uint8_t> Response(const std::string& ip, uint32_t port) {
  proto::DiscResponse r;
  r.Version = "1";
  r.PublicIP = ip;
  r.PublicPort = port;
  return r.Marshal();
}

// A TCP port on [::1] for the IPv6 probe: listening, or only bound so that every connect there is
// refused. The port stays held either way; a port that was released could come back as the probe's
// own source port, and a TCP connect from a port to itself succeeds.
class V6Port {
 public:
  enum Kind { kListening, kRefusing };
  explicit V6Port(Kind kind = kListening) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    if (kind == kListening) {
      EXPECT_EQ(listen(fd_, 8), 0);
    }
    socklen_t l = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
    port_ = ntohs(sa.sin6_port);
  }
  ~V6Port() { close(fd_); }
  std::string Addr() const { return "[::1]:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

Client NewTestClient(const std::string& v4, const std::string& v6) {
  Options o;
  o.replyTimeout = 200ms;
  return Client(v4, v6, 0, o);
}

// A bound for one exchange that never passes unless the client hangs; each call starts its own, so
// a repeated run of the program does not outlive it.
rt::Context Within30s() { return rt::WithTimeout(rt::Context(), 30s).first; }

TEST(Discover, BothProbes) {
  FakeServer srv([](const netaddr::AddrPort&) { return Response("203.0.113.5", 70000); });
  V6Port v6;
  auto r = NewTestClient(srv.Addr(), v6.Addr()).Discover(Within30s());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->InfoV4.PrivateAddrPort.Addr(), netaddr::MustParseAddr("127.0.0.1"));
  EXPECT_NE(r->InfoV4.PrivateAddrPort.Port(), 0);
  // The low 16 bits of a port above 65535.
  EXPECT_EQ(r->InfoV4.PublicAddrPort.String(), "203.0.113.5:4464");
  EXPECT_EQ(r->InfoV4.Interface.Name, "lo");
  EXPECT_EQ(r->InfoV6.PrivateAddrPort, r->InfoV6.PublicAddrPort);
  EXPECT_EQ(r->InfoV6.PrivateAddrPort.Addr(), netaddr::MustParseAddr("::1"));
  EXPECT_EQ(r->InfoV6.Interface.Name, "lo");
  EXPECT_FALSE(r->v6DiscError);
  EXPECT_THAT(r->String(), StartsWith("InfoV4:[PrivateAddrPort:[127.0.0.1:"));
  EXPECT_THAT(r->String(), HasSubstr("v6DiscError:[<nil>]"));
}

TEST(Discover, ErrorTexts) {
  struct Case {
    const char* name;
    FakeServer::Reply reply;
    std::string want;
  } cases[] = {
      {"silent", [](auto&) { return std::nullopt; },
       "discover: v4 discover: get v4 addrs: send recv disc server msg: conn read: i/o timeout"},
      {"garbage",
       [](auto&) {
         return std::vector<uint8_t>{0x1a, 0x09, 'x'};
       },
       "discover: v4 discover: get v4 addrs: disc resp unmarshal: unexpected EOF"},
      {"wrong wire type",
       [](auto&) {
         return std::vector<uint8_t>{0x22, 0x01, '5'};
       },
       "discover: v4 discover: get v4 addrs: disc resp unmarshal: proto: wrong wireType = 2 "
       "for field PublicPort"},
      {"empty reply", [](auto&) { return std::vector<uint8_t>{}; },
       "discover: v4 discover: get v4 addrs: parse public IP: "},
      {"not an address", [](auto&) { return Response("gateway", 1); },
       "discover: v4 discover: get v4 addrs: parse public IP: "},
  };
  V6Port v6;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv(c.reply);
    auto r = NewTestClient(srv.Addr(), v6.Addr()).Discover(Within30s());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(c.want));
    EXPECT_EQ(srv.requests.load(), 1);  // one attempt, no retry
  }
}

TEST(Discover, NoIPv6ServerIsNoFailure) {
  FakeServer srv([](auto&) { return Response("203.0.113.5", 4500); });
  V6Port closed(V6Port::kRefusing);
  auto r = NewTestClient(srv.Addr(), closed.Addr()).Discover(Within30s());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->v6DiscError.text(), StartsWith("dial context: connect [::1]:"));
  EXPECT_FALSE(r->InfoV6.PrivateAddrPort.IsValid());
  EXPECT_THAT(r->String(), HasSubstr("v6DiscError:[dial context: "));
}

TEST(Discover, TheCallersContextEndsTheWait) {
  FakeServer srv([](auto&) { return std::nullopt; });
  V6Port v6;
  Options o;
  o.replyTimeout = 10s;
  auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 100ms);
  auto r = Client(srv.Addr(), v6.Addr(), 0, o).Discover(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "discover: v4 discover: get v4 addrs: send recv disc server msg: context deadline "
            "exceeded");
}

// A port that both probes can bind: UDP on 0.0.0.0 and TCP on [::]. The TCP one is taken first:
// every connection of every test running beside this one holds a TCP port, so a port that is free
// for UDP is often not free for TCP. 0 when the two binds fail.
uint16_t PortForBothProbes() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int t = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    socklen_t l = sizeof(sa);
    if (bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&sa), &l) != 0) {
      close(t);
      continue;
    }
    const uint16_t port = ntohs(sa.sin6_port);
    auto udp =
        common::sock::UDPConn::Open(netaddr::MustParseAddrPort("0.0.0.0:" + std::to_string(port)));
    close(t);
    if (udp) return port;
  }
  return 0;
}

TEST(Discover, SourcePortIsUsedByBothProbes) {
  netaddr::AddrPort seen;
  FakeServer srv([&](const netaddr::AddrPort& from) {
    seen = from;
    return Response("203.0.113.5", 4500);
  });
  V6Port v6;
  Options o;
  o.replyTimeout = 1s;
  // The port is released before the client binds it, and a connection elsewhere on this machine
  // can take it in that moment: only that failure is tried again, with another port.
  for (int attempt = 0;; ++attempt) {
    const uint16_t port = PortForBothProbes();
    ASSERT_NE(port, 0);
    auto r = Client(srv.Addr(), v6.Addr(), port, o).Discover(Within30s());
    ASSERT_TRUE(r) << r.error().text();
    if (attempt < 5 && rt::Errno(r->v6DiscError) == EADDRINUSE) continue;
    ASSERT_FALSE(r->v6DiscError) << r->v6DiscError.text();
    EXPECT_EQ(seen.Port(), port);
    EXPECT_EQ(r->InfoV4.PrivateAddrPort.Port(), port);
    EXPECT_EQ(r->InfoV6.PrivateAddrPort.Port(), port);
    break;
  }
}

TEST(Discover, UnresolvableServer) {
  V6Port closed(V6Port::kRefusing);
  auto r = NewTestClient("no-such-host.invalid:3478", closed.Addr()).Discover(Within30s());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(),
              StartsWith("discover: v4 discover: get v4 addrs: send recv disc server msg: udp "
                         "dial: lookup no-such-host.invalid: "));
}

TEST(GetInterfaceWithAddress, MappedFormsMatchAndMissingAddressIsNotFound) {
  auto lo =
      getInterfaceWithAddress(network::SystemHost(), netaddr::MustParseAddr("::ffff:127.0.0.1"));
  ASSERT_TRUE(lo) << lo.error().text();
  EXPECT_EQ(lo->Name, "lo");
  EXPECT_EQ(getInterfaceWithAddress(network::SystemHost(), netaddr::MustParseAddr("192.0.2.77"))
                .error()
                .text(),
            "interface not found");
}

// A server address without its port, IPv6 ones included, fails its probe with an error naming
// it; an IPv6 address joined with brackets and a port is dialled.
TEST(Discover, AServerWithoutItsPortIsNamed) {
  FakeServer srv([](auto&) { return Response("203.0.113.5", 4500); });
  V6Port v6;
  for (const std::string v4 : {"127.0.0.1", "::1", "[::1]"}) {
    SCOPED_TRACE(v4);
    auto r = NewTestClient(v4, v6.Addr()).Discover(Within30s());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "discover: v4 discover: get v4 addrs: send recv disc server msg: udp dial: address " +
                  v4 + ": missing port in address");
  }
  for (const std::string bare : {"::1", "2001:db8::3478"}) {
    SCOPED_TRACE(bare);
    auto r = NewTestClient(srv.Addr(), bare).Discover(Within30s());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->v6DiscError.text(), "dial context: address " + bare + ": missing port in address");
  }
  auto r = NewTestClient(srv.Addr(), v6.Addr()).Discover(Within30s());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->v6DiscError);
}

}  // namespace
}  // namespace tunnel::discovery
