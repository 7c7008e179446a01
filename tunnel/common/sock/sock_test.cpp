// The socket layer on loopback: deadlines, waking, ICMP errors that must not end a read, and
// cancellable connects and lookups.
#include "tunnel/common/sock/sock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace tunnel::common::sock {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddrPort;

// An empty remote leaves the socket unconnected. A failed open is recorded as a test failure and
// gives null.
std::unique_ptr<UDPConn> MustOpen(const std::string& local, const std::string& remote = "") {
  auto c = UDPConn::Open(MustParseAddrPort(local),
                         remote.empty() ? netaddr::AddrPort() : MustParseAddrPort(remote));
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

TEST(UDPConn, ExchangesAndTimesOut) {
  auto a = MustOpen("127.0.0.1:0");
  // Only b is connected. Since a is not, it accepts datagrams from any source, and the source that
  // Recv reports is worth checking below.
  auto b = MustOpen("127.0.0.1:0", a->LocalAddr().String());
  // Port 0 was asked for, so a non-zero port shows that the address was read back from the kernel.
  ASSERT_NE(b->LocalAddr().Port(), 0);
  uint8_t msg[] = {1, 2, 3};
  ASSERT_FALSE(b->Send(msg));
  uint8_t buf[16];
  netaddr::AddrPort from;
  auto n = a->Recv(buf, &from, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from, b->LocalAddr());

  // The only datagram has been read, so this read has nothing to return and must run into its
  // deadline.
  auto t = a->Recv(buf, nullptr, std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(t);
  EXPECT_TRUE(rt::Is(t.error(), ErrTimeout()));
}

TEST(UDPConn, WakeEndsABlockedAndEveryLaterRead) {
  auto a = MustOpen("127.0.0.1:0");
  rt::Result<size_t> r = size_t{0};
  std::thread t([&] {
    uint8_t buf[16];
    r = a->Recv(buf);
  });
  // Gives the thread time to block in poll. Should Wake come first, the read still ends with
  // ErrClosed, so the outcome does not depend on timing.
  std::this_thread::sleep_for(20ms);
  a->Wake();
  // The join also makes it sound to read r, which the thread writes.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrClosed()));
  uint8_t buf[16];
  // This read has no deadline: it returns only because the earlier wake is still in force.
  EXPECT_TRUE(rt::Is(a->Recv(buf).error(), ErrClosed()));
}

TEST(UDPConn, PortUnreachableDoesNotEndAReadNorLoseTheNextSend) {
  // A connected socket to a port nobody listens on: the ICMP error comes back as ECONNREFUSED.
  auto hole = MustOpen("127.0.0.1:0");
  // Copied before the socket is destroyed. Its port has just been freed, so a datagram sent there
  // draws a port unreachable error.
  auto peer_addr = hole->LocalAddr();
  hole.reset();
  auto c = MustOpen("127.0.0.1:0", peer_addr.String());
  uint8_t msg[] = {7};
  // Succeeds even though nobody listens: the ICMP answer arrives only after the send has returned.
  ASSERT_FALSE(c->Send(msg));
  std::this_thread::sleep_for(20ms);  // let the ICMP error arrive
  uint8_t buf[4];
  // The pending ECONNREFUSED is met first and skipped, then the read waits on until its deadline.
  // Without the skip the error here would be the refusal instead of the timeout.
  auto r = c->Recv(buf, nullptr, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrTimeout())) << r.error().text();

  // The peer comes back: a send that meets a pending ICMP error still arrives.
  auto back = MustOpen(peer_addr.String());
  ASSERT_FALSE(c->Send(msg));
  std::this_thread::sleep_for(20ms);
  auto other = MustOpen("127.0.0.1:0", "127.0.0.1:9");  // just another socket
  ASSERT_FALSE(c->Send(msg));
  auto n = back->Recv(buf, nullptr, std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(n) << n.error().text();
}

TEST(DialTCP, ConnectsAndEndsWithItsContext) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // The test never calls accept; the kernel completes the handshake for a listening socket by
  // itself.
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t sl = sizeof(sa);
  // The listener was bound to port 0, so its real port has to be fetched before it can be dialled.
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &sl);
  auto remote = netaddr::AddrPort(netaddr::MustParseAddr("127.0.0.1"), ntohs(sa.sin_port));
  auto c = DialTCP(rt::Context(), MustParseAddrPort("0.0.0.0:0"), remote);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->RemoteAddr(), remote);
  close(l);

  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  cancel();
  // The listener is closed by now, yet the cancelled context is noticed before any connect, so the
  // error is the cancellation and not a refused connection.
  auto d = DialTCP(ctx, MustParseAddrPort("0.0.0.0:0"), remote);
  ASSERT_FALSE(d);
  EXPECT_TRUE(rt::Is(d.error(), rt::ErrCanceled()));
}

TEST(Resolve, LiteralsAndFamilies) {
  auto r = Resolve(rt::Context(), "192.0.2.7", AF_INET);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at(0), netaddr::MustParseAddr("192.0.2.7"));
  // A literal of the wrong family fails at once, without a lookup.
  EXPECT_FALSE(Resolve(rt::Context(), "2001:db8::1", AF_INET));
  auto l = Resolve(rt::Context(), "localhost", AF_INET);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_TRUE(l->at(0).IsLoopback());
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  cancel();
  // The name could not resolve anyway, so what counts is which error comes back: the context's,
  // not the lookup's.
  EXPECT_TRUE(rt::Is(Resolve(ctx, "example.invalid", AF_INET).error(), rt::ErrCanceled()));
}

TEST(SplitHostPort, Forms) {
  EXPECT_EQ(SplitHostPort("a.example:53")->first, "a.example");
  EXPECT_EQ(SplitHostPort("[2001:db8::1]:8")->first, "2001:db8::1");
  EXPECT_EQ(SplitHostPort("[2001:db8::1]:8")->second, 8);
  EXPECT_FALSE(SplitHostPort("a.example"));
  // Without brackets the last colon would make 8 the port, but the colons left in the host get it
  // refused.
  EXPECT_FALSE(SplitHostPort("2001:db8::1:8"));
  // Five digits, so the length check lets it through and the range check refuses it.
  EXPECT_FALSE(SplitHostPort("a:70000"));
}

}  // namespace
}  // namespace tunnel::common::sock
