#include "tunnel/esp/session.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "pkg/rt/chan.h"
#include "tunnel/common/sock/sock.h"

namespace tunnel::esp {

rt::Error Session::UpdateSAParams(const CombinedSAParamsConfig& cfg) {
  if (auto err = sc_->UpdateSAParams(cfg)) return rt::Errorf("update SA Params: %w", err);
  logger_->Infof("Updated SA Params. SPI:[0x%x]", cfg.IngressSAParamsConfig.SPI);
  return {};
}

rt::Result<std::span<const uint8_t>> EncodeInBuffer(PacketCoder& coder, std::span<uint8_t> buf,
                                                    size_t len) {
  const size_t off = coder.PayloadOffset();
  const size_t size = coder.EncodedSize(len);
  if (off > kHeadroom || kHeadroom - off + size > buf.size()) {
    return rt::Errorf("packet of %d bytes does not fit its buffer", len);
  }
  std::span<uint8_t> out = buf.subspan(kHeadroom - off, size);
  auto n = coder.EncodeTo(std::span<const uint8_t>(buf.data() + kHeadroom, len), out);
  if (!n) return n.error();
  return std::span<const uint8_t>(out.data(), *n);
}

std::string PacketMetadata(std::string_view direction, std::span<const uint8_t> p) {
  if (p.empty()) return "";
  int ver = p[0] >> 4;
  netaddr::Addr src, dst;
  if (ver == 4 && p.size() >= 20) {
    src = netaddr::AddrFromSlice(p.subspan(12, 4));
    dst = netaddr::AddrFromSlice(p.subspan(16, 4));
  } else if (ver == 6 && p.size() >= 40) {
    src = netaddr::AddrFromSlice(p.subspan(8, 16));
    dst = netaddr::AddrFromSlice(p.subspan(24, 16));
  } else {
    return "";
  }
  return rt::Sprintf("%s Packet. Ver:[%d] Src:[%s] Dst:[%s] Length:[%d]", direction, ver,
                     src.String(), dst.String(), p.size());
}

namespace {

// One direction's buffers: a free list and a hand-off slot of one packet between the reader and
// the processor. Close wakes both sides; the processor still gets a packet already handed over.
class Pipe {
 public:
  struct Buf {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kPacketBufferSize]};
    size_t len = 0;
    std::span<uint8_t> span() { return {data.get(), kPacketBufferSize}; }
  };

  explicit Pipe(size_t n) : bufs_(n) {
    for (auto& b : bufs_) free_.push_back(&b);
  }

  Buf* TakeFree() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !free_.empty(); });
    if (closed_) return nullptr;
    Buf* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Release(Buf* b) {
    std::lock_guard lk(mu_);
    free_.push_back(b);
    cv_.notify_all();
  }
  // False when the pipe was closed; the buffer then goes back to the free list.
  bool PutFull(Buf* b) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || full_ == nullptr; });
    if (closed_) {
      free_.push_back(b);
      return false;
    }
    full_ = b;
    cv_.notify_all();
    return true;
  }
  // Null once the pipe is closed and empty.
  Buf* TakeFull() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || full_ != nullptr; });
    Buf* b = full_;
    full_ = nullptr;
    cv_.notify_all();
    return b;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Buf> bufs_;
  std::vector<Buf*> free_;
  Buf* full_ = nullptr;
  bool closed_ = false;
};

class userSpaceSession final : public SessionController {
 public:
  userSpaceSession(netaddr::AddrPort src, netaddr::AddrPort dst, network::TunnelInterface& tun,
                   std::shared_ptr<common::Logger> logger, bool dumpIn, bool dumpOut,
                   std::shared_ptr<PacketCoder> coder)
      : src_(std::move(src)),
        dst_(std::move(dst)),
        tun_(tun),
        logger_(std::move(logger)),
        dumpIn_(dumpIn),
        dumpOut_(dumpOut),
        coder_(std::move(coder)) {}

  ~userSpaceSession() override {
    Stop();
    if (egressReader_.joinable()) egressReader_.join();
  }

  rt::Error Start() override {
    auto conn = common::sock::UDPConn::Open(src_, dst_);
    if (!conn) return rt::Errorf("listen udp: %w", conn.error());
    conn_ = std::move(*conn);
    ingressReader_ = std::thread([this] { Report(ingressReadLoop()); });
    ingressProc_ = std::thread([this] { ingressPacketProcessor(); });
    egressReader_ = std::thread([this] { Report(egressReadLoop()); });
    egressProc_ = std::thread([this] { egressPacketProcessor(); });
    return {};
  }

  rt::Error Stop() override {
    std::lock_guard lk(stopMu_);
    if (!conn_ || joined_) return {};
    stopped_.store(true);
    conn_->Wake();
    ingress_.Close();
    egress_.Close();
    ingressReader_.join();
    ingressProc_.join();
    egressProc_.join();
    joined_ = true;
    conn_.reset();  // every thread that used the socket has ended
    return {};
  }

