/*
 * Binds a unix datagram socket to a path or an abstract name and returns what arrives, one
 * datagram per call.
 */
#include "tests/support/datagram.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace testsupport {

DatagramListener::DatagramListener(std::string address) : address_(std::move(address)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An address that leaves no room for a NUL in sun_path, or an empty one, leaves the object
  // unbound.
  if (fd_ < 0 || address_.empty() || address_.size() >= sizeof sa.sun_path) return;
  const bool abstract = address_[0] == '@';
  std::memcpy(sa.sun_path, address_.data(), address_.size());
  // The leading NUL marks the name as abstract; "@ab" is bound as three bytes, NUL included.
  if (abstract) sa.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path takes its terminating NUL.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                          (abstract ? 0 : 1));
  bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
}

DatagramListener::~DatagramListener() {
  if (fd_ >= 0) ::close(fd_);
  if (bound_ && address_[0] != '@') ::unlink(address_.c_str());
}

std::optional<std::string> DatagramListener::Next(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, not nullopt; one over 4096 bytes is cut there.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace testsupport
