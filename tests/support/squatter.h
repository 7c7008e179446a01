// A TCP listener that belongs to another user: what a local user who binds a free agent port
// looks like. One thread uses a ForeignListener at a time.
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

}  // namespace testsupport
