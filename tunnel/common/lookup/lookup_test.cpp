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

// A name server that never answers: the lookup ends with the context, not with c-ares's retries
// (seconds each, several of them), and the query did go out.
TEST(Host, CancelledLookupReturnsPromptly) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
  const auto start = std::chrono::steady_clock::now();
  auto got = Host(ctx, "never.answered.example", AF_INET6, opts);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "context deadline exceeded");
  // Generous for a loaded machine, and well under what c-ares's tries take (several, of seconds
  // each).
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  cancel();

  // The server got the question: an AAAA query for the name (a search domain of the host may
  // follow it). It went out before the lookup returned, so it is waiting in the socket already.
  uint8_t q[512];
  const ssize_t n = recv(fd, q, sizeof q, MSG_DONTWAIT);
  ASSERT_GT(n, 12) << "no query reached the server";
  const std::string qname = "\5never\10answered\7example";  // labels of 5, 8 and 7 bytes
  const std::string body(reinterpret_cast<const char*>(q) + 12, n - 12);
  EXPECT_EQ(q[4] << 8 | q[5], 1) << "one question";
  EXPECT_EQ(body.substr(0, qname.size()), qname);
  const size_t end = body.find('\0');
  ASSERT_LE(end + 5, body.size());
  EXPECT_EQ(uint8_t(body[end + 1]) << 8 | uint8_t(body[end + 2]), 28) << "type AAAA";
  close(fd);
}

}  // namespace
}  // namespace tunnel::common::lookup
