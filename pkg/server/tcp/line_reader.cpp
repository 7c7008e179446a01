/*
 * Cuts a socket's byte stream into lines held in one fixed buffer. ReadLine looks for a buffered
 * line before it polls for data, the wake descriptor or the deadline, so several lines from one
 * recv come out over successive calls. An end of stream or a reset just sets eof_, so buffered
 * lines and an unterminated tail still go out before ErrPeerClosed; PeerGone consults the same
 * flag.
 */
#include "pkg/server/tcp/line_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tcp {

const rt::Error& ErrPeerClosed() {
  static const rt::Error e = rt::NewError("EOF");
  return e;
}
const rt::Error& ErrLineTooLong() {
  static const rt::Error e = rt::NewError("line too long");
  return e;
}
const rt::Error& ErrReadStopped() {
  static const rt::Error e = rt::NewError("server stopping");
  return e;
}
const rt::Error& ErrReadIdle() {
  static const rt::Error e = rt::NewError("no complete line in time");
  return e;
}

LineReader::LineReader(int fd, size_t buffer_size, int wake_fd)
    : fd_(fd), cap_(buffer_size), wake_fd_(wake_fd), buf_(buffer_size) {}

rt::Result<std::string> LineReader::ReadLine(std::optional<TimePoint> deadline) {
  for (;;) {
    if (void* nl = std::memchr(buf_.data(), '\n', len_)) {
      size_t end = static_cast<size_t>(static_cast<char*>(nl) - buf_.data());
      // For "ab\r\n", end is 3 and text_end is 2; the move below still drops all 4 bytes.
      size_t text_end = (end > 0 && buf_[end - 1] == '\r') ? end - 1 : end;
      std::string line(buf_.data(), text_end);
      std::memmove(buf_.data(), buf_.data() + end + 1, len_ - end - 1);
      len_ -= end + 1;
      return line;
    }
    // Must come before recv: with no room left it would ask for 0 bytes, and the resulting 0 would
    // pass for end of stream.
    if (len_ >= cap_) return ErrLineTooLong();
    if (eof_) {
      if (len_ == 0) return ErrPeerClosed();
      size_t text_end = buf_[len_ - 1] == '\r' ? len_ - 1 : len_;
      std::string line(buf_.data(), text_end);
      len_ = 0;
      return line;
    }

    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int nfds = wake_fd_ >= 0 ? 2 : 1;
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrReadIdle();
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    int r = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return rt::OsError("read", errno);
    }
    if (r == 0) continue;  // the deadline is checked above
    // Checked before the socket, so a stop wins over data that arrived with it.
    if (nfds == 2 && (fds[1].revents & POLLIN)) return ErrReadStopped();

    ssize_t n = ::recv(fd_, buf_.data() + len_, cap_ - len_, 0);
    if (n > 0) {
      len_ += static_cast<size_t>(n);
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (errno == ECONNRESET) {
        eof_ = true;  // a reset peer has closed as far as we are concerned
        continue;
      }
      return rt::OsError("read", errno);
    }
  }
}

bool LineReader::PeerGone() const {
  if (eof_) return true;
  // POLLRDHUP shows the peer's close even while unread bytes are queued, and consumes none of
  // them.
  pollfd p{fd_, POLLRDHUP, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace tcp
