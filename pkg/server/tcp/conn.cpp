/*
 * Wraps one socket in whole-buffer writes with a deadline, and in a shutdown that may come from
 * another thread. A mutex admits one writer at a time, while the deadline and the shut flag are
 * atomics, so setting them does not wait for a write in progress. The descriptor is closed only on
 * destruction.
 */
#include "pkg/server/tcp/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tcp {
namespace {

std::atomic<uint64_t> next_id{1};

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "?";
}

std::string ConnName(int fd) {
  // Zeroed so that if a lookup fails, say because the peer has already gone, the family matches
  // neither case and the text is "?".
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
  return AddrText(local) + "->" + AddrText(peer);
}

int64_t SteadyNs(Conn::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Conn::Conn(int fd) : fd_(fd), id_(next_id++), name_(ConnName(fd)) {}

Conn::~Conn() { ::close(fd_); }

rt::Error Conn::SetWriteDeadline(TimePoint t) {
  if (shut_) return rt::NewError("use of closed network connection");
  write_deadline_ns_ = SteadyNs(t);
  return {};
}

rt::Error Conn::Write(std::string_view data) {
  std::lock_guard lk(write_mu_);
  if (shut_) return rt::Errorf("write tcp %s: use of closed network connection", name_);
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a process-ending SIGPIPE;
    // MSG_DONTWAIT leaves the waiting to poll, where the deadline applies.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      int timeout_ms = -1;
      // Read again on each wait, and only when the socket is full: data that fits at once is sent
      // even after the deadline.
      if (int64_t dl = write_deadline_ns_.load(); dl != 0) {
        int64_t left = dl - SteadyNs(std::chrono::steady_clock::now());
        if (left <= 0) {
          // With nothing sent, the stream is still at a line boundary and the connection stays
          // usable.
          if (sent > 0) Shutdown();
          return rt::Errorf("write tcp %s: i/o timeout", name_);
        }
        // Rounds up: 1 ns left waits 1 ms, where rounding down would give 0 and a busy loop.
        timeout_ms = static_cast<int>((left + 999'999) / 1'000'000);
      }
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, timeout_ms);
      if (shut_) return rt::Errorf("write tcp %s: use of closed network connection", name_);
      continue;
    }
    if (sent > 0) Shutdown();
    return rt::Errorf("write tcp %s: %s", name_, rt::ErrnoText(n == 0 ? EPIPE : err));
  }
  return {};
}

void Conn::Shutdown() {
  // Takes no lock, since Write calls it while holding write_mu_ and other threads use it to wake a
  // writer blocked in poll.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tcp
