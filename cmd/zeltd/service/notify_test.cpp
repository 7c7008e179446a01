#include "cmd/zeltd/service/notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>

#include "tests/support/files.h"

namespace service {
namespace {

// A service manager's notification socket: a bound unix datagram socket.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                           (address[0] == '@' ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  ~ManagerSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or "" after 5 s.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(NotifySocketTest, ReportsEachStateAsOneDatagramOnPathAndAbstractSockets) {
  testsupport::TempDir dir("zeltd-notify-test-");
  const std::string path = dir / "notify";
  const std::string abstract = "@zeltd-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path, abstract}) {
    SCOPED_TRACE(address);
    ManagerSocket mgr(address);
    ASSERT_TRUE(mgr.bound());
    auto client = NotifySocket::Dial(address);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    for (State s : {State::StartPending, State::Running, State::StopPending, State::Stopped}) {
      (*client)->Report(s);
    }
    EXPECT_EQ(mgr.Next(), "STATUS=Starting");
    EXPECT_EQ(mgr.Next(), "READY=1\nSTATUS=Running");
    EXPECT_EQ(mgr.Next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(mgr.Next(), "STATUS=Stopped");
  }
}

TEST(NotifySocketTest, DialWithoutAListenerFails) {
  auto client = NotifySocket::Dial("/nonexistent-dir/notify");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().text(),
            "notify socket:[/nonexistent-dir/notify]: connect /nonexistent-dir/notify: no such "
            "file or directory");
}

TEST(NotifySocketAddressTest, ConsoleServiceOrUndeterminable) {
  struct Case {
    std::optional<std::string> env;
    bool ok;
    std::optional<std::string> want;
  };
  const std::string too_long = "/" + std::string(200, 'x');
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},  // unset: console
      {"", true, std::nullopt},            // empty: console
      {"/run/systemd/notify", true, "/run/systemd/notify"},
      {"@abstract", true, "@abstract"},
      {"relative/path", false, std::nullopt},
      {"vsock:2:1234", false, std::nullopt},
      {"@", false, std::nullopt},
      {too_long, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    auto got = NotifySocketAddress([&c](const std::string& name) {
      EXPECT_EQ(name, "NOTIFY_SOCKET");
      return c.env;
    });
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace service
