/*
 * Blocks the stop signals, then turns the first one to arrive into a context cancellation on a
 * dedicated thread. That thread polls two descriptors: a signalfd that delivers the blocked
 * signals, and an eventfd through which the destructor ends the wait. BlockStopSignals has to run
 * before Start, since a signal that is not blocked takes its normal action instead of waiting for
 * the signalfd.
 */
#include "cmd/zeltd/service/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cmd/zeltd/service/texts.h"

namespace service {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

rt::Error BlockStopSignals() {
  sigset_t set = StopSignals();
  // pthread_sigmask returns its error number and does not set errno, so e is what gets reported.
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    return rt::OsError("pthread_sigmask", e);
  }
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return rt::OsError("signal", errno);
  return {};
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return std::string(text::kSigInterrupt);
    case SIGQUIT:
      return std::string(text::kSigQuit);
    case SIGTERM:
      return std::string(text::kSigTerminated);
    default:
      return "signal " + std::to_string(signo);
  }
}

rt::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(rt::CancelFunc cancel) {
  sigset_t set = StopSignals();
  int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) return rt::Errorf("signalfd: %w", rt::OsError("signalfd", errno));
  int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(sigfd);
    return rt::Errorf("signalfd: %w", rt::OsError("eventfd", e));
  }
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(sigfd, wakefd, std::move(cancel)));
}

SignalWatcher::SignalWatcher(int sigfd, int wakefd, rt::CancelFunc cancel)
    : sigfd_(sigfd), wakefd_(wakefd), cancel_(std::move(cancel)) {
  task_ = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  const uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
  // The join comes before the closes, because Watch may still be using both descriptors.
  if (task_.joinable()) task_.join();
  ::close(sigfd_);
  ::close(wakefd_);
}

void SignalWatcher::Watch() {
  for (;;) {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with valid descriptors; the service then stops only by kill -9
    }
    // The wake-up is tested first, so when both descriptors are ready the task ends without
    // reading the signal or calling cancel_.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    ssize_t n = ::read(sigfd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;  // EAGAIN: taken elsewhere
    signo_.store(static_cast<int>(info.ssi_signo), std::memory_order_release);
    cancel_();
    return;  // only the first signal counts
  }
}

}  // namespace service
