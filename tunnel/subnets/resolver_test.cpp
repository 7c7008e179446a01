/*
 * Runs the system resolver against the local host's own name, a malformed name and a silent name
 * server on the loopback interface. The cases use real sockets and lookups, not a fake.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tunnel/subnets/resolver.h"

namespace tunnel::subnets {
namespace {

TEST(SystemResolver, HostsFileAndFailures) {
  auto r = NewSystemResolver();
  auto local = r->LookupIPv4(rt::Context::Background(), "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE((*local)[0].IsLoopback());
  for (const auto& a : *local) EXPECT_TRUE(a.Is4());

  auto bad = r->LookupIPv4(rt::Context::Background(), "bad name with blanks..");
  EXPECT_FALSE(bad.has_value());
}

// A name server that never answers: the lookup ends with the context, not with c-ares's retries.
TEST(SystemResolver, CancelledLookupReturnsPromptly) {
  // Bound but never read: queries reach an open port and get no reply, not even a refusal.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  // The bind left the port at 0, so the system chose one; this reads it back for the resolver's
  // options.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  auto r = NewSystemResolver(
      {.Servers = {netaddr::AddrPort(netaddr::MustParseAddr("127.0.0.1"), ntohs(sa.sin_port))}});
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::milliseconds(200));
  auto got = r->LookupIPv4(ctx, "never.answered.example");
  ASSERT_FALSE(got.has_value());
  // The exact text shows that the 200 ms deadline ended the lookup, not a failure reported by the
  // resolver.
  EXPECT_EQ(got.error().text(), "context deadline exceeded");
  cancel();
  close(fd);
}

}  // namespace
}  // namespace tunnel::subnets
