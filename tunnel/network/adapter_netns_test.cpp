// The TUN adapter against the real kernel, inside a network namespace of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "tunnel/network/adapter.h"
#include "tunnel/network/host.h"
#include "tunnel/network/netns_test_util.h"
#include "tunnel/network/packet_test_util.h"

namespace tunnel::network {
namespace {

using netaddr::MustParseAddr;
using netaddr::MustParsePrefix;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadPacketTo;
using testing::ReadWithin;
using testing::TestNetns;
using namespace std::chrono_literals;

// Drives real TUN devices through `TunnelInterface` and checks what the kernel and the caller see
// of them. A test body runs inside `ns_.Run`, so the device, its routes and its sockets belong to
// the fixture's namespace and the fixed name zt0 cannot collide with a host device. Traffic is
// tested in both directions: a packet given to `Write` must arrive at an ordinary UDP socket, and
// a datagram sent by such a socket must come out of a read. The rest covers the end of a device's
// life: after `Close` or a failed creation, zt0 must be gone.
class AdapterNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override { ZELT_REQUIRE_NETNS(ns_); }
  TestNetns ns_;
};

// Returns a UDP socket bound to `ap`, which the caller closes. A failure is recorded with
// `ADD_FAILURE`, which does not stop the test, so the descriptor is returned even then.
int BoundUdp(const netaddr::AddrPort& ap) {
  sockaddr_storage ss{};
  auto len = ap.ToSockaddr(&ss);
  int fd = socket(ap.Addr().Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The order matters: `*len` is read only once the socket exists and the address conversion has
  // given a length.
  if (fd < 0 || !len || bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
    ADD_FAILURE() << "bind " << ap.String() << ": " << strerror(errno);
  }
  return fd;
}

TEST_F(AdapterNetnsTest, AppearsWithNameAddressMtuAndKeepsIPv6) {
  int index = 0;
  // A failed `ASSERT_` inside this lambda returns from the lambda only; the check after `Run` is
  // still made.
  ns_.Run([&] {
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    index = *(*tun)->Index();
    EXPECT_EQ((*tun)->GetAddr(), MustParsePrefix("10.9.0.2/24"));
    EXPECT_EQ((*tun)->GetMTU(), 1400);

    auto link = SystemHost().LinkByIndex(index);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->name, "zt0");
    EXPECT_EQ(link->mtu, 1400u);
    EXPECT_TRUE(link->up);
    // Exactly the given address: no IPv6 link-local one either.
    auto addrs = (*tun)->GetAddrs(SystemHost(), IPVersion::kUnspecified);
    ASSERT_TRUE(addrs) << addrs.error().text();
    EXPECT_THAT(*addrs, ElementsAre(MustParsePrefix("10.9.0.2/24")));
    // /proc/sys/net shows the namespace of the thread that reads it, so this has to happen inside
    // `Run`. If the file cannot be opened, `v` stays empty and the comparison fails.
    std::ifstream disabled("/proc/sys/net/ipv6/conf/zt0/disable_ipv6");
    std::string v;
    disabled >> v;
    EXPECT_EQ(v, "0") << "IPv6 must stay enabled on the adapter";

    testing::CmdResult shown = ns_.Ip({"addr", "show", "dev", "zt0"});
    EXPECT_THAT(shown.out, HasSubstr("mtu 1400"));
    EXPECT_THAT(shown.out, HasSubstr("inet 10.9.0.2/24"));
    EXPECT_THAT(shown.out, ::testing::Not(HasSubstr("fe80")));

    // An `rt::Error` converts to true when it holds an error, so a false value here means that
    // closing succeeded.
    EXPECT_FALSE((*tun)->Close());
  });
  EXPECT_NE(ns_.Ip({"link", "show", "dev", "zt0"}).status, 0) << "closing removes the device";
}

TEST_F(AdapterNetnsTest, IPv6RoutesWorkEvenWhereNewInterfacesStartWithIPv6Disabled) {
  ns_.Run([&] {
    // Per namespace: only this test's namespace is affected.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    // The adapter has only an IPv4 address, so the route names it by interface index, with the
    // unspecified address as gateway.
    HostRoute r{MustParsePrefix("fd00:20::/64"), netaddr::IPv6Unspecified(), *(*tun)->Index(), 0};
    // The kernel refuses an IPv6 route through an interface that has IPv6 disabled, so success
    // shows that creation overrode the namespace default written above.
    ASSERT_FALSE(SystemHost().AddRoute(r)) << "IPv6 must stay enabled on the adapter";
    EXPECT_THAT(ns_.Ip({"-6", "route", "get", "fd00:20::1"}).out, HasSubstr("dev zt0"));
    EXPECT_THAT(ns_.Ip({"addr", "show", "dev", "zt0"}).out, ::testing::Not(HasSubstr("fe80")));
    (*tun)->Close();
  });
}

struct FlowCase {
  const char* name;
  const char* addr;   // the adapter's
  const char* peer;   // a far end on the adapter's network
  const char* other;  // a destination routed into the adapter
};

class AdapterFlowTest : public AdapterNetnsTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(AdapterFlowTest, WrittenPacketsReachTheStackAndRoutedPacketsComeOutOfRead) {
  const FlowCase& c = GetParam();
  ns_.Run([&] {
    const netaddr::Prefix addr = MustParsePrefix(c.addr);
    auto tun = newTunnelInterface("zt0", addr, 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    // Bound to the adapter's own address, this socket serves both directions: it receives the ping
    // and later sends the pong.
    int fd = BoundUdp(netaddr::AddrPort(addr.Addr(), 5555));

    // Into the host: a datagram from the peer to our socket.
    auto pkt =
        testing::UdpPacket(MustParseAddr(c.peer), 4000, addr.Addr(), 5555, {'p', 'i', 'n', 'g'});
    auto w = (*tun)->Write(pkt);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(*w, pkt.size());
    // Polling first limits the wait to 10 seconds; `recv` alone would block forever on a lost
    // datagram.
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the datagram did not reach the socket";
    // The zeroed buffer is longer than the payload, so the four bytes received are followed by a
    // NUL and can be compared as a string.
    char got[16] = {};
    EXPECT_EQ(recv(fd, got, sizeof(got), 0), 4);
    EXPECT_STREQ(got, "ping");

    // Out of the host: a datagram to another address of the adapter's network.
    sockaddr_storage ss{};
    auto len = netaddr::AddrPort(MustParseAddr(c.other), 6000).ToSockaddr(&ss);
    ASSERT_TRUE(len);
    ASSERT_EQ(sendto(fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&ss), *len), 4)
        << strerror(errno);
    // The host may send packets of its own into the device, such as IPv6 multicast reports, so the
    // packet is asked for by destination.
    auto out = ReadPacketTo(**tun, MustParseAddr(c.other));
    ASSERT_TRUE(out) << out.error().text();
    // The payload ends the packet, so counting back from the end works for both IPv4 and IPv6
    // header sizes.
    EXPECT_EQ(std::string(out->end() - 4, out->end()), "pong");
    close(fd);
    (*tun)->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Families, AdapterFlowTest,
                         ::testing::Values(FlowCase{"v4", "10.9.0.2/24", "10.9.0.1", "10.9.0.77"},
                                           FlowCase{"v6", "fd00:9::2/64", "fd00:9::1",
                                                    "fd00:9::77"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterNetnsTest, LongPacketIsCutToTheBufferAndTheRestIsLost) {
  ns_.Run([&] {
    // The MTU is 1500 here so that 1472 bytes of payload, 8 of UDP header and 20 of IPv4 header
    // leave as one unfragmented packet.
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1500);
    ASSERT_TRUE(tun) << tun.error().text();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    auto len = netaddr::MustParseAddrPort("10.9.0.77:6000").ToSockaddr(&ss);
    std::vector<char> big(1472, 'x');  // a 1500-byte IPv4 packet
    ASSERT_EQ(sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&ss), *len), 1472);
    // Queued behind the large packet before anything is read, so a leftover piece of that packet
    // would show up ahead of this one.
    ASSERT_EQ(sendto(fd, "tail", 4, 0, reinterpret_cast<sockaddr*>(&ss), *len), 4);

    // Shorter than the 1500-byte packet, so its last 500 bytes have nowhere to go.
    std::vector<uint8_t> small(1000);
    auto n = ReadWithin(**tun, small);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1000u);
    auto next = ReadPacketTo(**tun, MustParseAddr("10.9.0.77"));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->size(), 20u + 8u + 4u) << "the cut packet's rest must not come out";
    close(fd);
    (*tun)->Close();
  });
}

