#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tunnel/common/lookup/lookup.h"

namespace tunnel::common::lookup {
namespace {

TEST(Host, HostsFileAndFailures) {
  auto local = Host(rt::Context::Background(), "localhost", AF_INET);
  ASSERT_TRUE(local.has_value()) << local.error().text();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE((*local)[0].IsLoopback());
  for (const auto& a : *local) EXPECT_TRUE(a.Is4());

  auto bad = Host(rt::Context::Background(), "bad name with blanks..", AF_INET);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("lookup bad name with blanks..: ", 0), 0u)
      << bad.error().text();
}

// A name server that never answers: the lookup ends with the context, not with c-ares's retries.
TEST(Host, CancelledLookupReturnsPromptly) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  Options opts;
  opts.Servers = {netaddr::AddrPort(netaddr::MustParseAddr("127.0.0.1"), ntohs(sa.sin_port))};
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::milliseconds(200));
  auto got = Host(ctx, "never.answered.example", AF_INET6, opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "context deadline exceeded");
  cancel();
  close(fd);
}

}  // namespace
}  // namespace tunnel::common::lookup
