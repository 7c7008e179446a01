// The in-memory adapter behaves as the TUN adapter does for the code above it.

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>

#include "tunnel/network/fakes.h"

namespace tunnel::network {
namespace {

using netaddr::MustParsePrefix;
using namespace std::chrono_literals;

// Follows one device from creation to close, with the host's view checked at both ends. The order
// matters: the only injected packet is read before the asynchronous reader starts, so that reader
// can finish only through the close.
TEST(FakeTunnelInterfaceTest, PacketsCutToTheBufferWritesCollectedCloseWakesAndRemoves) {
  FakeHost host;
  FakeTun* dev = nullptr;
  auto tun = FakeTunnelInterfaceFactory(host, &dev)("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
  ASSERT_TRUE(tun) << tun.error().text();
  const int index = *(*tun)->Index();
  EXPECT_EQ(host.LinkByIndex(index)->name, "zt0");
  ASSERT_FALSE(
      host.AddRoute({MustParsePrefix("10.20.0.0/16"), netaddr::IPv4Unspecified(), index, 0}));

  // A packet of 1500 bytes read into a buffer of 1000 must report 1000.
  dev->Inject(std::vector<uint8_t>(1500, 1));
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(*(*tun)->Read(buf), 1000u);

  const std::vector<uint8_t> pkt = {0x45, 0, 0, 20};
  EXPECT_EQ(*(*tun)->Write(pkt), 4u);
  EXPECT_EQ(dev->NextWritten(1s), pkt);
  dev->FailNextWrite(rt::OsError("write", "zt0", ENOBUFS));
  EXPECT_EQ((*tun)->Write(pkt).error().text(), "send packet: write zt0: no buffer space available");

  // Whether the reader is already waiting or arrives after `Close`, it must get `ErrClosed`.
  auto reader = std::async(std::launch::async, [&] { return (*tun)->Read(buf); });
  ASSERT_FALSE((*tun)->Close());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rt::Is(reader.get().error(), ErrClosed()));
  EXPECT_TRUE(rt::Is((*tun)->Write(pkt).error(), ErrClosed()));
  EXPECT_EQ(rt::Errno(host.LinkByIndex(index).error()), ENODEV);
  EXPECT_TRUE(host.Routes(AF_INET)->empty()) << "the device's routes go with it";
}

}  // namespace
}  // namespace tunnel::network