TEST_F(AdapterNetnsTest, CloseWakesBlockedReadAndEndsReadsAndWrites) {
  ns_.Run([&] {
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    std::promise<void> started;
    // `std::launch::async` forces a separate thread; a deferred call would not start `Read` until
    // `get()`.
    auto reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(2048);
      // Signalled before `Read`, since the call blocks and nothing after it could run until
      // `Close`.
      started.set_value();
      return (*tun)->Read(buf);
    });
    started.get_future().wait();
    // Give the reader a moment to block; the result is the same if Close comes first.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE((*tun)->Close());
    // The bounded wait reports a stuck reader before `get()`, which has no time limit.
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "Close did not wake the reader";
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::Is(r.error(), ErrClosed()));
    EXPECT_EQ(r.error().text(), "file already closed");

    // The adapter object outlives `Close`, so later calls must be answered with the error. The
    // buffer is no valid IP packet, but a closed adapter has to refuse it for being closed.
    std::vector<uint8_t> buf(100);
    EXPECT_TRUE(rt::Is((*tun)->Read(buf).error(), ErrClosed()));
    EXPECT_TRUE(rt::Is((*tun)->Write(buf).error(), ErrClosed()));
  });
  EXPECT_NE(ns_.Ip({"link", "show", "dev", "zt0"}).status, 0);
}

TEST_F(AdapterNetnsTest, FailedCreationLeavesNoDevice) {
  ns_.Run([&] {
    // An IPv4 address with a prefix longer than 32 bits fails at the address step.
    auto tun = newTunnelInterface("zt0", netaddr::PrefixFrom(MustParseAddr("10.9.0.2"), 40), 1400);
    ASSERT_FALSE(tun);
    EXPECT_THAT(tun.error().text(),
                HasSubstr("new wintun interface: configure interface: configure interface address: "
                          "set IP address: "));
    // The errno stays readable through the layers of wrapping, so callers can test the cause
    // without parsing text.
    EXPECT_EQ(rt::Errno(tun.error()), EINVAL);
    // The address step comes after the device has been created, so an absent zt0 shows that the
    // half-configured device was removed.
    auto links = SystemHost().Links();
    ASSERT_TRUE(links);
    for (const HostLink& l : *links) EXPECT_NE(l.name, "zt0");

    // This one fails at the first step, opening the clone device, so the message has no "configure
    // interface" part.
    auto bad = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400,
                                  TunOptions{"/nonexistent/tun"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "new wintun interface: wintun create adaptor: open /nonexistent/tun: no such file or "
              "directory");
    EXPECT_EQ(rt::Errno(bad.error()), ENOENT);
  });
}

}  // namespace
}  // namespace tunnel::network
