/*
 * Implements the sockets on non-blocking descriptors and does all waiting in poll. Each wait
 * watches two descriptors, the socket and an eventfd, so that another thread can end it: Wake
 * writes the eventfd of a UDPConn, and an OnDone thread writes the one that DialTCP uses when the
 * context ends. Recv and SendImpl try the system call first and poll only when it would block,
 * then try again. Until a connection object has been built, the opening function closes both
 * descriptors itself on failure.
 */
#include "tunnel/common/sock/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "pkg/common/listenowner/listenowner.h"
#include "tunnel/common/lookup/lookup.h"

namespace tunnel::common::sock {

// One shared object, built on first use, so callers can recognise it with rt::Is whichever socket
// returned it.
const rt::Error& ErrClosed() {
  static const rt::Error e = rt::NewError("use of closed network connection");
  return e;
}
const rt::Error& ErrTimeout() {
  static const rt::Error e = rt::NewError("i/o timeout");
  return e;
}

bool IsICMPError(int err) {
  switch (err) {
    case ECONNREFUSED:  // port unreachable
    case ENOPROTOOPT:   // protocol unreachable
    case EMSGSIZE:      // fragmentation needed, packet too big
    case ENETUNREACH:   // network unreachable, unknown or prohibited
    case EHOSTUNREACH:  // host unreachable or prohibited, packet filtered, time exceeded
    case EHOSTDOWN:     // host unknown
    case ENONET:        // host isolated
    case EACCES:        // IPv6: administratively prohibited, policy failed, route rejected
    case EPROTO:        // parameter problem
      return true;
    default:
      return false;
  }
}

namespace {

constexpr char kICMPError[] = "UDP ICMP Error:[%s]";
constexpr char kICMPErrorsSuppressed[] = "UDP ICMP Errors Suppressed:[%d]";

// Milliseconds until the deadline for poll: -1 without one, 0 once it has passed.
int PollTimeout(const Deadline& dl) {
  if (!dl) return -1;
  auto left = *dl - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

rt::Result<int> NewSocket(const netaddr::AddrPort& ap, int type) {
  int family = ap.Addr().Is4() ? AF_INET : AF_INET6;
  // Non-blocking mode is what the rest relies on: Recv and SendImpl expect EAGAIN and DialTCP
  // expects EINPROGRESS. A blocking call would sit in the kernel where the eventfd cannot reach
  // it.
  int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return rt::Errorf("socket: %w", rt::OsError("socket", errno));
  return fd;
}

rt::Error BindTo(int fd, const netaddr::AddrPort& ap, int type) {
  sockaddr_storage ss{};
  auto len = ap.ToSockaddr(&ss);
  if (!len) return rt::Errorf("bind %s: %w", ap.String(), len.error());
  if (ap.Port() != 0 && type == SOCK_STREAM) {
    // A connection of the same address and port that was just closed waits in TIME_WAIT and must
    // not hold the bind back. Never on UDP: there it would let a socket of any user share the
    // port and take its datagrams, and a UDP port is free again at once when its socket closes.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
    // Saved at once, because the calls that look up the holders and build the text may overwrite
    // errno.
    const int e = errno;
    // With port 0 the caller named no port, so there is no holder to look for. An empty answer
    // falls through to the plain bind error.
    if (e == EADDRINUSE && ap.Port() != 0) {
      const std::string holders = listenowner::DescribeHolders(
          ap, type == SOCK_STREAM ? listenowner::Protocol::kTCP : listenowner::Protocol::kUDP);
      if (!holders.empty()) {
        return rt::Errorf("bind %s: %w (held by %s)", ap.String(), rt::OsError("bind", e), holders);
      }
    }
    return rt::Errorf("bind %s: %w", ap.String(), rt::OsError("bind", e));
  }
  return {};
}

// A failed call or an address that does not convert gives an empty AddrPort rather than an error.
netaddr::AddrPort SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  auto ap = netaddr::AddrPortFromSockaddr(ss);
  return ap ? *ap : netaddr::AddrPort();
}

}  // namespace

rt::Result<std::unique_ptr<UDPConn>> UDPConn::Open(const netaddr::AddrPort& local,
                                                   const netaddr::AddrPort& remote,
                                                   UDPOptions opts) {
  const int device = opts.device;
  // The family follows the local address, so a remote of the other family fails at connect.
  auto fd = NewSocket(local, SOCK_DGRAM);
  if (!fd) return fd.error();
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(*fd);
    return rt::Errorf("socket: %w", rt::OsError("eventfd", e));
  }
  // For failures from here until the UDPConn exists; after that its destructor closes both
  // descriptors. The error is passed in already built, so these closes cannot change the errno it
  // reports.
  auto fail = [&](rt::Error err) -> rt::Result<std::unique_ptr<UDPConn>> {
    close(*fd);
    close(wake);
    return err;
  };
  // Before the bind, so that the port is checked against the sockets of that device.
  if (device != 0 && setsockopt(*fd, SOL_SOCKET, SO_BINDTOIFINDEX, &device, sizeof(device)) != 0) {
    return fail(rt::Errorf("bind %s: %w", local.String(), rt::OsError("setsockopt", errno)));
  }
  if (auto err = BindTo(*fd, local, SOCK_DGRAM)) return fail(err);
  if (remote.IsValid()) {
    sockaddr_storage ss{};
    auto len = remote.ToSockaddr(&ss);
    if (!len) return fail(rt::Errorf("connect %s: %w", remote.String(), len.error()));
    if (connect(*fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
      return fail(rt::Errorf("connect %s: %w", remote.String(), rt::OsError("connect", errno)));
    }
  }
  // Asks the kernel for the local address after bind and connect, so a requested port 0 shows up
  // as the port really assigned. The constructor is private, hence new instead of make_unique.
  return std::unique_ptr<UDPConn>(new UDPConn(*fd, wake, SockName(*fd, false),
                                              remote.IsValid() ? remote : netaddr::AddrPort(),
                                              std::move(opts)));
}

UDPConn::~UDPConn() {
  close(fd_);
  close(wake_fd_);
}

void UDPConn::icmpError(bool read, const char* op, int err) {
  // Counted before the logger and the budget are consulted, so ICMPErrors includes the errors that
  // are never logged.
  icmpErrors_.fetch_add(1, std::memory_order_relaxed);
  if (!opts_.logger) return;
  const std::chrono::nanoseconds now =
      opts_.logClock ? opts_.logClock() : std::chrono::steady_clock::now().time_since_epoch();
  uint64_t dropped = 0;
  if (!icmpLog_.Take(now, &dropped)) return;
  if (dropped > 0) opts_.logger->Errorf(kICMPErrorsSuppressed, dropped);
  const rt::Error cause = rt::OsError(op, err);
  opts_.logger->Errorf(kICMPError, read ? rt::Errorf("read udp %s: %w", local_.String(), cause)
                                        : rt::Errorf("write udp %s: %w", local_.String(), cause));
}

void UDPConn::Wake() {
  // Both signals are needed. The flag stops a Recv that keeps finding queued datagrams and so
  // never reaches poll; the eventfd ends a poll that is already blocked. Nothing reads the
  // eventfd, so it stays readable and ends every later poll too.
  woken_.store(true);
  uint64_t one = 1;
  // The counter only has to become non-zero; a full counter is already woken.
  ssize_t rc = write(wake_fd_, &one, sizeof(one));
  (void)rc;
}

rt::Result<size_t> UDPConn::Recv(std::span<uint8_t> buf, netaddr::AddrPort* from,
                                 Deadline deadline) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // MSG_TRUNC makes the result the datagram's full length even when it did not fit: a 1500-byte
    // datagram read into 16 bytes gives n = 1500, and the caller gets 16 from the min below. A
    // result of 0 is an empty datagram, not an end of stream.
    ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      // A datagram taken off the queue after Wake is dropped, so that traffic cannot keep a woken
      // reader going.
      if (woken_.load(std::memory_order_relaxed)) return ErrClosed();
      if (from) {
        auto ap = netaddr::AddrPortFromSockaddr(ss);
        *from = ap ? *ap : netaddr::AddrPort();
      }
      return std::min(static_cast<size_t>(n), buf.size());
    }
    int e = errno;
    if (e == EINTR) continue;
    if (IsICMPError(e)) {
      icmpError(true, "recvfrom", e);
      continue;
    }
    if (e != EAGAIN) {
      return rt::Errorf("read udp %s: %w", local_.String(), rt::OsError("recvfrom", e));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The timeout is computed anew on each round from the absolute deadline, so signals and
    // skipped ICMP errors do not lengthen the wait.
    int rc = poll(p, 2, PollTimeout(deadline));
    if (rc < 0 && errno != EINTR) {
      return rt::Errorf("read udp %s: %w", local_.String(), rt::OsError("poll", errno));
    }
    // Checked before the timeout, so Wake wins when both hold. After EINTR revents is still 0 and
    // rc is -1, and the loop starts over.
    if (p[1].revents) return ErrClosed();
    if (rc == 0) return ErrTimeout();
  }
}

