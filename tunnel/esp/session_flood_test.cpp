// A flood of datagrams that do not decode, against the session on loopback with the tunnel's real
// rotating log: it is counted, it stays within the log's budget, and good traffic goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pkg/log/tunnel_logger.h"
#include "tests/support/files.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/esp/session.h"

namespace tunnel::esp {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddrPort;

// An adapter that only takes packets: it counts what the session writes to it, and its read
// waits for Close.
class CountingTun final : public network::PlatformTunnelInterface {
 public:
  rt::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  rt::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return network::ErrClosed();
  }
  rt::Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    ++written_;
    cv_.notify_all();
    return p.size();
  }
  bool WaitWritten(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return written_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t written_ = 0;
  bool closed_ = false;
};

SAParamsConfig SA(uint32_t spi, uint8_t seed) {
  common::SecretBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 5 + i);
  return {spi, EncryptionAlgorithm::AEAD_AES_GCM256, key, {seed, 9, 9, 9}};
}

// Each mode of the session decodes on its own threads: one thread, the pipeline, two coders.
class DecodeFlood : public ::testing::TestWithParam<SessionOptions> {};

TEST_P(DecodeFlood, IsCountedAndLoggedWithinTheBudgetWhileGoodTrafficFlows) {
  testsupport::TempDir dir;
  const std::string path = dir / "tunnel.log";
  auto file = logging::NewLogger(path, 64 * 1024, 3);
  ASSERT_TRUE(file) << file.error().text();
  auto log = std::make_shared<logging::TunnelLogger>(*file);
  log->Info("history: the first line");

  std::atomic<int64_t> now{int64_t{1} << 40};
  SessionOptions opts = GetParam();
  opts.LogClock = [&now] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now.load()));
  };

  auto gw = common::sock::UDPConn::Open(MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(gw);
  auto probe = common::sock::UDPConn::Open(MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(probe);
  const netaddr::AddrPort src = (*probe)->LocalAddr();
  probe->reset();
  auto mem = std::make_unique<CountingTun>();
  CountingTun* tun = mem.get();
  network::TunnelInterface intf(network::Interface::FromIndex(1),
                                netaddr::MustParsePrefix("10.1.1.2/24"), 1400, std::move(mem));
  auto session = NewSession(src, (*gw)->LocalAddr(), intf, {SA(0x1234, 1), SA(0x1234, 2)}, log,
                            false, false, opts);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_FALSE((*session)->Start());
  auto gateway = NewPacketCoder({SA(0x1234, 2), SA(0x1234, 1)});
  ASSERT_TRUE(gateway);

  // A wrong SPI costs a sender nothing. Rounds small enough for the socket's buffer, each ending
  // with a good packet that must come through.
  const std::vector<uint8_t> bad = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> packet(60, 0x45);
  std::vector<uint8_t> buf(kPacketBufferSize);
  constexpr int kRounds = 1000, kBadPerRound = 100;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kBadPerRound; ++i) ASSERT_FALSE((*gw)->SendTo(bad, src));
    std::copy(packet.begin(), packet.end(), buf.begin() + kHeadroom);
    auto d = EncodeInBuffer(**gateway, buf, packet.size());
    ASSERT_TRUE(d);
    ASSERT_FALSE((*gw)->SendTo(*d, src));
    ASSERT_TRUE(tun->WaitWritten(static_cast<size_t>(r) + 1)) << "round " << r;
  }
  EXPECT_EQ((*session)->Stats().DecodeErrors, uint64_t{kRounds} * kBadPerRound);

  // After the budget's interval, one more line, which first reports what was left out.
  now += std::chrono::nanoseconds(kDecodeLogInterval).count();
  ASSERT_FALSE((*gw)->SendTo(bad, src));
  std::copy(packet.begin(), packet.end(), buf.begin() + kHeadroom);
  auto d = EncodeInBuffer(**gateway, buf, packet.size());
  ASSERT_TRUE(d);
  ASSERT_FALSE((*gw)->SendTo(*d, src));
  ASSERT_TRUE(tun->WaitWritten(kRounds + 1));
  (*session)->Stop();
  intf.Close();
  session->reset();

  const std::string text = testsupport::ReadFile(path);
  EXPECT_FALSE(testsupport::Exists(path + ".1.gz")) << "the flood rotated the log";
  EXPECT_NE(text.find("history: the first line"), std::string::npos);
  size_t lines = 0, pos = 0;
  while ((pos = text.find("Packet Decode Error:[", pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, static_cast<size_t>(kDecodeLogBurst) + 1);
  EXPECT_NE(text.find("Packet Decode Errors Suppressed:[" +
                      std::to_string(kRounds * kBadPerRound - kDecodeLogBurst) + "]"),
            std::string::npos)
      << text;
}

SessionOptions Mode(bool pipeline, size_t coders) {
  SessionOptions o;
  o.Pipeline = pipeline;
  o.Coders = coders;
  return o;
}

INSTANTIATE_TEST_SUITE_P(Modes, DecodeFlood,
                         ::testing::Values(Mode(false, 0), Mode(true, 1), Mode(true, 2)),
                         [](const ::testing::TestParamInfo<SessionOptions>& p) {
                           return p.param.Pipeline ? "Pipeline" + std::to_string(p.param.Coders)
                                                   : std::string("OneThread");
                         });

}  // namespace
}  // namespace tunnel::esp
