// The gateway client: the two exchanges with the Access Gateway before the tunnel exists.
//
// Reachability (`checkReachability`): one HTTP GET of the gateway's reachability address. The
// gateway is reachable directly when the body, trimmed, is exactly the lower-case hex SHA-256 of
// the "Date" header as received, the build's 18-byte reachability marker and the enterprise
// name; the "Yourip" header is the device's address as the gateway saw it. The status code is
// not looked at. Safe forms: no proxy (proxy variables are ignored), no redirects followed, the
// body read capped at 64 KiB. A time-out before the answer's headers arrived means "not
// reachable" without an error; one while reading the body is an error.
//
// NAT opening (`sendDummyPackets`): when the device and the gateway share no public IPv4 address
// and IPv6 does not carry ESP, 5-byte datagrams of 'X' go from the device's IPv4 ESP address and
// port to the gateway's public ESP address at 0, 1, 2, 3 ms and then every second until the
// context ends. The socket is closed before the call returns, so the ESP session can bind the
// same address and port right after.
//
// Thread-safety: both operations may run at the same time on different threads; each call
// blocks its caller and starts no thread that outlives it.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"
#include "tunnel/common/logger.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/discovery/info.h"
#include "tunnel/profile.h"

namespace tunnel {

// The reachability marker this build shares with its gateways (18 bytes).
std::string_view ReachabilityMarker();

struct pagReachabilityInfo {
  bool reachable = false;
  netaddr::Addr srcIPSeenByPAG;  // invalid when unset

  // "reachable:[%t] srcIPSeenByPAG:[%s]"
  std::string String() const;
};

struct PAGClientOptions {
  std::chrono::nanoseconds httpTimeout{0};  // 2 s over connecting, headers and body
  std::chrono::nanoseconds dummyPeriod{0};  // 1 s between NAT-opening datagrams after the fourth
  rt::Clock* clock = nullptr;               // the system clock; paces the NAT opening
  std::string marker;                       // ReachabilityMarker()
};

class pagClient {
 public:
  pagClient(std::string enterpriseName, std::shared_ptr<common::Logger> logger,
            PAGClientOptions opts = {});

  // Errors: "new request: %w", "client do: %w", "resp body read: %w", "date missing.".
  rt::Result<pagReachabilityInfo> checkReachability(const rt::Context& ctx,
                                                    const std::string& url) const;

  // Runs until ctx ends; logs its failures, reports none.
  void sendDummyPackets(const rt::Context& ctx, const discovery::CombinedInfo& disc,
                        const PAGInfo& pag) const;

 private:
  std::string enterpriseName_;
  std::shared_ptr<common::Logger> logger_;
  PAGClientOptions opts_;
};

inline pagClient newPAGClient(std::string enterpriseName, std::shared_ptr<common::Logger> logger) {
  return pagClient(std::move(enterpriseName), std::move(logger));
}

// The NAT opening's socket as its send loop uses it: each pass sets a write deadline, then
// writes; a deadline that cannot be set skips that pass's write.
class packetConn {
 public:
  virtual ~packetConn() = default;
  virtual rt::Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual rt::Error Write(std::span<const uint8_t> payload) = 0;
};

// The send loop of the NAT opening on an open, connected socket. Logs "Send Dummy Packet
// SetWriteDeadline Error:[%s]" and "Send Dummy Packet Write Error:[%s]".
void runPacketsSendLoop(const rt::Context& ctx, packetConn& conn, common::Logger& logger,
                        rt::Clock& clock, std::chrono::nanoseconds period);
void runPacketsSendLoop(const rt::Context& ctx, common::sock::UDPConn& conn, common::Logger& logger,
                        rt::Clock& clock, std::chrono::nanoseconds period);

}  // namespace tunnel
