// Sockets that belong to another user: what a local user who binds a free agent port, or a port
// of the tunnel, looks like. One thread uses each object at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

// The uid of "nobody" (65534 when the passwd database has none).
uid_t NobodyUid();

// A child process that drops to `uid` (and its primary group) before it binds 127.0.0.1:0 and
// listens, in the network namespace of the thread that creates it. It reads what each accepted
// connection sends and, once a line has come, answers with `reply` (nothing when empty). It ends
// after `lifeSeconds` at most, and when the test process dies.
class ForeignListener {
 public:
  explicit ForeignListener(uid_t uid, std::string reply = "", int lifeSeconds = 30);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // The port it listens on; 0 when it could not be set up (the running test has failed then).
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the child and returns every byte it received.
  std::string Stop();

 private:
  pid_t pid_ = -1;
  int data_ = -1;  // what the child received, written through as it comes
  uint16_t port_ = 0;
};

// A child process that drops to `uid` (and its primary group), then binds a UDP socket to
// `ip`:`port` (IPv4) with SO_REUSEADDR and SO_REUSEPORT set, as a squatter would to share a port,
// and connects it to `peerIp`:`peerPort` when given, in the network namespace of the thread that
// creates it. It keeps every datagram it receives. It ends after `lifeSeconds` at most, and when
// the test process dies.
class ForeignUDPSocket {
 public:
  ForeignUDPSocket(uid_t uid, const std::string& ip, uint16_t port, const std::string& peerIp = "",
                   uint16_t peerPort = 0, int lifeSeconds = 30);
  ~ForeignUDPSocket();
  ForeignUDPSocket(const ForeignUDPSocket&) = delete;
  ForeignUDPSocket& operator=(const ForeignUDPSocket&) = delete;

  // 0 when the bind (and connect) succeeded, else its errno (-1: the child did not report).
  int error() const { return errno_; }
  pid_t pid() const { return pid_; }
  // Ends the child and returns the bytes of every datagram it received.
  std::string Stop();

 private:
  pid_t pid_ = -1;
  int data_ = -1;
  int errno_ = -1;
};

}  // namespace testsupport
