/*
 * Reports the service's state to a supervisor over the datagram socket named by NOTIFY_SOCKET, as
 * systemd's notify protocol expects. `NotifySocketAddress` finds and checks the address,
 * `NotifySocket::Dial` connects to it, and `Send` then carries the texts that `NotifyMessage`
 * makes for each state. Both address users go through `UnixAddress`, so they accept the same
 * forms.
 */
#include "cmd/zeltd/service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace service {
namespace {

// Fills a unix socket address from "/path" or "@abstract"; the address length, or an error.
rt::Result<socklen_t> UnixAddress(const std::string& address, sockaddr_un* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  // The size test comes first so that an empty string is never indexed; it also refuses a bare "/"
  // or "@".
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) {
    return rt::Errorf("unsupported notify socket address:[%s]", address);
  }
  // A path needs room for its terminating zero; an abstract name is counted by length.
  const size_t room = address[0] == '/' ? sizeof sa->sun_path - 1 : sizeof sa->sun_path;
  if (address.size() > room) return rt::Errorf("notify socket address too long:[%s]", address);
  std::memcpy(sa->sun_path, address.data(), address.size());
  // A leading zero byte is how Linux marks an abstract name.
  if (address[0] == '@') sa->sun_path[0] = '\0';
  // The length must be exact, since trailing zeros would become part of an abstract name. Beyond
  // the offset, "@ab" counts 3 bytes and "/ab" counts 4 with its terminator.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                (address[0] == '/' ? 1 : 0));
}

}  // namespace

std::string NotifyMessage(State state) {
  switch (state) {
    case State::StartPending:
      return "STATUS=Starting";
    case State::Running:
      return "READY=1\nSTATUS=Running";
    case State::StopPending:
      return "STOPPING=1\nSTATUS=Stopping";
    case State::Stopped:
      return "STATUS=Stopped";
  }
  return "STATUS=Unknown";
}

// Unset or empty yields an empty optional, not an error. A supplied `getenv` is final: its nullopt
// does not fall back to the process environment.
rt::Result<std::optional<std::string>> NotifySocketAddress(
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  std::optional<std::string> value;
  if (getenv) {
    value = getenv("NOTIFY_SOCKET");
  } else if (const char* v = std::getenv("NOTIFY_SOCKET")) {
    value = std::string(v);
  }
  if (!value || value->empty()) return std::optional<std::string>();
  sockaddr_un sa{};
  if (auto len = UnixAddress(*value, &sa); !len) return len.error();
  return value;
}

rt::Result<std::unique_ptr<NotifySocket>> NotifySocket::Dial(const std::string& address) {
  sockaddr_un sa{};
  auto len = UnixAddress(address, &sa);
  if (!len) return rt::Errorf("notify socket:[%s]: %w", address, len.error());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::Errorf("notify socket:[%s]: %w", address, rt::OsError("socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), *len) != 0) {
    // Saved before `close`, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return rt::Errorf("notify socket:[%s]: %w", address, rt::OsError("connect", address, e));
  }
  return std::unique_ptr<NotifySocket>(new NotifySocket(fd));
}

NotifySocket::~NotifySocket() { ::close(fd_); }

// A datagram goes out whole or not at all, so only an interrupted call is repeated. MSG_NOSIGNAL
// turns a lost peer into an error instead of SIGPIPE.
rt::Error NotifySocket::Send(std::string_view message) {
  for (;;) {
    ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno != EINTR) return rt::Errorf("notify send: %w", rt::OsError("send", errno));
  }
}

}  // namespace service
