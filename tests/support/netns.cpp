#include "tests/support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace testsupport {
namespace {

std::string LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("get flags of lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
      err = std::string("set lo up: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

std::string RunInPrivateNetns(const std::function<void()>& body) {
  std::string err;
  // unshare moves only the calling thread, so the rest of the test program stays where it was.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
            " (a private network namespace needs root)";
      return;
    }
    err = LoopbackUp();
    if (err.empty()) body();
  });
  t.join();
  return err;
}

}  // namespace testsupport
