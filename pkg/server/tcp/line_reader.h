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
// No data for the idle limit.
const rt::Error& ErrReadIdle();

class LineReader {
 public:
  // `wake_fd` (or -1): a descriptor that becomes readable when reading should end.
  LineReader(int fd, size_t buffer_size, int wake_fd = -1);

  // The next line. While waiting for data the wake descriptor ends the read, and so does
  // `idle_limit` when given.
  rt::Result<std::string> ReadLine(std::optional<std::chrono::milliseconds> idle_limit = {});

 private:
  const int fd_;
  const size_t cap_;
  const int wake_fd_;
  std::vector<char> buf_;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace tcp
