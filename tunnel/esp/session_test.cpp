// The ESP session on loopback: a test gateway (a socket and the mirrored coder) on one side, an
// in-memory adapter on the other.
#include "tunnel/esp/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "tunnel/common/sock/sock.h"
#include "tunnel/esp/offload/offload.h"

namespace tunnel::esp {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddrPort;
using ::testing::HasSubstr;

// A device: Inject() feeds Read (and TryRead, so a burst is read as a batch), writes are
// collected; Close wakes a blocked Read. With `vnet`
// it speaks with a virtio header in front of every packet, as a TUN device with offloads does.
class MemTun final : public network::PlatformTunnelInterface {
 public:
  explicit MemTun(bool vnet = false) : vnet_(vnet) {}
  bool VnetHdr() const override { return vnet_; }
  rt::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  rt::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return network::ErrClosed();
    auto p = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  rt::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return network::ErrClosed();
      if (in_.empty()) return size_t{0};
    }
    return Read(buf);
  }
  rt::Result<size_t> Write(std::span<const uint8_t> p) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !held_; });
    if (closed_) return network::ErrClosed();
    out_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
    return p.size();
  }
  // While held, writes wait: the session's writers stall and its reader runs out of batches.
  void HoldWrites(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    cv_.notify_all();
  }
  void Inject(std::vector<uint8_t> p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  std::optional<std::vector<uint8_t>> NextWritten(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !out_.empty(); })) return std::nullopt;
    auto p = std::move(out_.front());
    out_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_, out_;
  bool closed_ = false;
  bool held_ = false;
  const bool vnet_;
};

class Lines final : public common::Logger {
 public:
  void Info(std::string_view m) override { Add("I " + std::string(m)); }
  void Error(std::string_view m) override { Add("E " + std::string(m)); }
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Add(std::string l) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(l));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

SAParamsConfig SA(uint32_t spi, EncryptionAlgorithm a, uint8_t seed) {
  common::SecretBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 7 + i);
  return {spi, a, key, {seed, 2, 3, 4}};
}

// The device's parameters, and the gateway's mirror image of them.
CombinedSAParamsConfig Device(uint32_t spi, EncryptionAlgorithm a, uint8_t k) {
  return {SA(spi, a, k), SA(spi, a, k + 1)};
}
std::unique_ptr<PacketCoder> GatewayCoder(uint32_t spi, EncryptionAlgorithm a, uint8_t k) {
  auto c = NewPacketCoder({SA(spi, a, k + 1), SA(spi, a, k)});
  EXPECT_TRUE(c);
  return std::move(*c);
}

std::vector<uint8_t> Ipv4Packet(size_t len, uint8_t fill) {
  std::vector<uint8_t> p(len, fill);
  p[0] = 0x45;
  const uint8_t src[] = {10, 1, 1, 2}, dst[] = {10, 2, 2, 3};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  return p;
}

// An IPv4 packet of `len` bytes (20 or more) with the header of Ipv4Packet and the rest from
// `rng`: no two packets alike, so a byte taken from another packet, a stale one or a cut shows.
std::vector<uint8_t> RandomPacket(std::mt19937& rng, size_t len, size_t keep = 20) {
  auto p = Ipv4Packet(len, 0);
  for (size_t i = keep; i < len; ++i) p[i] = static_cast<uint8_t>(rng());
  return p;
}
size_t RandomLength(std::mt19937& rng, size_t min, size_t max) {
  return std::uniform_int_distribution<size_t>(min, max)(rng);
}

// The packet inside a decoded payload: the ESP trailer (pad bytes 1..p, p, next header 4) checked
// and removed. A trailer that does not add up is a failure and gives no packet.
std::vector<uint8_t> WithoutTrailer(std::span<const uint8_t> payload) {
  if (payload.size() < 2 || payload.back() != 4 ||
      payload[payload.size() - 2] + 2u > payload.size()) {
    ADD_FAILURE() << "no trailer at the end of " << payload.size() << " bytes";
    return {};
  }
  const size_t pad = payload[payload.size() - 2];
  const size_t len = payload.size() - 2 - pad;
  for (size_t i = 0; i < pad; ++i) {
    if (payload[len + i] != i + 1) {
      ADD_FAILURE() << "pad byte " << i << " of " << payload.size() << " bytes";
      return {};
    }
  }
  return {payload.begin(), payload.begin() + len};
}

