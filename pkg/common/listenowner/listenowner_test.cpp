/*
 * Checks the owner lookup on two levels. Hand-written tables pin down the address matching and the
 * reading of /proc text, while real sockets, some held by another process under the nobody uid,
 * carry a listing through the filter to the final verdict or error text. The tests on real sockets
 * stop at once unless run as root. The filter tests compare uids in table order, so a filter that
 * reorders its rows fails here too.
 */
#include "pkg/common/listenowner/listenowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/squatter.h"

namespace listenowner {
namespace {

using netaddr::MustParseAddrPort;

netaddr::AddrPort Loopback(uint16_t port) {
  return netaddr::AddrPort(netaddr::MustParseAddr("127.0.0.1"), port);
}

// The real tables, through both sources: a listener of our own (root's in CI) passes, one that a
// forked child bound as nobody does not, and a port that is only bound has no listener at all.
TEST(RequireRootListener, JudgesRealListenersThroughBothSources) {
  // Our own listener gets the effective uid of this process, so without root the success expected
  // for it below could not occur.
  ASSERT_EQ(geteuid(), 0u) << "the owner check is tested as root, the agent's own user";
  const testsupport::BoundSocket mine = testsupport::BindLoopback(0, 4);
  // This socket occupies its port but must not show up as a listener, which tells a port in use
  // apart from one that accepts connections.
  const testsupport::BoundSocket held = testsupport::BindLoopback(0, /*backlog=*/0);
  testsupport::ForeignListener squatter(testsupport::NobodyUid());
  ASSERT_NE(squatter.port(), 0);

  // Naming each source matters because kAuto alone could pass on one table and leave the other
  // untested.
  for (Source source : {Source::kAuto, Source::kSockDiag, Source::kProcNet}) {
    SCOPED_TRACE(static_cast<int>(source));
    auto all = Listeners(source);
    ASSERT_TRUE(all) << all.error().text();
    auto found = ListenersFor(*all, Loopback(squatter.port()));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].uid, testsupport::NobodyUid());
    EXPECT_EQ(found[0].local, Loopback(squatter.port()));

    // An rt::Error that tests false means success, so this line expects our own listener to be
    // accepted.
    EXPECT_FALSE(RequireRootListener(Loopback(mine.port), source));
    EXPECT_EQ(RequireRootListener(Loopback(squatter.port()), source).text(),
              "the listener on " + Loopback(squatter.port()).String() + " belongs to uid " +
                  std::to_string(testsupport::NobodyUid()) + ", not to root");
    EXPECT_EQ(RequireRootListener(Loopback(held.port), source).text(),
              "no TCP listener on " + Loopback(held.port).String());
  }
  // Stopping after the loop makes this one check cover the lookups through all three sources.
  EXPECT_EQ(squatter.Stop(), "") << "the check itself sends nothing";
  ::close(mine.fd);
  ::close(held.fd);
}

TEST(ListenersFor, EveryListenerThatCouldTakeTheConnection) {
  // The uid serves as a row tag here, so each expected list below names exactly the rows that must
  // match.
  auto l = [](const char* addr, uid_t uid, bool v6only = false) {
    return Listener{MustParseAddrPort(addr), uid, v6only};
  };
  const std::vector<Listener> all = {
      l("127.0.0.1:8005", 0),
      l("0.0.0.0:8005", 1),
      l("[::]:8005", 2),
      l("[::]:8005", 3, /*v6only=*/true),
      l("[::ffff:127.0.0.1]:8005", 4),
      l("127.0.0.2:8005", 5),
      l("127.0.0.1:8004", 6),
      l("[::1]:8005", 7),
  };
  struct Case {
    const char* target;
    std::vector<uid_t> want;
  } cases[] = {
      {"127.0.0.1:8005", {0, 1, 2, 4}},
      {"[::ffff:127.0.0.1]:8005", {0, 1, 2, 4}},
      {"127.0.0.2:8005", {1, 2, 5}},
      {"[::1]:8005", {2, 3, 7}},
      {"127.0.0.1:9", {}},
  };
  for (const auto& c : cases) {
    std::vector<uid_t> got;
    for (const Listener& x : ListenersFor(all, MustParseAddrPort(c.target))) got.push_back(x.uid);
    EXPECT_EQ(got, c.want) << c.target;
  }
}

