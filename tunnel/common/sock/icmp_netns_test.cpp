// ICMP errors from the path, sent as a router sends them about a datagram of a connected socket,
// in a network namespace of the test's own: the kernel hands each hard one to the socket's next
// receive or send. None may end a read or cost a send, on the plain calls and on the batched ones
// of the packet path, and each is counted and logged within the socket's budget.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "tests/support/icmp.h"
#include "tests/support/netns.h"
#include "tunnel/common/recording_logger.h"
#include "tunnel/common/sock/batch.h"
#include "tunnel/common/sock/sock.h"

namespace tunnel::common::sock {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddrPort;

TEST(ICMPError, TheErrnosThePathCanCauseAndNoOthers) {
  for (const auto& e : testsupport::PathICMPErrors()) {
    if (e.errnum != 0) {
      EXPECT_TRUE(IsICMPError(e.errnum)) << e.name;
    }
  }
  // A socket's own failures still end its calls.
  for (int err : {EBADF, EINVAL, ENOMEM, EFAULT, ENOTSOCK, EIO, EPERM}) {
    EXPECT_FALSE(IsICMPError(err)) << std::strerror(err);
  }
}

// An errno of the ICMP kind that every attempt meets is the datagram's own (here: no route), not
// one from the path: the send fails with it and nothing is counted.
TEST(UDPConnNetns, AnErrorThatEveryAttemptMeetsIsTheSendsOwn) {
  ASSERT_EQ(geteuid(), 0u) << "the namespace needs root";
  const std::string err = testsupport::RunInPrivateNetns([] {
    auto logger = std::make_shared<RecordingLogger>();
    UDPOptions opts;
    opts.logger = logger;
    auto c = UDPConn::Open(MustParseAddrPort("127.0.0.1:0"), {}, std::move(opts));
    ASSERT_TRUE(c) << c.error().text();
    const uint8_t msg[] = {'e', 's', 'p'};
    const rt::Error sent = (*c)->SendTo(msg, MustParseAddrPort("192.0.2.1:4500"));
    EXPECT_EQ(rt::Errno(sent), ENETUNREACH) << sent.text();
    EXPECT_EQ((*c)->ICMPErrors(), 0u);
    EXPECT_EQ(logger->Lines(), std::vector<std::string>{});
  });
  ASSERT_EQ(err, "");
}

TEST(UDPConnNetns, ICMPErrorsFromThePathEndNoReadAndCostNoSend) {
  ASSERT_EQ(geteuid(), 0u) << "the namespace and the raw socket need root";
  const std::string err = testsupport::RunInPrivateNetns([] {
    for (const auto& e : testsupport::PathICMPErrors()) {
      SCOPED_TRACE(e.name);
      const std::string ip = e.v6 ? "::1" : "127.0.0.1";
      const std::string any = e.v6 ? "[::1]:0" : "127.0.0.1:0";
      auto gw = UDPConn::Open(MustParseAddrPort(any));
      ASSERT_TRUE(gw) << gw.error().text();
      auto logger = std::make_shared<RecordingLogger>();
      std::atomic<int64_t> now{0};
      UDPOptions opts;
      opts.logger = logger;
      opts.logClock = [&now] { return std::chrono::nanoseconds(now.load()); };
      auto dev = UDPConn::Open(MustParseAddrPort(any), (*gw)->LocalAddr(), std::move(opts));
      ASSERT_TRUE(dev) << dev.error().text();
      UDPConn& d = **dev;
      UDPConn& g = **gw;
      UDPBatchReader reader(d, 4, 2048, false);
      UDPBatchWriter writer(d, 8, false);

      auto inject = [&] {
        ASSERT_EQ(testsupport::SendICMPError(e, ip, d.LocalAddr().Port(), ip, g.LocalAddr().Port()),
                  "");
      };
      const std::vector<uint8_t> msg = {'e', 's', 'p'};
      uint8_t buf[64];
      auto gwRecv = [&] {
        auto n = g.Recv(buf, nullptr, std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, msg.size());
      };
      // Each way through the socket: one exchange that must go through whole.
      struct Way {
        const char* name;
        std::function<void()> exchange;
      } ways[] = {
          {"read",
           [&] {
             ASSERT_FALSE(g.SendTo(msg, d.LocalAddr()));
             auto n = d.Recv(buf, nullptr, std::chrono::steady_clock::now() + 5s);
             ASSERT_TRUE(n) << n.error().text();
           }},
          {"send",
           [&] {
             ASSERT_FALSE(d.Send(msg));
             gwRecv();
           }},
          {"batched read",
           [&] {
             ASSERT_FALSE(g.SendTo(msg, d.LocalAddr()));
             auto n = reader.Recv();
             ASSERT_TRUE(n) << n.error().text();
             EXPECT_EQ(*n, 1u);
           }},
          {"batched send",
           [&] {
             const std::span<const uint8_t> three[] = {msg, msg, msg};
             ASSERT_FALSE(writer.Send(three));
             for (int i = 0; i < 3; ++i) gwRecv();
           }},
      };
      uint64_t want = 0;
      for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        inject();
        if (e.errnum == 0) {
          // Soft: Linux reports it to no socket, and the exchange just goes on.
          w.exchange();
          ASSERT_EQ(d.ICMPErrors(), 0u);
          continue;
        }
        // The error waits on the socket for the next call in this direction, which it must
        // neither end nor cost a datagram; exchanges go on until one has met it.
        ++want;
        for (int round = 0;
             round < 100 && d.ICMPErrors() < want && !::testing::Test::HasFatalFailure(); ++round) {
          w.exchange();
        }
        ASSERT_EQ(d.ICMPErrors(), want);
      }
      if (e.errnum == 0) {
        EXPECT_EQ(logger->Lines(), std::vector<std::string>{});
        continue;
      }
      // The budget: the first is logged, as the read would have failed; the next three are
      // counted only; once an interval has passed, the next is logged after their count.
      const std::string first =
          "UDP ICMP Error:[" +
          rt::Errorf("read udp %s: %w", d.LocalAddr().String(), rt::OsError("recvfrom", e.errnum))
              .text() +
          "]";
      EXPECT_EQ(logger->Lines(), std::vector<std::string>{first});
      now += std::chrono::nanoseconds(kICMPLogInterval).count();
      inject();
      for (int round = 0;
           round < 100 && d.ICMPErrors() < want + 1 && !::testing::Test::HasFatalFailure();
           ++round) {
        ways[1].exchange();
      }
      const std::string next =
          "UDP ICMP Error:[" +
          rt::Errorf("write udp %s: %w", d.LocalAddr().String(), rt::OsError("sendto", e.errnum))
              .text() +
          "]";
      EXPECT_EQ(logger->Lines(),
                (std::vector<std::string>{first, "UDP ICMP Errors Suppressed:[3]", next}));
    }
  });
  ASSERT_EQ(err, "");
}

}  // namespace
}  // namespace tunnel::common::sock
