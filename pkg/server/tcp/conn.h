// One accepted loopback connection, shared by the task that reads it and every task that writes
// to it (the server's replies, the agent manager's event pushes).
//
// Writes are whole: `Write` sends its whole buffer before another write on the same connection
// starts, so lines never interleave. A write that fails or passes its deadline after part of the
// buffer went out shuts the connection down, so the peer never reads half a line.
//
// Thread-safety: every operation may be called from any thread. The descriptor is closed only
// when the last reference goes, so a writer never writes to a reused descriptor number.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/rt/error.h"

namespace tcp {

class Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes ownership of a connected, non-blocking socket.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A process-unique number, for logs and subscriber sets.
  uint64_t id() const { return id_; }
  int fd() const { return fd_; }
  // "127.0.0.1:8004->127.0.0.1:51234", local first.
  const std::string& name() const { return name_; }

  // The deadline for writes that start from now on; each writer sets it before it writes.
  rt::Error SetWriteDeadline(TimePoint t);
  // Sends all of `data` or fails: "write tcp <name>: i/o timeout" once the deadline has passed,
  // "write tcp <name>: <reason>" on a socket error, "use of closed network connection" after
  // Shutdown.
  rt::Error Write(std::string_view data);

  // Ends reading and writing; a blocked reader wakes. Idempotent.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

 private:
  const int fd_;
  const uint64_t id_;
  std::string name_;
  std::mutex write_mu_;
  std::atomic<int64_t> write_deadline_ns_{0};  // steady-clock nanoseconds; 0 = none
  std::atomic<bool> shut_{false};
};

}  // namespace tcp
