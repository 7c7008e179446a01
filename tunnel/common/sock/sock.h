// Sockets for the tunnel's exchanges with the Access Gateway and the discovery servers: a UDP
// socket whose blocking reads take a deadline and can be woken, a cancellable TCP connect, and a
// cancellable host-name lookup.
//
// ICMP errors: when a router on the path (or anyone who can forge one) answers a datagram with a
// hard ICMP error, Linux hands it to a connected UDP socket as the errno of its next receive or
// send (see `IsICMPError`). Such an error says something about one datagram on the path, never
// that the socket failed, and a gateway that is briefly unreachable, or a path whose MTU is
// smaller, must not end a session. So nothing here lets one end an exchange: a receive skips it
// and keeps waiting, and a send that meets it sends the datagram again (the kernel sent nothing
// when it reported the pending error). Each is counted (`ICMPErrors`) and, with a logger, logged
// within a budget: "UDP ICMP Error:[%s]" for the first, then at most one per `kICMPLogInterval`,
// the first after dropped ones preceded by "UDP ICMP Errors Suppressed:[%d]". The check costs
// nothing on the path of a datagram that goes through: only a failed call classifies its errno.
//
// Lifetime: `Wake` makes every blocked and every later `Recv` return `ErrClosed` at once; the
// descriptor is closed only by the destructor. Owners wake, join the threads that may block on
// the socket, and only then destroy it, because Linux reuses descriptor numbers at once.
//
// Thread-safety: one `Recv` and any number of `Send` calls may run at the same time; `Wake` may
// be called from any thread, any number of times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/log_budget.h"
#include "tunnel/common/logger.h"

namespace tunnel::common::sock {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// "use of closed network connection"
const rt::Error& ErrClosed();
// "i/o timeout"
const rt::Error& ErrTimeout();

// Whether a receive or send error is one the kernel made of an ICMP error about a datagram
// of the socket: port, protocol, network or host unreachable, unknown, isolated or prohibited,
// fragmentation needed or packet too big, parameter problem (IPv4 and IPv6).
bool IsICMPError(int err);

// The budget of "UDP ICMP Error:[%s]" lines, per socket.
inline constexpr int kICMPLogBurst = 1;
inline constexpr std::chrono::seconds kICMPLogInterval{60};

struct UDPOptions {
  // An interface index: the socket is bound to that interface too, so only datagrams that
  // arrive on it are read, whatever their source address says. 0: any interface.
  int device = 0;
  // Where the ICMP errors the socket absorbs are logged, within the budget; null: counted only.
  std::shared_ptr<Logger> logger;
  // The budget's clock; empty: the steady clock.
  std::function<std::chrono::nanoseconds()> logClock;
};

class UDPConn {
 public:
  // A socket of the local address's family, bound to it (port 0: the system picks one) and, when
  // `remote` is valid, connected to it so that only its datagrams are received.
  //
  // A fixed port is bound exclusively: no socket of another user can share it, before or after.
  // Errors: "socket: %w", "bind <addr>: %w", "connect <addr>: %w"; a port that another socket
  // holds gives "bind <addr>: bind: address already in use (held by uid <n> pid <p>)" where the
  // kernel's socket tables name the holders.
  static rt::Result<std::unique_ptr<UDPConn>> Open(const netaddr::AddrPort& local,
                                                   const netaddr::AddrPort& remote = {},
                                                   UDPOptions opts = {});
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  const netaddr::AddrPort& LocalAddr() const { return local_; }
  const netaddr::AddrPort& RemoteAddr() const { return remote_; }

  // One datagram into `buf` (a longer one is cut to its length); `from` (optional) receives its
  // source. Errors: ErrTimeout at the deadline, ErrClosed after Wake, or
  // "read udp <local>: <reason>", each keeping the cause for rt::Is.
  rt::Result<size_t> Recv(std::span<uint8_t> buf, netaddr::AddrPort* from = nullptr,
                          Deadline deadline = std::nullopt);
  // One datagram to the connected peer, or to `to`. Errors: "write udp <local>: <reason>".
  rt::Error Send(std::span<const uint8_t> data);
  rt::Error SendTo(std::span<const uint8_t> data, const netaddr::AddrPort& to);
  // A send that waits at most until the deadline for room in the socket buffer.
  rt::Error SendDeadline(std::span<const uint8_t> data, Deadline deadline);

