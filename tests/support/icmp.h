// ICMP errors as a router on the path sends them: about one UDP datagram, quoting its IP header
// and the first 8 bytes of its payload (the UDP header), so that the receiving kernel hands the
// error to the socket that sent the datagram. For tests of what a UDP socket does with them, and
// of anything else that writes IP headers by hand (the checksum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ICMPError {
  const char* name;
  bool v6;  // ICMPv6
  uint8_t type, code;
  // What a connected UDP socket's next receive or send fails with, or 0 for the soft errors
  // that Linux reports to no socket without IP_RECVERR.
  int errnum;
};

// The unreachable, too-big, time-exceeded and parameter-problem errors of both families, and
// what Linux makes of each.
const std::vector<ICMPError>& PathICMPErrors();

// The Internet checksum (RFC 1071) of `n` bytes, as an IPv4 or ICMP header carries it: the one's
// complement of the one's-complement sum of the 16-bit big-endian words, an odd last byte padded.
uint16_t InternetChecksum(const uint8_t* p, size_t n);

// Sends `e` about a UDP datagram from `src` (its address and port) to `dst`, to the datagram's
// sender (`src`), from a raw socket in the calling thread's network namespace. A too-big or
// fragmentation-needed error names an MTU of 1280. Returns "" once sent, else why not (needs root).
std::string SendICMPError(const ICMPError& e, const std::string& srcAddr, uint16_t srcPort,
                          const std::string& dstAddr, uint16_t dstPort);

}  // namespace testsupport