TEST(ParseProcNet, ReadsListenersAndRefusesWhatItCannotRead) {
  // The address is a 32-bit word printed as a little-endian machine sees it, so 0100007F reads
  // backwards by bytes as 7F.00.00.01, or 127.0.0.1. The port is plain hex: 1F45 is 8005 and 0016
  // is 22. State 0A is listening and 01 is established.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1F45 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 "
      "1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F45 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
      "2 1 0 20 4 30 10 -1\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "3 1 0 100 0 0 10 0\n";
  auto got = ParseProcNet(v4, false);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u) << "the established socket is no listener";
  EXPECT_EQ((*got)[0].local, MustParseAddrPort("127.0.0.1:8005"));
  EXPECT_EQ((*got)[0].uid, 65534u);
  EXPECT_EQ((*got)[0].inode, 1u);
  // Index 1 is the third row of the text, because the established row between them was dropped.
  EXPECT_EQ((*got)[1].local, MustParseAddrPort("0.0.0.0:22"));
  // UDP: every socket counts, connected (01) or not (07).
  got = ParseProcNet(v4, false, Protocol::kUDP);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  // With no state filter the connected row keeps its place, so index 1 is now the row with inode
  // 2.
  EXPECT_EQ((*got)[1].inode, 2u);

  // An IPv6 address is four such words, each swapped on its own: the last word 01000000 becomes
  // 00000001, giving ::1, and FFFF0000 0100007F becomes 0000FFFF 7F000001, giving
  // ::ffff:127.0.0.1.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F45 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 4 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F44 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 5 1 0 100 0 0 10 0\n";
  got = ParseProcNet(v6, true);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].local, MustParseAddrPort("[::1]:8005"));
  EXPECT_EQ((*got)[0].uid, 1000u);
  EXPECT_EQ((*got)[1].local, MustParseAddrPort("[::ffff:127.0.0.1]:8004"));

  const std::string header = "  sl  local_address rem_address st\n";
  for (const char* bad : {
           "   0: 0100007F:1F45 00000000:0000 0A 00000000:00000000 00:00000000 00000000\n",
           "   0: 0100007F1F45 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1\n",
           "   0: 0100007F:1F45 00000000:0000 0A 00000000:00000000 00:00000000 00000000 x 0 1\n",
           "   0: 0100007F:1F4G5 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1\n",
       }) {
    EXPECT_EQ(ParseProcNet(header + bad, false).error().text(), "line 2: unreadable socket entry")
        << bad;
  }
}

// A UDP port held by another user: the holders of a bind to its address, to the wildcard, and to
// a wildcard bind of the same port are named with their uid and pid; a port of our own is ours.
TEST(DescribeHolders, NamesTheUidAndPidOfAUDPPortsHolders) {
  ASSERT_EQ(geteuid(), 0u) << "reading other processes' descriptors needs root";
  // Port 0 lets the kernel choose a free UDP port. The probe must be closed before the other
  // process binds the same number, or that bind would fail.
  auto probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t port = ntohs(sa.sin_port);
  ::close(probe);
  testsupport::ForeignUDPSocket squatter(testsupport::NobodyUid(), "127.0.0.1", port);
  ASSERT_EQ(squatter.error(), 0);
  const std::string want =
      "uid " + std::to_string(testsupport::NobodyUid()) + " pid " + std::to_string(squatter.pid());
  // DescribeHolders takes no source, so both tables are checked here through the steps it reports
  // on: the row gives the uid and the inode, and the inode leads to the pid.
  for (Source source : {Source::kSockDiag, Source::kProcNet}) {
    auto all = Listeners(source, Protocol::kUDP);
    ASSERT_TRUE(all) << all.error().text();
    auto held = HoldersOf(*all, Loopback(port));
    ASSERT_EQ(held.size(), 1u) << static_cast<int>(source);
    EXPECT_EQ(held[0].uid, testsupport::NobodyUid());
    EXPECT_EQ(PidsOf(held[0].inode), std::vector<pid_t>{squatter.pid()});
  }
  EXPECT_EQ(DescribeHolders(Loopback(port), Protocol::kUDP), want);
  // A wildcard bind collides with a socket on a single address of the same port, so the holder is
  // the same as for the exact address.
  EXPECT_EQ(DescribeHolders(MustParseAddrPort("0.0.0.0:" + std::to_string(port)), Protocol::kUDP),
            want);
  EXPECT_EQ(DescribeHolders(MustParseAddrPort("127.0.0.2:" + std::to_string(port)), Protocol::kUDP),
            "")
      << "a socket bound to another address does not hold this one";
  EXPECT_EQ(DescribeHolders(Loopback(port), Protocol::kTCP), "") << "TCP ports are apart";
}

}  // namespace
}  // namespace listenowner
