// Reads "\n"-terminated lines from a non-blocking socket into a fixed buffer.
//
// A line is what precedes "\n", with one "\r" before it dropped; a last line that the peer ends
// by closing counts as a line. A line of `buffer_size` bytes or more (before its "\n") fails with
// ErrLineTooLong: the buffer must hold the line and its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/rt/error.h"

namespace tcp {

// The peer closed the connection (after its last line).
const rt::Error& ErrPeerClosed();
// "line too long"
const rt::Error& ErrLineTooLong();
// The wake descriptor fired (the server is stopping).
const rt::Error& ErrReadStopped();
// No complete line arrived within the time allowed for it.
const rt::Error& ErrReadIdle();

class LineReader {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `wake_fd` (or -1): a descriptor that becomes readable when reading should end.
  LineReader(int fd, size_t buffer_size, int wake_fd = -1);

  // The next line. While waiting for data the wake descriptor ends the read, and so does
  // `deadline` when given: the whole line must have arrived by then, so a peer that trickles
  // bytes without ending its line is not kept alive by them.
  rt::Result<std::string> ReadLine(std::optional<TimePoint> deadline = {});

  // Whether the peer has ended its side: the end of its stream was read, or the socket reports
  // it (or a reset) now. A peer that sent a request and left no longer waits for the answer.
  bool PeerGone() const;

 private:
  const int fd_;
  const size_t cap_;
  const int wake_fd_;
  std::vector<char> buf_;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace tcp
