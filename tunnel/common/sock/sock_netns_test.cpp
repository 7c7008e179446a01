// A fixed UDP port against another local user, in a network namespace of the test's own: a
// "nobody" process that binds the port first is named in the error, and once the tunnel holds the
// port nobody can take it or share it (SO_REUSEADDR and SO_REUSEPORT set on its side).
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/netns.h"
#include "tests/support/squatter.h"
#include "tunnel/common/sock/sock.h"

namespace tunnel::common::sock {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddrPort;

// The ESP session's socket: its private address and port, connected to the gateway.
TEST(UDPConnNetns, AnotherUserCanNeitherTakeNorShareAFixedPort) {
  ASSERT_EQ(geteuid(), 0u) << "the namespace and the other user need root";
  const uid_t nobody = testsupport::NobodyUid();
  const std::string err = testsupport::RunInPrivateNetns([&] {
    const auto local = MustParseAddrPort("127.0.0.1:4500");
    const auto gateway = MustParseAddrPort("127.0.0.2:4500");
    const std::string held = "bind 127.0.0.1:4500: bind: address already in use (held by uid " +
                             std::to_string(nobody) + " pid ";

    // Before: whoever binds first keeps the port, and the tunnel's error says who that is.
    struct Squat {
      const char* ip;
      const char* peer;
    } before[] = {{"0.0.0.0", ""}, {"127.0.0.1", ""}, {"127.0.0.1", "127.0.0.2"}};
    for (const Squat& s : before) {
      SCOPED_TRACE(std::string(s.ip) + " " + s.peer);
      testsupport::ForeignUDPSocket squatter(nobody, s.ip, 4500, s.peer, *s.peer ? 4500 : 0);
      ASSERT_EQ(squatter.error(), 0);
      auto c = UDPConn::Open(local, gateway);
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().text(), held + std::to_string(squatter.pid()) + ")");
      EXPECT_EQ(rt::Errno(c.error()), EADDRINUSE);
    }

    // After: no bind of the port succeeds for nobody, and the gateway's datagrams are ours.
    auto c = UDPConn::Open(local, gateway);
    ASSERT_TRUE(c) << c.error().text();
    auto gw = UDPConn::Open(gateway, local);
    ASSERT_TRUE(gw) << gw.error().text();
    std::vector<std::unique_ptr<testsupport::ForeignUDPSocket>> late;
    for (const Squat& s : before) {
      late.push_back(std::make_unique<testsupport::ForeignUDPSocket>(nobody, s.ip, 4500, s.peer,
                                                                     *s.peer ? 4500 : 0));
      EXPECT_EQ(late.back()->error(), EADDRINUSE) << s.ip << " " << s.peer;
    }
    const uint8_t msg[] = {'e', 's', 'p'};
    ASSERT_FALSE((*gw)->Send(msg));
    uint8_t buf[16];
    auto n = (*c)->Recv(buf, nullptr, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 3u);
    for (auto& s : late) EXPECT_EQ(s->Stop(), "");

    // Closed, the port is free again at once: the tunnel rebinds it without SO_REUSEADDR.
    c->reset();
    EXPECT_TRUE(UDPConn::Open(local, gateway));
  });
  ASSERT_EQ(err, "");
}

}  // namespace
}  // namespace tunnel::common::sock