rt::Error UDPConn::Send(std::span<const uint8_t> data) { return SendImpl(data, nullptr, {}); }
rt::Error UDPConn::SendTo(std::span<const uint8_t> data, const netaddr::AddrPort& to) {
  return SendImpl(data, &to, {});
}
rt::Error UDPConn::SendDeadline(std::span<const uint8_t> data, Deadline deadline) {
  return SendImpl(data, nullptr, deadline);
}

// The common path of the three send calls: a null destination means the connected peer, and an
// empty deadline means waiting for room until Wake.
rt::Error UDPConn::SendImpl(std::span<const uint8_t> data, const netaddr::AddrPort* to,
                            Deadline dl) {
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (to) {
    auto len = to->ToSockaddr(&ss);
    if (!len) return rt::Errorf("write udp %s: %w", local_.String(), len.error());
    sl = *len;
  }
  PendingICMP pending;
  for (;;) {
    ssize_t n = to ? sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&ss), sl)
                   : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // Only a success shows that the errors met came from the path, so only then are they counted
      // and logged, once for each one met. If the send fails in the end, the caller gets the last
      // error and the counter stays as it was.
      icmpSent(pending, "sendto");
      return {};
    }
    int e = errno;
    // Up to four ICMP-type errors lead to another attempt; a fifth is returned. A datagram too
    // large for the route therefore fails with EMSGSIZE after five calls instead of looping.
    if (e == EINTR || pending.Retry(e)) continue;
    if (e == EAGAIN || e == ENOBUFS) {
      // Looked at only when the send would have to wait: a datagram that the kernel accepts at
      // once still goes out after Wake.
      if (woken_.load()) return ErrClosed();
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      // Without a deadline each wait is cut into rounds of one second, and running out of one just
      // means another attempt. Only with a deadline does rc == 0 become a timeout.
      int rc = poll(p, 2, dl ? PollTimeout(dl) : 1000);
      if (p[1].revents) return ErrClosed();
      if (rc == 0 && dl) return rt::Errorf("write udp %s: %w", local_.String(), ErrTimeout());
      continue;
    }
    return rt::Errorf("write udp %s: %w", local_.String(), rt::OsError("sendto", e));
  }
}