  rt::Error UpdateSAParams(const CombinedSAParamsConfig& cfg) override {
    auto c = NewPacketCoder(cfg);
    if (!c) return rt::Errorf("new packet-coder: %w", c.error());
    std::shared_ptr<PacketCoder> next(std::move(*c));
    std::unique_lock lk(coderMu_);
    coder_.swap(next);
    lk.unlock();
    return {};  // the old coder goes when the last packet using it is done
  }

  rt::Error Wait() override {
    auto e = errChan_.Recv();
    return e ? *e : rt::Error();
  }

 private:
  std::shared_ptr<PacketCoder> Coder() {
    std::shared_lock lk(coderMu_);
    return coder_;
  }

  void Report(rt::Error err) {
    if (stopped_.load()) err = {};
    errChan_.TrySend(std::move(err));  // capacity 2: each of the two readers reports once
  }

  rt::Error ingressReadLoop() {
    for (;;) {
      Pipe::Buf* b = ingress_.TakeFree();
      if (!b) return {};
      auto n = conn_->Recv(b->span());
      if (!n) {
        ingress_.Release(b);
        ingress_.Close();
        return rt::Errorf("conn read: %w", n.error());
      }
      b->len = *n;
      if (!ingress_.PutFull(b)) return {};
    }
  }

  void ingressPacketProcessor() {
    while (Pipe::Buf* b = ingress_.TakeFull()) {
      auto coder = Coder();
      auto payload = coder->DecodeInPlace(std::span<uint8_t>(b->data.get(), b->len));
      if (!payload) {
        logger_->Errorf("Packet Decode Error:[%s]", payload.error());
      } else {
        if (dumpIn_) {
          if (auto line = PacketMetadata("Received", *payload); !line.empty()) logger_->Info(line);
        }
        auto w = tun_.Write(*payload);
        if (!w && !stopped_.load()) logger_->Errorf("Tun Interface Write Error:[%s]", w.error());
      }
      ingress_.Release(b);
    }
  }

  rt::Error egressReadLoop() {
    for (;;) {
      Pipe::Buf* b = egress_.TakeFree();
      if (!b) return {};
      auto n = tun_.Read(b->span().subspan(kHeadroom, kMaxPacket));
      if (!n) {
        egress_.Release(b);
        egress_.Close();
        return rt::Errorf("tun read: %w", n.error());
      }
      b->len = *n;
      if (dumpOut_) {
        auto line =
            PacketMetadata("Sending", std::span<const uint8_t>(b->data.get() + kHeadroom, *n));
        if (!line.empty()) logger_->Info(line);
      }
      if (!egress_.PutFull(b)) return {};
    }
  }

  void egressPacketProcessor() {
    while (Pipe::Buf* b = egress_.TakeFull()) {
      auto coder = Coder();
      auto dgram = EncodeInBuffer(*coder, b->span(), b->len);
      if (!dgram) {
        logger_->Errorf("Packet Encode Error:[%s]", dgram.error());
      } else if (auto err = conn_->Send(*dgram); err && !stopped_.load()) {
        logger_->Errorf("UDP Write Error:[%s]", err);
      }
      egress_.Release(b);
    }
  }

  const netaddr::AddrPort src_, dst_;
  network::TunnelInterface& tun_;
  std::shared_ptr<common::Logger> logger_;
  const bool dumpIn_, dumpOut_;

  std::shared_mutex coderMu_;
  std::shared_ptr<PacketCoder> coder_;

  std::unique_ptr<common::sock::UDPConn> conn_;
  // Three buffers per direction: one being read into, one handed over, one being processed.
  Pipe ingress_{3}, egress_{3};
  rt::Chan<rt::Error> errChan_{2};
  std::atomic<bool> stopped_{false};
  std::mutex stopMu_;
  bool joined_ = false;
  std::thread ingressReader_, ingressProc_, egressReader_, egressProc_;
};

}  // namespace

rt::Result<std::unique_ptr<Session>> NewSession(
    const netaddr::AddrPort& src, const netaddr::AddrPort& dst, network::TunnelInterface& tunIntf,
    const CombinedSAParamsConfig& cfg, std::shared_ptr<common::Logger> logger,
    bool dumpIngressPacketMeta, bool dumpEgressPacketMeta) {
  if (!logger) logger = std::make_shared<common::NullLogger>();
  auto coder = NewPacketCoder(cfg);
  if (!coder) {
    return rt::Errorf("new session: %w", rt::Errorf("new packet-coder: %w", coder.error()));
  }
  auto sc = std::make_unique<userSpaceSession>(src, dst, tunIntf, logger, dumpIngressPacketMeta,
                                               dumpEgressPacketMeta,
                                               std::shared_ptr<PacketCoder>(std::move(*coder)));
  return std::make_unique<Session>(std::move(sc), std::move(logger));
}

}  // namespace tunnel::esp