  void Wake();

  // The ICMP errors that receives and sends met and went past.
  uint64_t ICMPErrors() const { return icmpErrors_.load(std::memory_order_relaxed); }

 private:
  friend class UDPBatchReader;
  friend class UDPBatchWriter;
  UDPConn(int fd, int wake_fd, netaddr::AddrPort local, netaddr::AddrPort remote, UDPOptions opts)
      : fd_(fd),
        wake_fd_(wake_fd),
        local_(std::move(local)),
        remote_(std::move(remote)),
        opts_(std::move(opts)) {}
  rt::Error SendImpl(std::span<const uint8_t> data, const netaddr::AddrPort* to, Deadline dl);
  // Counts an ICMP error that `op` ("recvfrom", "sendmmsg", ...) met, and logs it within the
  // budget as the error a read (or write) would have returned.
  void icmpError(bool read, const char* op, int err);

  // The ICMP errors that the attempts to send one datagram met. A pending error is reported
  // instead of sending, and nothing is sent, so the datagram goes again. Errors that come back
  // more than `kRetries` times in a row are the datagram's own (no route, too large), not ones
  // from the path: more than that many arriving between one datagram's attempts takes a flood,
  // and a local error costs only these few calls.
  struct PendingICMP {
    static constexpr int kRetries = 4;
    int err = 0;
    int met = 0;
    // Whether to send again after `e`.
    bool Retry(int e) {
      if (!IsICMPError(e) || met >= kRetries) return false;
      err = e;
      ++met;
      return true;
    }
  };
  // The datagram went: its pending errors were the path's.
  void icmpSent(PendingICMP& p, const char* op) {
    for (; p.met > 0; --p.met) icmpError(false, op, p.err);
  }

  const int fd_;
  const int wake_fd_;
  std::atomic<bool> woken_{false};
  netaddr::AddrPort local_;
  netaddr::AddrPort remote_;
  const UDPOptions opts_;
  std::atomic<uint64_t> icmpErrors_{0};
  rt::LogBudget icmpLog_{kICMPLogBurst, kICMPLogInterval};
};

// A TCP connection that is only opened and closed again.
class TCPConn {
 public:
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;
  const netaddr::AddrPort& LocalAddr() const { return local_; }
  const netaddr::AddrPort& RemoteAddr() const { return remote_; }

 private:
  friend rt::Result<std::unique_ptr<TCPConn>> DialTCP(const rt::Context&, const netaddr::AddrPort&,
                                                      const netaddr::AddrPort&);
  TCPConn(int fd, netaddr::AddrPort l, netaddr::AddrPort r)
      : fd_(fd), local_(std::move(l)), remote_(std::move(r)) {}
  const int fd_;
  netaddr::AddrPort local_, remote_;
};

// Connects from `local` (port 0: any) to `remote` within ctx. Errors: "socket: %w",
// "bind <addr>: %w", "connect <addr>: %w", or the context's own error when it ends first.
rt::Result<std::unique_ptr<TCPConn>> DialTCP(const rt::Context& ctx, const netaddr::AddrPort& local,
                                             const netaddr::AddrPort& remote);

// The addresses of `host` in one family (AF_INET or AF_INET6; IPv4-mapped answers unmapped),
// in the resolver's order. An address literal of that family is returned as it is, without a
// lookup. The lookup runs on the calling thread and ends with ctx (tunnel/common/lookup).
// Errors: "lookup <host>: <reason>", "lookup <host>: no such host", or the context's error.
rt::Result<std::vector<netaddr::Addr>> Resolve(const rt::Context& ctx, const std::string& host,
                                               int family);

// Splits "host:port" or "[v6]:port". Error: "address <s>: missing port in address" and similar.
rt::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& s);

// Runs `fn` once when ctx ends, on a thread owned by the returned object; destroying the object
// first (which joins that thread) means `fn` never runs.
class OnDone {
 public:
  OnDone(const rt::Context& ctx, std::function<void()> fn);
  ~OnDone();
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tunnel::common::sock
