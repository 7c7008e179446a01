// Sockets that belong to another user: what a local user who binds a free agent port, or a port
// of the tunnel, looks like. One thread uses each object at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace testsupport {

namespace detail {
// A child process of another user, with a pipe for its one status report and one for what it
// receives; it is killed and reaped on Stop and on destruction.
class ForeignChild {
 public:
  ForeignChild(const ForeignChild&) = delete;
  ForeignChild& operator=(const ForeignChild&) = delete;
  pid_t pid() const { return pid_; }
  // Ends the child and returns every byte it received.
  std::string Stop() { return StopChild(); }

 protected:
  ForeignChild() = default;
  ~ForeignChild();
  // Forks `child` (given the uid's group and the write ends of the two pipes; it ends with
  // _exit) and reads its status of `statusLen` bytes; false, with the running test failed, when
  // none came.
  bool Fork(uid_t uid, const std::function<void(gid_t, int, int)>& child, void* status,
            size_t statusLen);
  std::string StopChild();

 private:
  pid_t pid_ = -1;
  int data_ = -1;  // what the child received, written through as it comes
};
}  // namespace detail

// The uid of "nobody" (65534 when the passwd database has none).
uid_t NobodyUid();

// A child process that drops to `uid` (and its primary group) before it binds 127.0.0.1:0 and
// listens, in the network namespace of the thread that creates it. It reads what each accepted
// connection sends and, once a line has come, answers with `reply` (nothing when empty). It ends
// after `lifeSeconds` at most, and when the test process dies.
class ForeignListener : public detail::ForeignChild {
 public:
  explicit ForeignListener(uid_t uid, std::string reply = "", int lifeSeconds = 30);

  // The port it listens on; 0 when it could not be set up (the running test has failed then).
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stop() ends the child and returns every byte it received.

 private:
  uint16_t port_ = 0;
};

// A child process that drops to `uid` (and its primary group), then binds a UDP socket to
// `ip`:`port` (IPv4) with SO_REUSEADDR and SO_REUSEPORT set, as a squatter would to share a port,
// and connects it to `peerIp`:`peerPort` when given, in the network namespace of the thread that
// creates it. It keeps every datagram it receives. It ends after `lifeSeconds` at most, and when
// the test process dies.
class ForeignUDPSocket : public detail::ForeignChild {
 public:
  ForeignUDPSocket(uid_t uid, const std::string& ip, uint16_t port, const std::string& peerIp = "",
                   uint16_t peerPort = 0, int lifeSeconds = 30);

  // 0 when the bind (and connect) succeeded, else its errno (-1: the child did not report).
  int error() const { return errno_; }
  // Stop() ends the child and returns the bytes of every datagram it received.

 private:
  int errno_ = -1;
};

}  // namespace testsupport