TCPConn::~TCPConn() { close(fd_); }

rt::Result<std::unique_ptr<TCPConn>> DialTCP(const rt::Context& ctx, const netaddr::AddrPort& local,
                                             const netaddr::AddrPort& remote) {
  // An ended context returns here, before any descriptor is opened.
  if (auto err = ctx.Err()) return err;
  auto fd = NewSocket(remote, SOCK_STREAM);
  if (!fd) return fd.error();
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(*fd);
    return rt::Errorf("socket: %w", rt::OsError("eventfd", errno));
  }
  auto fail = [&](rt::Error err) -> rt::Result<std::unique_ptr<TCPConn>> {
    close(*fd);
    close(wake);
    return err;
  };
  if (local.Port() != 0 || local.Addr().IsValid()) {
    if (auto err = BindTo(*fd, local, SOCK_STREAM)) return fail(err);
  }
  sockaddr_storage ss{};
  auto len = remote.ToSockaddr(&ss);
  if (!len) return fail(rt::Errorf("connect %s: %w", remote.String(), len.error()));
  if (connect(*fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0 && errno != EINPROGRESS) {
    return fail(rt::Errorf("connect %s: %w", remote.String(), rt::OsError("connect", errno)));
  }
  {
    // Turns the end of the context into something poll can see. The inner scope matters: leaving
    // it joins the waker's thread, so on success the eventfd is closed below only when nobody can
    // write to it any more. Otherwise the write could hit a reused descriptor number.
    OnDone waker(ctx, [wake] {
      uint64_t one = 1;
      ssize_t rc = write(wake, &one, sizeof(one));
      (void)rc;
    });
    pollfd p[2] = {{*fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    // Cancellation wins even if the connect finished at the same moment.
    if (p[1].revents) {
      rt::Error err = ctx.Err();
      return fail(err ? err : rt::ErrCanceled());
    }
  }
  int soerr = 0;
  socklen_t sl = sizeof(soerr);
  // poll reports a refused connect as ready just like a successful one; SO_ERROR tells them apart.
  getsockopt(*fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) {
    return fail(rt::Errorf("connect %s: %w", remote.String(), rt::OsError("connect", soerr)));
  }
  close(wake);
  return std::unique_ptr<TCPConn>(new TCPConn(*fd, SockName(*fd, false), SockName(*fd, true)));
}

rt::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& s) {
  std::string host, port;
  if (!s.empty() && s[0] == '[') {
    // For "[2001:db8::1]:8" the bracket closes at index 12, so the host is the 11 characters from
    // index 1 and the port starts at index 14. The text between the brackets is not checked to be
    // an address.
    auto close_br = s.find(']');
    if (close_br == std::string::npos) {
      return rt::Errorf("address %s: missing ']' in address", s);
    }
    host = s.substr(1, close_br - 1);
    if (close_br + 1 >= s.size() || s[close_br + 1] != ':') {
      return rt::Errorf("address %s: missing port in address", s);
    }
    port = s.substr(close_br + 2);
  } else {
    // The last colon separates the port, so an unbracketed "2001:db8::1:8" leaves a host with
    // colons in it and is refused as ambiguous. An empty host, as in ":53", is accepted.
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return rt::Errorf("address %s: missing port in address", s);
    host = s.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return rt::Errorf("address %s: too many colons in address", s);
    }
    port = s.substr(colon + 1);
  }
  // The order of the tests matters: stoul runs only on one to five digits, so it can neither throw
  // nor overflow. "70000" passes the first three tests and fails the range.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return rt::Errorf("address %s: invalid port", s);
  }
  return std::make_pair(host, static_cast<uint16_t>(std::stoul(port)));
}

