/*
 * Checks the status reports over real unix datagram sockets: a listener plays the service manager,
 * NotifySocket dials it, and the messages are read back in the order sent. The address lookup is
 * tested apart from the sockets, with an injected getenv, so the process's own environment plays
 * no part.
 */
#include "cmd/zeltd/service/notify.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "tests/support/datagram.h"
#include "tests/support/files.h"

namespace service {
namespace {

// A service manager's notification socket.
using ManagerSocket = testsupport::DatagramListener;

TEST(NotifySocketTest, ReportsEachStateAsOneDatagramOnPathAndAbstractSockets) {
  testsupport::TempDir dir("zeltd-notify-test-");
  const std::string path = dir / "notify";
  // An abstract name has no file in the temporary directory to keep it apart, so the pid separates
  // test processes that run at the same time.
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
  // 201 characters, more than the 108 bytes of a Linux sun_path, so it fails for its length
  // although it starts with a slash.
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
    // Success and value are compared separately: an empty variable succeeds with nullopt, while
    // "@" is an error, after which *got must not be read.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace service
