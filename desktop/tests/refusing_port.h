// A loopback port with nothing listening, for tests of the link while the agent is down.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

namespace kaltoui::testing {

// A port of 127.0.0.1 on which nothing listens. It stays bound (not listening), so every connect
// there is refused: a released port could come back as the link's own source port, and a TCP
// connect from a port to itself succeeds. listen() turns it into a listener of the test's own.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  quint16 port() const { return port_; }
  // Listens on the port and hands the socket over (to FakeAgent::listenOn): the port is never
  // free in between, where another program could take it. -1 when it cannot.
  int listen() {
    if (fd_ < 0 || ::listen(fd_, 16) != 0) return -1;
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  quint16 port_ = 0;
};

}  // namespace kaltoui::testing