// Whether `got` is `want` byte for byte, sizes included; where they part when not.
::testing::AssertionResult SamePacket(const std::vector<uint8_t>& got,
                                      const std::vector<uint8_t>& want) {
  const size_t n = std::min(got.size(), want.size());
  const size_t at = std::mismatch(got.begin(), got.begin() + n, want.begin()).first - got.begin();
  if (at == n && got.size() == want.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.size() << " bytes for a packet of " << want.size()
                                       << ", the first different at " << at;
}

class SessionTest : public ::testing::Test {
 protected:
  void StartSession(EncryptionAlgorithm algo, bool dump = false, bool vnet = false,
                    const SessionOptions& opts = {}) {
    auto gw = common::sock::UDPConn::Open(MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(gw);
    gw_ = std::move(*gw);
    // The device's port: take a free one, then let the session bind it.
    auto probe = common::sock::UDPConn::Open(MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(probe);
    src_ = (*probe)->LocalAddr();
    probe->reset();
    auto mem = std::make_unique<MemTun>(vnet);
    mem_ = mem.get();
    tun_ = std::make_unique<network::TunnelInterface>(network::Interface::FromIndex(1),
                                                      netaddr::MustParsePrefix("10.1.1.2/24"), 1400,
                                                      std::move(mem));
    auto s =
        NewSession(src_, gw_->LocalAddr(), *tun_, Device(0x1234, algo, 1), log_, dump, dump, opts);
    ASSERT_TRUE(s) << s.error().text();
    session_ = std::move(*s);
    ASSERT_FALSE(session_->Start());
  }
  void TearDown() override {
    if (session_) {
      session_->Stop();
      tun_->Close();
      session_.reset();
    }
  }

  std::vector<uint8_t> GatewayRecv() {
    std::vector<uint8_t> buf(70000);
    auto n = gw_->Recv(buf, nullptr, std::chrono::steady_clock::now() + 5s);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      return {};
    }
    buf.resize(*n);
    return buf;
  }
  void GatewaySend(const std::vector<uint8_t>& d) { ASSERT_FALSE(gw_->SendTo(d, src_)); }

  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  std::unique_ptr<common::sock::UDPConn> gw_;
  netaddr::AddrPort src_;
  MemTun* mem_ = nullptr;
  std::unique_ptr<network::TunnelInterface> tun_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, CarriesPacketsBothWaysUnderEveryAlgorithm) {
  for (auto algo : GetSupportedAlgos()) {
    SCOPED_TRACE(String(algo));
    TearDown();
    StartSession(algo);
    auto gw = GatewayCoder(0x1234, algo, 1);
    for (size_t len : {20u, 61u, 1400u}) {
      auto pkt = Ipv4Packet(len, uint8_t(len));
      mem_->Inject(pkt);
      auto dgram = GatewayRecv();
      auto plain = gw->Decode(dgram);
      ASSERT_TRUE(plain) << plain.error().text();
      EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), plain->begin()));

      auto back = gw->Encode(pkt);
      ASSERT_TRUE(back);
      GatewaySend(*back);
      auto got = mem_->NextWritten();
      ASSERT_TRUE(got);
      // The adapter gets the payload with its trailer; the trailer ends in next header 4.
      ASSERT_GE(got->size(), pkt.size() + 2);
      EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), got->begin()));
      EXPECT_EQ(got->back(), 4);
    }
  }
}

