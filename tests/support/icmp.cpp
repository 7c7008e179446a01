#include "tests/support/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

const std::vector<ICMPError>& PathICMPErrors() {
  // Linux's icmp_err_convert and icmpv6_err_convert tables: only the fatal ("hard") errors reach
  // a connected socket as an errno.
  static const std::vector<ICMPError> errors = {
      {"network unreachable", false, 3, 0, 0},
      {"host unreachable", false, 3, 1, 0},
      {"protocol unreachable", false, 3, 2, ENOPROTOOPT},
      {"port unreachable", false, 3, 3, ECONNREFUSED},
      {"fragmentation needed", false, 3, 4, EMSGSIZE},
      {"host unknown", false, 3, 7, EHOSTDOWN},
      {"host isolated", false, 3, 8, ENONET},
      {"network administratively prohibited", false, 3, 9, ENETUNREACH},
      {"host administratively prohibited", false, 3, 10, EHOSTUNREACH},
      {"communication administratively prohibited", false, 3, 13, EHOSTUNREACH},
      {"time exceeded", false, 11, 0, 0},
      {"parameter problem", false, 12, 0, EPROTO},
      {"v6 no route", true, 1, 0, 0},
      {"v6 administratively prohibited", true, 1, 1, EACCES},
      {"v6 address unreachable", true, 1, 3, 0},
      {"v6 port unreachable", true, 1, 4, ECONNREFUSED},
      {"v6 reject route", true, 1, 6, EACCES},
      {"v6 packet too big", true, 2, 0, EMSGSIZE},
      {"v6 time exceeded", true, 3, 0, 0},
      {"v6 parameter problem", true, 4, 0, EPROTO},
  };
  return errors;
}

namespace {

constexpr uint16_t kMTU = 1280;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

uint16_t InternetChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string SendICMPError(const ICMPError& e, const std::string& srcAddr, uint16_t srcPort,
                          const std::string& dstAddr, uint16_t dstPort) {
  const int family = e.v6 ? AF_INET6 : AF_INET;
  uint8_t src[16], dst[16];
  if (inet_pton(family, srcAddr.c_str(), src) != 1 ||
      inet_pton(family, dstAddr.c_str(), dst) != 1) {
    return "not addresses of the error's family: " + srcAddr + " " + dstAddr;
  }
  // The ICMP header (type, code, checksum, 4 bytes of the type's own), then the datagram's IP
  // header and UDP header as the router saw them.
  std::vector<uint8_t> m(8);
  m[0] = e.type;
  m[1] = e.code;
  const bool tooBig = e.v6 ? e.type == 2 : (e.type == 3 && e.code == 4);
  if (tooBig) Put16(&m[6], kMTU);
  if (!e.v6 && e.type == 12) m[4] = 8;  // the parameter problem's pointer: the TTL
  if (e.v6 && e.type == 4) m[7] = 7;    // the hop limit
  const uint16_t udpLen = 8 + 100;
  if (e.v6) {
    uint8_t ip[40] = {0x60};
    Put16(&ip[4], udpLen);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    std::memcpy(&ip[8], src, 16);
    std::memcpy(&ip[24], dst, 16);
    m.insert(m.end(), ip, ip + sizeof(ip));
  } else {
    uint8_t ip[20] = {0x45};
    Put16(&ip[2], 20 + udpLen);
    Put16(&ip[4], 0x1234);
    Put16(&ip[6], 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memcpy(&ip[12], src, 4);
    std::memcpy(&ip[16], dst, 4);
    Put16(&ip[10], InternetChecksum(ip, sizeof(ip)));
    m.insert(m.end(), ip, ip + sizeof(ip));
  }
  uint8_t udp[8] = {};
  Put16(&udp[0], srcPort);
  Put16(&udp[2], dstPort);
  Put16(&udp[4], udpLen);
  m.insert(m.end(), udp, udp + sizeof(udp));
  // The kernel fills in an ICMPv6 checksum, which covers a pseudo-header.
  if (!e.v6) Put16(&m[2], InternetChecksum(m.data(), m.size()));

  const int proto = e.v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
  if (fd < 0) return std::string("raw socket: ") + std::strerror(errno);
  sockaddr_storage to{};
  socklen_t len;
  if (e.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&to);
    s6->sin6_family = AF_INET6;
    std::memcpy(&s6->sin6_addr, src, 16);
    len = sizeof(*s6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&to);
    s4->sin_family = AF_INET;
    std::memcpy(&s4->sin_addr, src, 4);
    len = sizeof(*s4);
  }
  const ssize_t n = sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  const int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(m.size())) return std::string("send ICMP: ") + std::strerror(err);
  return "";
}

}  // namespace testsupport
