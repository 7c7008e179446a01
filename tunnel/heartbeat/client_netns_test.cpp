// The heartbeat socket against the real kernel, in a network namespace of the test's own with a
// TUN device for the tunnel and a veth pair for the physical link:
// - a datagram that claims the gateway's source but arrives on the physical link is not read,
//   while the same datagram through the adapter is;
// - a "nobody" process that holds port 40000 first is named in the error, and once the client
//   holds it nobody can take it or share it.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/support/icmp.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/squatter.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/heartbeat/client.h"
#include "tunnel/network/adapter.h"

namespace tunnel::heartbeat {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddrPort;

constexpr char kTunnelIP[] = "198.51.100.10";
const netaddr::AddrPort kLocal = MustParseAddrPort("198.51.100.10:40000");
const netaddr::AddrPort kGateway = MustParseAddrPort("203.0.113.2:40000");

void Sh(const std::string& cmd) {
  auto r = testsupport::Shell(cmd);
  ASSERT_EQ(r.status, 0) << cmd << ": " << r.output;
}

// An IPv4 UDP packet from the gateway's heartbeat address to `dst` (UDP checksum left out).
std::vector<uint8_t> FromGateway(const netaddr::AddrPort& dst, const std::string& payload) {
  std::vector<uint8_t> p(20 + 8 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  auto src4 = kGateway.Addr().As4(), dst4 = dst.Addr().As4();
  std::copy(src4.begin(), src4.end(), p.begin() + 12);
  std::copy(dst4.begin(), dst4.end(), p.begin() + 16);
  const uint16_t sum = testsupport::InternetChecksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  p[20] = static_cast<uint8_t>(kGateway.Port() >> 8);
  p[21] = static_cast<uint8_t>(kGateway.Port());
  p[22] = static_cast<uint8_t>(dst.Port() >> 8);
  p[23] = static_cast<uint8_t>(dst.Port());
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

// Puts `packet` on the wire of `from` in a frame to the hardware address of `to`: the kernel
// takes it as arriving on `to` from the link.
void SendOnLink(const std::string& from, const std::string& to,
                const std::vector<uint8_t>& packet) {
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, to.c_str(), IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFHWADDR, &ifr), 0) << std::strerror(errno);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = static_cast<int>(::if_nametoindex(from.c_str()));
  ll.sll_halen = ETH_ALEN;
  std::memcpy(ll.sll_addr, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
  EXPECT_EQ(
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll),
      static_cast<ssize_t>(packet.size()))
      << std::strerror(errno);
  ::close(fd);
}

// The device's network: the adapter zt0 with the tunnel address and the pinned route to the
// gateway's heartbeat address through it, and eth0, the physical link, whose far end eth0p an
// attacker on the path sends from. Reverse-path filtering is off, as it often is.
std::unique_ptr<network::TunnelInterface> DeviceNetwork() {
  auto tun = network::newTunnelInterface("zt0", netaddr::MustParsePrefix("198.51.100.10/24"), 1400);
  EXPECT_TRUE(tun) << tun.error().text();
  if (!tun) return nullptr;
  for (const char* cmd :
       {"ip link add eth0 type veth peer name eth0p", "ip link set eth0 up", "ip link set eth0p up",
        "ip addr add 192.0.2.2/24 dev eth0", "ip route add 203.0.113.2/32 dev zt0",
        "echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter",
        "echo 0 > /proc/sys/net/ipv4/conf/eth0/rp_filter"}) {
    Sh(cmd);
  }
  return std::move(*tun);
}

TEST(HeartbeatNetns, ReadsOnlyWhatArrivesThroughTheAdapter) {
  ASSERT_EQ(geteuid(), 0u) << "the namespace and the TUN device need root";
  const std::string err = testsupport::RunInPrivateNetns([&] {
    auto tun = DeviceNetwork();
    ASSERT_TRUE(tun);
    auto conn = ListenUDP(kLocal, *tun->Index());
    ASSERT_TRUE(conn) << conn.error().text();
    // A socket on the next port that takes datagrams from any interface: once the second forged
    // datagram has reached it, the first one has been through the stack too.
    const auto witnessAddr = MustParseAddrPort(std::string(kTunnelIP) + ":40001");
    auto witness = common::sock::UDPConn::Open(witnessAddr);
    ASSERT_TRUE(witness) << witness.error().text();

    SendOnLink("eth0p", "eth0", FromGateway(kLocal, "forged new seed"));
    SendOnLink("eth0p", "eth0", FromGateway(witnessAddr, "witness"));
    uint8_t wbuf[64];
    auto w = (*witness)->Recv(wbuf, nullptr, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(w) << "the link delivers to the tunnel address: " << w.error().text();

    const std::string real = "through the tunnel";
    ASSERT_TRUE(tun->Write(FromGateway(kLocal, real)));
    std::vector<uint8_t> buf(256);
    netaddr::AddrPort from;
    auto n = (*conn)->ReadFrom(buf, &from, rt::SystemClock().Now() + 5s);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), real);
    EXPECT_EQ(from, kGateway);
    tun->Close();
  });
  ASSERT_EQ(err, "");
}

TEST(HeartbeatNetns, AnotherUserCanNeitherTakeNorSharePort40000) {
  ASSERT_EQ(geteuid(), 0u) << "the namespace and the other user need root";
  const uid_t nobody = testsupport::NobodyUid();
  const std::string err = testsupport::RunInPrivateNetns([&] {
    auto tun = DeviceNetwork();
    ASSERT_TRUE(tun);
    const int zt = *tun->Index();
    struct Squat {
      const char* ip;
      const char* peer;
    } squats[] = {{"0.0.0.0", ""}, {kTunnelIP, ""}, {kTunnelIP, "203.0.113.2"}};
    for (const Squat& s : squats) {
      SCOPED_TRACE(std::string(s.ip) + " " + s.peer);
      testsupport::ForeignUDPSocket squatter(nobody, s.ip, 40000, s.peer, *s.peer ? 40000 : 0);
      ASSERT_EQ(squatter.error(), 0);
      auto conn = ListenUDP(kLocal, zt);
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(),
                "bind 198.51.100.10:40000: bind: address already in use (held by uid " +
                    std::to_string(nobody) + " pid " + std::to_string(squatter.pid()) + ")");
    }
    auto conn = ListenUDP(kLocal, zt);
    ASSERT_TRUE(conn) << conn.error().text();
    for (const Squat& s : squats) {
      testsupport::ForeignUDPSocket late(nobody, s.ip, 40000, s.peer, *s.peer ? 40000 : 0);
      EXPECT_EQ(late.error(), EADDRINUSE) << s.ip << " " << s.peer;
    }
    tun->Close();
  });
  ASSERT_EQ(err, "");
}

}  // namespace
}  // namespace tunnel::heartbeat
