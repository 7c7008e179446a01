/*
 * Forks children that switch to another uid, open a socket and pass what arrives on it to the test
 * through a pipe. Fork makes two pipes, runs Serve or HoldUDP in the child and waits for one
 * fixed-size status: the port for TCP, an errno for UDP. Received bytes stay in the data pipe
 * until StopChild kills and reaps the child, then reads that pipe to its end.
 */
#include "tests/support/squatter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

namespace testsupport {
namespace {

// Child side; async-signal-safe calls only.
[[noreturn]] void Serve(uid_t uid, gid_t gid, int portPipe, int dataPipe, const char* reply,
                        size_t replyLen, int lifeSeconds) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The uid goes last: once it is dropped, the process may no longer change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = LoopbackAddress(0);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::_exit(3);
  }
  const uint16_t port = ntohs(sa.sin_port);
  // Sent only after listen, so a parent that has read the port can connect at once.
  if (::write(portPipe, &port, sizeof port) != sizeof port) ::_exit(4);
  ::close(portPipe);
  const time_t end = ::time(nullptr) + lifeSeconds;
  while (::time(nullptr) < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most a second at a time, so that the end time is checked even when nobody connects.
    if (::poll(&p, 1, 1000) <= 0) continue;
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    bool line = false;
    while (!line && ::time(nullptr) < end) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::write(dataPipe, buf, static_cast<size_t>(n)) != n) ::_exit(5);
      // Searching the newest chunk is enough, since a newline in an earlier one would have ended
      // the loop.
      line = std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
    }
    // A peer that closed, or the end time, before a newline gets no reply. MSG_NOSIGNAL keeps a
    // peer that has gone from killing the child with SIGPIPE.
    if (line && replyLen > 0) ::send(c, reply, replyLen, MSG_NOSIGNAL);
    ::close(c);
  }
  ::_exit(0);
}

[[noreturn]] void HoldUDP(uid_t uid, gid_t gid, int statusPipe, int dataPipe, const sockaddr_in& at,
                          const sockaddr_in* peer, int lifeSeconds) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) ::_exit(3);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int err = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    err = errno;
  } else if (peer != nullptr &&
             ::connect(fd, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0) {
    err = errno;
  }
  // Reported on failure too: Fork then succeeds and the errno, say EADDRINUSE, reaches error().
  if (::write(statusPipe, &err, sizeof err) != sizeof err) ::_exit(4);
  ::close(statusPipe);
  if (err != 0) ::_exit(0);
  const time_t end = ::time(nullptr) + lifeSeconds;
  while (::time(nullptr) < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Datagrams are joined in the pipe without boundaries, and an empty one leaves no trace.
    if (n > 0 && ::write(dataPipe, buf, static_cast<size_t>(n)) != n) ::_exit(5);
  }
  ::_exit(0);
}

sockaddr_in Ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) ADD_FAILURE() << "not IPv4: " << ip;
  return sa;
}

}  // namespace

uid_t NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

namespace detail {

ForeignChild::~ForeignChild() { StopChild(); }

bool ForeignChild::Fork(uid_t uid, const std::function<void(gid_t, int, int)>& child, void* status,
                        size_t statusLen) {
  // Looked up before the fork, as getpwuid is not async-signal-safe. A uid without an entry, say
  // 1234, gets gid 1234.
  const passwd* pw = ::getpwuid(uid);
  const gid_t gid = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(uid);
  int statusPipe[2], dataPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
  }
  if (::pipe2(dataPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(statusPipe[0]);
    ::close(statusPipe[1]);
    return false;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    child(gid, statusPipe[1], dataPipe[1]);
    ::_exit(6);  // the child functions end with _exit; this is not reached
  }
  ::close(statusPipe[1]);
  ::close(dataPipe[1]);
  // Stored before the fork's result is checked, so StopChild closes it even when there is no
  // child.
  data_ = dataPipe[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(statusPipe[0]);
    return false;
  }
  pollfd p{statusPipe[0], POLLIN, 0};
  // The parent has closed its write end, so a child that exits early also wakes the poll; the read
  // then returns 0 and ok is false.
  const bool ok = ::poll(&p, 1, 10000) == 1 &&
                  ::read(statusPipe[0], status, statusLen) == static_cast<ssize_t>(statusLen);
  ::close(statusPipe[0]);
  if (!ok) ADD_FAILURE() << "the child of uid " << uid << " did not start";
  return ok;
}

std::string ForeignChild::StopChild() {
  // The guard matters: kill with pid -1 would signal every process the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string out;
  if (data_ < 0) return out;
  char buf[4096];
  ssize_t n;
  // The child is gone, so the pipe ends: read to the end.
  while ((n = ::read(data_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(data_);
  // A second call finds both members at -1 and returns an empty string.
  data_ = -1;
  return out;
}

}  // namespace detail

ForeignListener::ForeignListener(uid_t uid, std::string reply, int lifeSeconds) {
  uint16_t port = 0;
  // Capturing by reference works because the child runs inside Fork, on its own copy of this stack
  // frame.
  auto child = [&](gid_t gid, int statusPipe, int dataPipe) {
    Serve(uid, gid, statusPipe, dataPipe, reply.data(), reply.size(), lifeSeconds);
  };
  if (Fork(uid, child, &port, sizeof port)) port_ = port;
}

ForeignUDPSocket::ForeignUDPSocket(uid_t uid, const std::string& ip, uint16_t port,
                                   const std::string& peerIp, uint16_t peerPort, int lifeSeconds) {
  const sockaddr_in at = Ipv4(ip, port);
  const sockaddr_in peer = peerIp.empty() ? sockaddr_in{} : Ipv4(peerIp, peerPort);
  int err = 0;
  auto child = [&](gid_t gid, int statusPipe, int dataPipe) {
    HoldUDP(uid, gid, statusPipe, dataPipe, at, peerIp.empty() ? nullptr : &peer, lifeSeconds);
  };
  if (Fork(uid, child, &err, sizeof err)) errno_ = err;
}

}  // namespace testsupport