// A burst each way, with and without the pipeline, with one coder or several: every packet
// arrives once, in order and whole (packets of many lengths, each its own bytes: a batch handed
// over while still being written, written twice, sent before an earlier one, or a slot written
// with another's length shows here), and the datagrams carry strictly increasing sequence numbers.
TEST_F(SessionTest, BurstsKeepTheirOrderBothWays) {
  struct Case {
    bool pipeline;
    size_t coders, writers;
  };
  for (const Case& c : std::vector<Case>{{true, 1, 1}, {false, 0, 0}, {true, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << c.pipeline << " " << c.coders << " " << c.writers);
    TearDown();
    SessionOptions o;
    o.Pipeline = c.pipeline;
    o.Coders = c.coders;
    o.IngressWriters = c.writers;
    StartSession(EncryptionAlgorithm::AEAD_AES_GCM128, false, false, o);
    auto gw = GatewayCoder(0x1234, EncryptionAlgorithm::AEAD_AES_GCM128, 1);
    // Within the gateway socket's default receive buffer, which nothing else here enlarges: one
    // packet of the adapter's MTU, one of a bare header, the rest up to half the MTU.
    constexpr int kBurst = 100;
    std::mt19937 rng(7 + c.coders);
    std::vector<std::vector<uint8_t>> pkts;
    for (int i = 0; i < kBurst; ++i) {
      const size_t len = i == 1 ? 1400 : i == 2 ? 20 : RandomLength(rng, 20, 700);
      pkts.push_back(RandomPacket(rng, len));
    }
    for (const auto& p : pkts) mem_->Inject(p);
    uint32_t lastSeq = 0;
    for (int i = 0; i < kBurst; ++i) {
      auto dgram = GatewayRecv();
      ASSERT_GE(dgram.size(), 8u);
      const uint32_t seq =
          uint32_t(dgram[4]) << 24 | uint32_t(dgram[5]) << 16 | uint32_t(dgram[6]) << 8 | dgram[7];
      EXPECT_GT(seq, lastSeq);
      lastSeq = seq;
      auto plain = gw->Decode(dgram);
      ASSERT_TRUE(plain) << plain.error().text();
      ASSERT_TRUE(SamePacket(WithoutTrailer(*plain), pkts[i])) << "packet " << i;
    }
    for (const auto& p : pkts) GatewaySend(*gw->Encode(p));
    for (int i = 0; i < kBurst; ++i) {
      auto got = mem_->NextWritten();
      ASSERT_TRUE(got) << i;
      ASSERT_TRUE(SamePacket(WithoutTrailer(*got), pkts[i])) << "packet " << i;
    }
  }
}

// Interleaved packets of several flows (UDP ports), fragments of one datagram among them, with
// several adapter writers: each arrives once and whole, and each flow's in the order it was sent,
// whichever writer took it.
TEST_F(SessionTest, SeveralWritersKeepEachFlowsOrder) {
  SessionOptions o;
  o.IngressWriters = 3;
  StartSession(EncryptionAlgorithm::AEAD_AES_GCM128, false, false, o);
  auto gw = GatewayCoder(0x1234, EncryptionAlgorithm::AEAD_AES_GCM128, 1);
  constexpr int kFlows = 6, kPerFlow = 15;
  std::mt19937 rng(11);
  // Flow f < kFlows: UDP from port 1000 + f; flow kFlows: fragments (offset counts up). Byte 28
  // names the flow; the rest after the headers is the packet's own.
  auto packet = [&](int flow, int i) {
    auto p = RandomPacket(rng, RandomLength(rng, 30, 1400), 30);
    p[9] = 17;
    if (flow < kFlows) {
      p[20] = uint8_t((1000 + flow) >> 8);
      p[21] = uint8_t(1000 + flow);
    } else {
      p[6] = 0x20;  // more fragments
      p[7] = uint8_t(i);
    }
    p[28] = uint8_t(flow);
    p[29] = uint8_t(i);
    return p;
  };
  std::vector<std::vector<std::vector<uint8_t>>> sent(kFlows + 1);
  for (int i = 0; i < kPerFlow; ++i) {
    for (int f = 0; f <= kFlows; ++f) {
      sent[f].push_back(packet(f, i));
      GatewaySend(*gw->Encode(sent[f].back()));
    }
  }
  std::vector<size_t> next(kFlows + 1, 0);
  for (int n = 0; n < (kFlows + 1) * kPerFlow; ++n) {
    auto got = mem_->NextWritten();
    ASSERT_TRUE(got) << n;
    ASSERT_GT(got->size(), 28u);
    const int f = (*got)[28];
    ASSERT_LE(f, kFlows);
    ASSERT_LT(next[f], sent[f].size()) << "flow " << f;
    EXPECT_TRUE(SamePacket(WithoutTrailer(*got), sent[f][next[f]]))
        << "flow " << f << " packet " << next[f];
    ++next[f];
  }
  // Nothing twice: once stopped, the writers have ended, and each wrote one packet a write.
  ASSERT_FALSE(session_->Stop());
  EXPECT_EQ(session_->Stats().AdapterWrites, uint64_t{(kFlows + 1) * kPerFlow});
  EXPECT_FALSE(mem_->NextWritten(0ms));
}

// A gateway that sends with UDP GSO, the kernel's 128 datagrams a message, while the adapter
// holds the session's writes: the messages pile up in the socket, and once the adapter takes
// writes again the reader gets more datagrams in one batch than GRO buffers usually hold. Every
// packet reaches the adapter once, in order and whole: each message has its own segment size and
// a shorter last segment, and each packet its own bytes.
TEST(SessionGso, LargeSegmentedBurstsArriveInOrder) {
  const int gw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(gw, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(gw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(gw, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const auto gwAddr = MustParseAddrPort("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto probe = common::sock::UDPConn::Open(MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(probe);
  const auto src = (*probe)->LocalAddr();
  probe->reset();
  auto mem = std::make_unique<MemTun>();
  MemTun* tun = mem.get();
  network::TunnelInterface intf(network::Interface::FromIndex(1),
                                netaddr::MustParsePrefix("10.1.1.2/24"), 1400, std::move(mem));
  const auto algo = EncryptionAlgorithm::AEAD_AES_GCM128;
  auto s = NewSession(src, gwAddr, intf, Device(0x1234, algo, 1), nullptr, false, false);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Start());
  // On every way out, a failed assertion too: a session is not destroyed while its reader still
  // waits on the adapter.
  struct StopAll {
    Session& s;
    network::TunnelInterface& intf;
    int fd;
    ~StopAll() {
      (void)s.Stop();
      (void)intf.Close();
      close(fd);
    }
  } stopAll{**s, intf, gw};
  auto coder = GatewayCoder(0x1234, algo, 1);

  constexpr int kMessages = 24, kSegments = 128;
  tun->HoldWrites(true);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(src.Port());
  std::mt19937 rng(13);
  std::vector<std::vector<uint8_t>> pkts;
  for (int m = 0; m < kMessages; ++m) {
    std::vector<uint8_t> msg;
    size_t seg = 0;
    // Equal lengths encode to equal sizes, as GSO wants; the last segment may be shorter.
    const size_t len = RandomLength(rng, 24, 64);
    for (int k = 0; k < kSegments; ++k) {
      pkts.push_back(RandomPacket(rng, k + 1 < kSegments ? len : 20));
      auto d = *coder->Encode(pkts.back());
      if (k == 0) seg = d.size();
      msg.insert(msg.end(), d.begin(), d.end());
    }
    iovec iov{msg.data(), msg.size()};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = sizeof to;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    if (sendmsg(gw, &h, 0) < 0) {
      const int err = errno;
      ASSERT_EQ(m, 0) << "sendmsg: " << std::strerror(err);
      // Only the kernel's own answer that it has no UDP GSO is a skip: any other error fails.
      ASSERT_EQ(err, EOPNOTSUPP) << "sendmsg: " << std::strerror(err);
      tun->HoldWrites(false);
      GTEST_SKIP() << "no UDP GSO here: " << std::strerror(err);
    }
  }
  std::this_thread::sleep_for(100ms);  // lets the reader run out of batches; holds either way
  tun->HoldWrites(false);
  for (size_t i = 0; i < pkts.size(); ++i) {
    auto got = tun->NextWritten();
    ASSERT_TRUE(got) << i;
    ASSERT_TRUE(SamePacket(WithoutTrailer(*got), pkts[i])) << "packet " << i;
  }
}

// With the adapter's offloads a large TCP packet leaves as MTU-sized packets, each its own
// datagram; a packet whose virtio header does not add up is dropped and counted, and the session
// goes on.
TEST_F(SessionTest, SegmentsTheAdaptersLargePacketsAndDropsBadOnes) {
  StartSession(EncryptionAlgorithm::AEAD_AES_GCM256, false, true);
  auto gw = GatewayCoder(0x1234, EncryptionAlgorithm::AEAD_AES_GCM256, 1);
  auto withHdr = [](offload::VnetHdr h, const std::vector<uint8_t>& pkt) {
    std::vector<uint8_t> v(offload::kVnetHdrLen);
    h.Put(v.data());
    v.insert(v.end(), pkt.begin(), pkt.end());
    return v;
  };
  // 40 bytes of IPv4 and TCP headers, 2500 bytes of data in segments of 1000.
  auto big = Ipv4Packet(40 + 2500, 0x5a);
  big[9] = 6;      // TCP
  big[32] = 0x50;  // data offset 5
  big[33] = 0x10;  // ACK
  offload::VnetHdr tso;
  tso.flags = offload::kFlagNeedsCsum;
  tso.gsoType = offload::kGsoTCPv4;
  tso.hdrLen = 40;
  tso.gsoSize = 1000;
  tso.csumStart = 20;
  tso.csumOffset = 16;

  offload::VnetHdr bogus = tso;
  bogus.gsoSize = 0;
  mem_->Inject(withHdr(bogus, big));
  mem_->Inject({1, 2, 3});  // shorter than a virtio header
  mem_->Inject(withHdr(tso, big));
  const uint32_t seq0 = (uint32_t{big[24]} << 24) | (big[25] << 16) | (big[26] << 8) | big[27];
  for (size_t i = 0; i < 3; ++i) {
    auto plain = gw->Decode(GatewayRecv());
    ASSERT_TRUE(plain) << plain.error().text();
    const size_t len = (size_t{(*plain)[2]} << 8) | (*plain)[3];
    EXPECT_EQ(len, i < 2 ? 1040u : 540u);
    const uint32_t seq =
        (uint32_t{(*plain)[24]} << 24) | ((*plain)[25] << 16) | ((*plain)[26] << 8) | (*plain)[27];
    EXPECT_EQ(seq, seq0 + 1000 * i);
    // The TCP checksum is complete.
    EXPECT_EQ(offload::Fold(offload::Sum(std::span(*plain).subspan(20, len - 20),
                                         offload::PseudoSum(*plain, 6, len - 20))),
              0xffff);
  }
  EXPECT_EQ(session_->Stats().BadAdapterPackets, 2u);

  // A plain packet still goes through, and one from the gateway arrives with a virtio header.
  mem_->Inject(withHdr({}, Ipv4Packet(60, 1)));
  auto plain = gw->Decode(GatewayRecv());
  ASSERT_TRUE(plain);
  EXPECT_GE(plain->size(), 62u);  // with the trailer
  GatewaySend(*gw->Encode(Ipv4Packet(60, 2)));
  auto got = mem_->NextWritten();
  ASSERT_TRUE(got);
  ASSERT_GE(got->size(), offload::kVnetHdrLen + 60);
  EXPECT_EQ((*got)[1], offload::kGsoNone);
  EXPECT_EQ((*got)[offload::kVnetHdrLen], 0x45);
}

TEST_F(SessionTest, BadDatagramsAreLoggedAndDropped) {
  StartSession(EncryptionAlgorithm::AEAD_AES_GCM256);
  auto wrong_spi = GatewayCoder(0x9999, EncryptionAlgorithm::AEAD_AES_GCM256, 1);
  GatewaySend(*wrong_spi->Encode(Ipv4Packet(40, 1)));
  EXPECT_TRUE(log_->WaitFor("E Packet Decode Error:[invalid SPI. want:[0x1234] got:[0x9999]]"));
  GatewaySend({1, 2});
  EXPECT_TRUE(log_->WaitFor("E Packet Decode Error:[invalid packet size: 2]"));
  // Still running.
  auto gw = GatewayCoder(0x1234, EncryptionAlgorithm::AEAD_AES_GCM256, 1);
  GatewaySend(*gw->Encode(Ipv4Packet(40, 2)));
  EXPECT_TRUE(mem_->NextWritten());
}

TEST_F(SessionTest, RotationRestartsTheSequenceAndDropsOldKeys) {
  StartSession(EncryptionAlgorithm::AES_CBC256_SHA256);
  auto old_gw = GatewayCoder(0x1234, EncryptionAlgorithm::AES_CBC256_SHA256, 1);
  mem_->Inject(Ipv4Packet(30, 1));
  mem_->Inject(Ipv4Packet(30, 2));
  EXPECT_EQ(GatewayRecv()[7], 1);
  EXPECT_EQ(GatewayRecv()[7], 2);

  // A failed update keeps the old keys.
  auto bad = Device(0x5678, static_cast<EncryptionAlgorithm>(9), 5);
  auto err = session_->UpdateSAParams(bad);
  EXPECT_THAT(err.text(), HasSubstr("update SA Params: new packet-coder: newPacketEncryptor: "
                                    "unsupported algo:[unknown:[9]]"));
  mem_->Inject(Ipv4Packet(30, 3));
  EXPECT_TRUE(old_gw->Decode(GatewayRecv()));

  ASSERT_FALSE(session_->UpdateSAParams(Device(0x5678, EncryptionAlgorithm::AES_CBC256_SHA256, 5)));
  EXPECT_TRUE(log_->WaitFor("I Updated SA Params. SPI:[0x5678]"));
  auto new_gw = GatewayCoder(0x5678, EncryptionAlgorithm::AES_CBC256_SHA256, 5);
  mem_->Inject(Ipv4Packet(30, 4));
  auto d = GatewayRecv();
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[2], 0x56);
  EXPECT_EQ(d[7], 1);  // a new coder starts at 1
  EXPECT_TRUE(new_gw->Decode(d));

  GatewaySend(*old_gw->Encode(Ipv4Packet(30, 5)));
  EXPECT_TRUE(log_->WaitFor("E Packet Decode Error:[invalid SPI. want:[0x5678] got:[0x1234]]"));
  GatewaySend(*new_gw->Encode(Ipv4Packet(30, 6)));
  auto got = mem_->NextWritten();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1], 6);
}

TEST_F(SessionTest, StopEndsWaitWithoutErrorAndLogsNoWriteErrors) {
  StartSession(EncryptionAlgorithm::NULL_);
  for (int i = 0; i < 20; ++i) mem_->Inject(Ipv4Packet(100, uint8_t(i)));
  ASSERT_FALSE(session_->Stop());
  ASSERT_FALSE(session_->Stop());  // idempotent
  EXPECT_FALSE(session_->Wait());
  for (auto& l : log_->All()) EXPECT_THAT(l, ::testing::Not(HasSubstr("Write Error")));
}

TEST_F(SessionTest, ClosingTheAdapterEndsWaitWithTunRead) {
  StartSession(EncryptionAlgorithm::AEAD_AES_GCM128);
  tun_->Close();
  auto err = session_->Wait();
  EXPECT_EQ(err.text(), "tun read: file already closed");
}

TEST_F(SessionTest, PortUnreachableDoesNotEndTheSession) {
  StartSession(EncryptionAlgorithm::AEAD_AES_GCM256);
  auto addr = gw_->LocalAddr();
  gw_.reset();  // nobody listens: the kernel answers with ICMP port unreachable
  for (int i = 0; i < 3; ++i) mem_->Inject(Ipv4Packet(40, uint8_t(i)));
  EXPECT_FALSE(log_->WaitFor("conn read", 200ms));
  auto gw = common::sock::UDPConn::Open(addr);
  ASSERT_TRUE(gw);
  gw_ = std::move(*gw);
  mem_->Inject(Ipv4Packet(40, 9));
  auto coder = GatewayCoder(0x1234, EncryptionAlgorithm::AEAD_AES_GCM256, 1);
  auto plain = coder->Decode(GatewayRecv());
  ASSERT_TRUE(plain);
  GatewaySend(*coder->Encode(Ipv4Packet(40, 8)));
  EXPECT_TRUE(mem_->NextWritten());
}

TEST_F(SessionTest, DumpsPacketLines) {
  StartSession(EncryptionAlgorithm::NULL_SHA256, true);
  mem_->Inject(std::vector<uint8_t>(10, 0x45));  // too short for a line
  mem_->Inject(Ipv4Packet(84, 0));
  GatewayRecv();
  GatewayRecv();
  EXPECT_TRUE(log_->WaitFor("I Sending Packet. Ver:[4] Src:[10.1.1.2] Dst:[10.2.2.3] Length:[84]"));
  auto gw = GatewayCoder(0x1234, EncryptionAlgorithm::NULL_SHA256, 1);
  GatewaySend(*gw->Encode(Ipv4Packet(60, 0)));
  // The received length is the payload's with its trailer.
  EXPECT_TRUE(
      log_->WaitFor("I Received Packet. Ver:[4] Src:[10.1.1.2] Dst:[10.2.2.3] Length:[64]"));
  int sending = 0;
  for (auto& l : log_->All()) sending += l.find("Sending") != std::string::npos;
  EXPECT_EQ(sending, 1);
}

TEST(NewSession, RefusesAnUnknownAlgorithm) {
  auto tun = network::TunnelInterface(network::Interface::FromIndex(1),
                                      netaddr::MustParsePrefix("10.1.1.2/24"), 1400,
                                      std::make_unique<MemTun>());
  auto s = NewSession(MustParseAddrPort("127.0.0.1:0"), MustParseAddrPort("127.0.0.1:9"), tun,
                      Device(1, static_cast<EncryptionAlgorithm>(7), 1), nullptr, false, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "new session: new packet-coder: newPacketEncryptor: unsupported algo:[unknown:[7]]");
}

// The cores go from 32 to 8 while the session runs: a key rotation still builds a coder with a
// lane for each of the session's two coding threads, and bursts both ways after it arrive whole.
TEST_F(SessionTest, RotationAfterTheCoresChangedKeepsALaneForEveryCoder) {
  std::atomic<unsigned> cores{32};
  SessionOptions o;
  o.Cores = [&] { return cores.load(); };
  StartSession(EncryptionAlgorithm::AEAD_AES_GCM128, false, false, o);
  cores = 8;
  ASSERT_FALSE(session_->UpdateSAParams(Device(0x5678, EncryptionAlgorithm::AEAD_AES_GCM128, 5)));
  auto gw = GatewayCoder(0x5678, EncryptionAlgorithm::AEAD_AES_GCM128, 5);
  // Bursts of one flow large enough to be shared out among the coders.
  constexpr int kBurst = 64;
  auto numbered = [](int i) {
    auto p = Ipv4Packet(100, 0);
    p[20] = uint8_t(i);
    return p;
  };
  for (int i = 0; i < kBurst; ++i) mem_->Inject(numbered(i));
  for (int i = 0; i < kBurst; ++i) {
    auto plain = gw->Decode(GatewayRecv());
    ASSERT_TRUE(plain) << i << ": " << plain.error().text();
    EXPECT_EQ((*plain)[20], uint8_t(i));
  }
  for (int i = 0; i < kBurst; ++i) GatewaySend(*gw->Encode(numbered(i)));
  for (int i = 0; i < kBurst; ++i) {
    auto got = mem_->NextWritten();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ((*got)[20], uint8_t(i));
  }
  for (auto& l : log_->All()) EXPECT_THAT(l, ::testing::Not(HasSubstr("Error")));
}

}  // namespace
}  // namespace tunnel::esp
