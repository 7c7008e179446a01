// Sockets for the tunnel's exchanges with the Access Gateway and the discovery servers: a UDP
// socket whose blocking reads take a deadline and can be woken, a cancellable TCP connect, and a
// cancellable host-name lookup.
//
// ICMP errors: Linux reports an ICMP port-unreachable on a connected UDP socket as ECONNREFUSED
// on the next receive or send. Nothing here lets that end an exchange: a receive skips it and
// keeps waiting, a send that meets it is repeated once (the kernel dropped the datagram when it
// reported the error).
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

namespace tunnel::common::sock {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// "use of closed network connection"
const rt::Error& ErrClosed();
// "i/o timeout"
const rt::Error& ErrTimeout();

class UDPConn {
 public:
  // A socket of the local address's family, bound to it (port 0: the system picks one) and, when
  // `remote` is valid, connected to it so that only its datagrams are received. With `device`
  // (an interface index), it is bound to that interface too: only datagrams that arrive on it
  // are read, whatever their source address says.
  //
  // A fixed port is bound exclusively: no socket of another user can share it, before or after.
  // Errors: "socket: %w", "bind <addr>: %w", "connect <addr>: %w"; a port that another socket
  // holds gives "bind <addr>: bind: address already in use (held by uid <n> pid <p>)" where the
  // kernel's socket tables name the holders.
  static rt::Result<std::unique_ptr<UDPConn>> Open(const netaddr::AddrPort& local,
                                                   const netaddr::AddrPort& remote = {},
                                                   int device = 0);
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

 private:
  friend class UDPBatchReader;
  friend class UDPBatchWriter;
  UDPConn(int fd, int wake_fd, netaddr::AddrPort local, netaddr::AddrPort remote)
      : fd_(fd), wake_fd_(wake_fd), local_(std::move(local)), remote_(std::move(remote)) {}
  rt::Error SendImpl(std::span<const uint8_t> data, const netaddr::AddrPort* to, Deadline dl);

  const int fd_;
  const int wake_fd_;
  std::atomic<bool> woken_{false};
  netaddr::AddrPort local_;
  netaddr::AddrPort remote_;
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
