/*
 * Sends one text line to a TCP peer and returns the one line it answers, over a socket opened and
 * closed within the call. The order is fixed: dial, optional peer check, write against one
 * deadline, then read against a second one. AgentClient puts a typed request and response on top,
 * and each layer adds its prefix to the error, so a refused connection reads "send-receive json
 * request: send-receive data: tcp dial: ...".
 */
#include "pkg/clients/tcp/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tcpclient {
namespace {

// Owns one descriptor and closes it at scope exit, so each early return below releases the socket;
// -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are cut: with
// 0.6 ms left the result is 0 and poll only looks once.
int MillisLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Numeric flags keep this from asking a name server. A failure gives "?" since the text only
// serves error messages.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc < 0) return "?";
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, serv)
                                  : fmt::format("{}:{}", host, serv);
}

}  // namespace

rt::Result<std::string> Client::SendReceiveWithLineEnd(const rt::Context&, std::string_view data) {
  // The dial: blocking, with no limit of its own (the peer is on loopback).
  auto colon = addr_.rfind(':');
  std::string host = addr_.substr(0, colon), port = addr_.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return rt::Errorf("tcp dial: dial tcp %s: %s", addr_, gai_strerror(rc));
  }
  // Frees the address list on every return from here on.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  Fd conn;
  conn.fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (conn.fd < 0) return rt::Errorf("tcp dial: %w", rt::OsError("socket", errno));
  if (::connect(conn.fd, res->ai_addr, res->ai_addrlen) < 0) {
    return rt::Errorf("tcp dial: dial tcp %s: %w", addr_, rt::OsError("connect", errno));
  }
  // Taken while the connection is fresh, because the peer's address may no longer be readable once
  // an error has to be reported.
  const std::string name = SockName(conn.fd, false) + "->" + SockName(conn.fd, true);
  // Runs before the first write, so a refused peer gets no byte of the request.
  if (opts_.check_peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(conn.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return rt::Errorf("peer check: %w", rt::OsError("getpeername", errno));
    }
    auto peer = netaddr::AddrPortFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!peer) return rt::Errorf("peer check: %w", peer.error());
    if (rt::Error err = opts_.check_peer(*peer)) return rt::Errorf("peer check: %w", err);
  }

  std::string out(data);
  out.push_back('\n');
  // One deadline for the whole request: each round waits only for what is left of it, so slow
  // partial sends can't extend it.
  const auto write_until = std::chrono::steady_clock::now() + opts_.write_timeout;
  size_t sent = 0;
  while (sent < out.size()) {
    pollfd p{conn.fd, POLLOUT, 0};
    int r = ::poll(&p, 1, MillisLeft(write_until));
    if (r == 0) return rt::Errorf("req write: write tcp %s: i/o timeout", name);
    if (r < 0 && errno == EINTR) continue;
    // MSG_DONTWAIT keeps a large remainder from blocking past the deadline after poll reports
    // room. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a process-ending SIGPIPE.
    ssize_t n = ::send(conn.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return rt::Errorf("req write: write tcp %s: %s", name, rt::ErrnoText(errno));
    }
    sent += static_cast<size_t>(n);
  }

  const auto read_until = std::chrono::steady_clock::now() + opts_.read_timeout;
  std::string line;
  char buf[4096];
  for (;;) {
    pollfd p{conn.fd, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(read_until));
    if (r == 0) return rt::Errorf("read tcp %s: i/o timeout", name);
    if (r < 0) {
      if (errno == EINTR) continue;
      return rt::Errorf("read tcp %s: %s", name, rt::ErrnoText(errno));
    }
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return rt::Errorf("read tcp %s: %s", name, rt::ErrnoText(errno));
    }
    if (n == 0) break;  // the peer closed: what arrived is the line
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = nl ? static_cast<size_t>(nl - buf) : static_cast<size_t>(n);
    line.append(buf, take);
    // Checked after each chunk, so memory stays within max_line plus one buffer. A line of exactly
    // max_line bytes passes; a trailing '\r' still counts here. Bytes after the newline are
    // dropped, as the connection serves one exchange.
    if (line.size() > opts_.max_line) return rt::NewError("line too long");
    if (nl) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

rt::Result<message::Response> AgentClient::SendReceiveAgentRequest(const rt::Context& ctx,
                                                                   const message::Request& req) {
  auto resp = client_.SendReceiveJson<message::Request, message::Response>(ctx, req);
  if (!resp) return rt::Errorf("send-receive json request: %w", resp.error());
  return resp;
}

}  // namespace tcpclient