rt::Result<std::vector<netaddr::Addr>> Resolve(const rt::Context& ctx, const std::string& host,
                                               int family) {
  if (auto lit = netaddr::ParseAddr(host); lit) {
    netaddr::Addr a = lit->Unmap();
    if ((family == AF_INET) == a.Is4()) return std::vector<netaddr::Addr>{a};
    return rt::Errorf("lookup %s: no such host", host);
  }
  return common::lookup::Host(ctx, host, family);
}

struct OnDone::State {
  // Nothing is ever sent on it; closing it is the signal.
  rt::Chan<rt::Empty> stop{0};
  std::thread t;
};

OnDone::OnDone(const rt::Context& ctx, std::function<void()> fn) : s_(std::make_shared<State>()) {
  // The thread holds its own copies of the context, the function and the channel and does not
  // refer to the OnDone object.
  s_->t = std::thread([ctx, fn = std::move(fn), stop = s_->stop] {
    bool ended = false;
    rt::Select()
        .Recv(stop, [](std::optional<rt::Empty>) {})
        .Done(ctx, [&] { ended = true; })
        .Wait();
    if (ended) fn();
  });
}

OnDone::~OnDone() {
  // Close before join, or the join would wait until the context ends. If fn has already started,
  // the join waits for it to return, so whatever fn uses must outlive this object.
  s_->stop.Close();
  s_->t.join();
}

}  // namespace tunnel::common::sock
