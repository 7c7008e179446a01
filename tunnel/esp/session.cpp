#include "tunnel/esp/session.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "pkg/rt/chan.h"
#include "pkg/rt/log_budget.h"
#include "tunnel/common/sock/batch.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/esp/batch_queue.h"
#include "tunnel/esp/offload/offload.h"

namespace tunnel::esp {

rt::Error Session::UpdateSAParams(const CombinedSAParamsConfig& cfg) {
  if (auto err = sc_->UpdateSAParams(cfg)) return rt::Errorf("update SA Params: %w", err);
  logger_->Infof("Updated SA Params. SPI:[0x%x]", cfg.IngressSAParamsConfig.SPI);
  return {};
}

namespace {

// Encodes the payload of `len` bytes at buf + kHeadroom in place with the `k`-th numbers of `r`.
rt::Result<std::span<const uint8_t>> EncodeInBufferAt(PacketCoder& coder, size_t lane,
                                                      const PacketCoder::Reservation& r, size_t k,
                                                      std::span<uint8_t> buf, size_t len) {
  const size_t off = coder.PayloadOffset();
  const size_t size = coder.EncodedSize(len);
  if (off > kHeadroom || kHeadroom - off + size > buf.size()) {
    return rt::Errorf("packet of %d bytes does not fit its buffer", len);
  }
  std::span<uint8_t> out = buf.subspan(kHeadroom - off, size);
  auto n = coder.EncodeAt(lane, r, k, std::span<const uint8_t>(buf.data() + kHeadroom, len), out);
  if (!n) return n.error();
  return std::span<const uint8_t>(out.data(), *n);
}

}  // namespace

rt::Result<std::span<const uint8_t>> EncodeInBuffer(PacketCoder& coder, std::span<uint8_t> buf,
                                                    size_t len) {
  return EncodeInBufferAt(coder, 0, coder.Reserve(1), 0, buf, len);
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

// Buffers of the egress side: each holds one packet at kHeadroom, encrypted in place.
constexpr size_t kEgressSlots = 128;
// Receive buffers of the ingress side; with GRO each may hold dozens of datagrams.
constexpr size_t kIngressBuffers = 16;
// Room made for the datagrams of a received batch: 64 per GRO buffer, as most senders put at
// most 64 in one; a batch with more grows it.
constexpr size_t kIngressPackets = kIngressBuffers * 64;
// How long a thread keeps asking for more before it sleeps: packets of a busy flow come a few
// microseconds apart, and a sleep and wake-up costs more than that.
constexpr auto kSpin = std::chrono::microseconds(50);
// Batches in flight in a pipelined direction: one per step, and some ready in between to even
// out the steps' pace (4 were measurably slower).
constexpr size_t kPipelineBatches = 6;
// When the options leave it to the session: the adapter writers of the ingress side, and the
// threads coding each direction, from the number of cores.
constexpr size_t kMaxIngressWriters = 4;
constexpr size_t kMaxCoders = 2;
// A second coder pays only with cores to spare: each direction has a reader and a writing
// thread besides, and the applications and their TCP stacks need cores too. On 8 cores a second
// coder made both single- and multi-stream TCP slower.
constexpr size_t kCoresPerCoder = 16;
// A batch this small, with nothing in flight, is done by the reader itself: at low rates a hop
// to another thread costs more than the work (a wake-up each), and with nothing in flight no
// other thread holds what the reader then uses.
constexpr size_t kInlineBatch = 8;

// Names the calling thread, so that top -H and profiles tell the steps apart.
void Name(const char* name) { pthread_setname_np(pthread_self(), name); }

// Which ingress writer a packet goes to: the same one for every packet of a flow (addresses,
// protocol and, for TCP and UDP, ports), so that a flow keeps its order. Fragments are spread by
// addresses and protocol alone, as only the first one has the ports.
size_t FlowOf(std::span<const uint8_t> p) {
  uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
  auto mix = [&h](std::span<const uint8_t> b) {
    for (uint8_t c : b) h = (h ^ c) * 0x100000001b3u;
  };
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    const size_t ihl = size_t{p[0] & 0x0fu} * 4;
    const uint8_t proto = p[9];
    mix(p.subspan(9, 1));
    mix(p.subspan(12, 8));
    const bool fragment = ((p[6] & 0x3f) | p[7]) != 0;
    if ((proto == 6 || proto == 17) && !fragment && ihl >= 20 && p.size() >= ihl + 4) {
      mix(p.subspan(ihl, 4));
    }
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    const uint8_t proto = p[6];
    mix(p.subspan(6, 1));
    mix(p.subspan(8, 32));
    if ((proto == 6 || proto == 17) && p.size() >= 44) mix(p.subspan(40, 4));
  }
  return static_cast<size_t>(h ^ (h >> 32));
}

// The part [first, last) of `n` items that worker `w` of `of` takes: contiguous, so that the
// parts put back in worker order are the items in order.
std::pair<size_t, size_t> Part(size_t n, size_t w, size_t of) {
  return {n * w / of, n * (w + 1) / of};
}

// A pipelined session's threads per step: coders each direction, and adapter writers.
struct Threads {
  size_t coders = 1;
  size_t writers = 1;
};

class userSpaceSession final : public SessionController {
 public:
  // `coder` has `threads.coders` lanes.
  userSpaceSession(netaddr::AddrPort src, netaddr::AddrPort dst, network::TunnelInterface& tun,
                   std::shared_ptr<common::Logger> logger, bool dumpIn, bool dumpOut,
                   std::shared_ptr<PacketCoder> coder, SessionOptions opts, Threads threads)
      : src_(std::move(src)),
        dst_(std::move(dst)),
        tun_(tun),
        logger_(std::move(logger)),
        dumpIn_(dumpIn),
        dumpOut_(dumpOut),
        opts_(opts),
        threads_(threads),
        coder_(std::move(coder)),
        decodeErrors_(new LaneCount[threads.coders]),
        logClock_(opts.LogClock ? opts.LogClock : [] { return std::chrono::steady_clock::now(); }) {
  }

  ~userSpaceSession() override {
    Stop();
    if (egress_.joinable()) egress_.join();
  }

  // How many coding threads each direction has (every coder of the session has as many lanes)
  // and how many adapter writers the ingress side has: chosen once, from the cores there are
  // when the session is made.
  static Threads Choose(const SessionOptions& o) {
    const size_t cores = o.Cores ? o.Cores() : std::thread::hardware_concurrency();
    Threads t;
    if (!o.Pipeline) return t;
    t.coders = o.Coders > 0 ? o.Coders : std::clamp<size_t>(cores / kCoresPerCoder, 1, kMaxCoders);
    t.writers = std::min<size_t>(o.IngressWriters, 64);  // a bit each in a batch's mask
    if (t.writers == 0) t.writers = std::clamp<size_t>(cores / 2, 1, kMaxIngressWriters);
    return t;
  }

  rt::Error Start() override {
    common::sock::UDPOptions uopts;
    uopts.logger = logger_;
    uopts.logClock = [this] { return logClock_().time_since_epoch(); };
    auto conn = common::sock::UDPConn::Open(src_, dst_, std::move(uopts));
    if (!conn) return rt::Errorf("listen udp: %w", conn.error());
    conn_ = std::move(*conn);
    const bool batch = opts_.Batching;
    const bool vnet = tun_.VnetHdr();
    const size_t coders = threads_.coders;
    const size_t writers = threads_.writers;
    const size_t batches = opts_.Pipeline ? kPipelineBatches : 1;
    for (size_t i = 0; i < batches; ++i) {
      ingressBatches_.push_back(std::make_unique<IngressBatch>(*conn_, batch ? kIngressBuffers : 1,
                                                               batch && opts_.UdpGro));
      egressBatches_.push_back(std::make_unique<EgressBatch>());
    }
    for (size_t w = 0; w < writers; ++w) {
      ingressWriters_.push_back(std::make_unique<IngressWriter>(vnet));
    }
    writer_ =
        std::make_unique<common::sock::UDPBatchWriter>(*conn_, kEgressSlots, batch && opts_.UdpGso);
    if (opts_.Pipeline) {
      auto queue = [batches] { return std::make_unique<BatchQueue>(batches, kSpin); };
      ingressFree_ = queue();
      egressFree_ = queue();
      egressSend_ = queue();
      for (size_t i = 0; i < batches; ++i) {
        ingressFree_->Put(i);
        egressFree_->Put(i);
      }
      for (size_t c = 0; c < coders; ++c) {
        ingressDecode_.push_back(queue());
        egressEncode_.push_back(queue());
      }
      for (size_t w = 0; w < writers; ++w) ingressWrite_.push_back(queue());
      for (size_t c = 0; c < coders; ++c) {
        workers_.emplace_back([this, c] {
          Name("esp-in-decode");
          ingressDecodeLoop(c);
        });
        workers_.emplace_back([this, c] {
          Name("esp-out-encode");
          egressEncodeLoop(c);
        });
      }
      for (size_t w = 0; w < writers; ++w) {
        workers_.emplace_back([this, w] {
          Name("esp-in-write");
          ingressWriteLoop(w);
        });
      }
      workers_.emplace_back([this] {
        Name("esp-out-send");
        egressSendLoop();
      });
    }
    ingress_ = std::thread([this] {
      Name("esp-in-read");
      Report(ingressLoop());
    });
    egress_ = std::thread([this] {
      Name("esp-out-read");
      Report(egressLoop());
    });
    return {};
  }

  rt::Error Stop() override {
    std::lock_guard lk(stopMu_);
    if (!conn_ || joined_) return {};
    stopped_.store(true);
    conn_->Wake();
    if (ingressFree_) {
      for (auto* q : {ingressFree_.get(), egressFree_.get(), egressSend_.get()}) q->Close();
      for (auto* qs : {&ingressDecode_, &egressEncode_, &ingressWrite_}) {
        for (auto& q : *qs) q->Close();
      }
      for (auto& t : workers_) t.join();
    }
    ingress_.join();
    ingressBatches_.clear();
    // The egress reader uses the socket only while it holds connMu_, and checks stopped_ first.
    std::lock_guard clk(connMu_);
    joined_ = true;
    writer_.reset();
    conn_.reset();
    return {};
  }

  rt::Error UpdateSAParams(const CombinedSAParamsConfig& cfg) override {
    auto c = NewPacketCoder(cfg, threads_.coders);
    if (!c) return rt::Errorf("new packet-coder: %w", c.error());
    std::shared_ptr<PacketCoder> next(std::move(*c));
    std::unique_lock lk(coderMu_);
    coder_.swap(next);
    lk.unlock();
    return {};  // the old coder goes when the last batch using it is done
  }

  rt::Error Wait() override {
    auto e = errChan_.Recv();
    return e ? *e : rt::Error();
  }

  SessionStats Stats() const override {
    SessionStats s;
    s.BadAdapterPackets = badAdapterPackets_.load(std::memory_order_relaxed);
    for (size_t c = 0; c < threads_.coders; ++c) {
      s.DecodeErrors += decodeErrors_[c].n.load(std::memory_order_relaxed);
    }
    s.DatagramsSent = sent_.load(std::memory_order_relaxed);
    s.DatagramsReceived = received_.load(std::memory_order_relaxed);
    s.AdapterWrites = adapterWrites_.load(std::memory_order_relaxed);
    s.UdpGso = writerGso_.load(std::memory_order_relaxed);
    s.UdpGro = readerGro_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::shared_ptr<PacketCoder> Coder() {
    std::shared_lock lk(coderMu_);
    return coder_;
  }

  void Report(rt::Error err) {
    if (stopped_.load()) err = {};
    errChan_.TrySend(std::move(err));  // capacity 2: each direction reports once
  }

  // ---- ingress: socket -> decode -> adapter ----
  // One thread, or with `Pipeline` a reader that receives a batch, decoders that each decode a
  // part of it, and writers that each hand their flows' packets of it to the adapter, where the
  // kernel runs the receiving TCP stack: one flow's work on one core, several flows' on several.
  // Every decoder sees every batch, so the last one done with a batch passes it on after the
  // batch before it (each decoder goes through the batches in order).

  // A received batch: the reader's buffers hold the datagrams, decoded in place; `pkts` the
  // datagrams, then what each decoded to (empty when it did not) and which writer takes it.
  struct IngressBatch {
    IngressBatch(common::sock::UDPConn& conn, size_t buffers, bool gro)
        : reader(conn, buffers, kMaxPacket, gro), writerOf(kIngressPackets) {
      pkts.reserve(kIngressPackets);
    }
    common::sock::UDPBatchReader reader;
    std::vector<std::span<uint8_t>> pkts;
    std::vector<uint8_t> writerOf;
    std::shared_ptr<PacketCoder> coder;
    std::atomic<size_t> pending{0};    // decoders, then writers, still on it
    std::atomic<uint64_t> writers{0};  // a bit for each writer with packets in it
  };

  // A writer's own state: the coalescer of its packets, and those to write as they are (all of
  // them without the virtio header; with it, any beyond the coalescer's room, written after it
  // so that a flow's order holds).
  struct IngressWriter {
    explicit IngressWriter(bool vnet) : coalescer(vnet ? kIngressPackets : 1), iov(1 + 64) {
      plain.reserve(vnet ? 0 : kIngressPackets);
    }
    offload::Coalescer coalescer;
    std::vector<std::span<uint8_t>> plain;
    std::vector<iovec> iov;
  };

  // Receives one batch into `b`: its datagrams, not yet decoded.
  rt::Error ingressFill(IngressBatch& b) {
    auto n = b.reader.Recv();
    if (!n) return rt::Errorf("conn read: %w", n.error());
    readerGro_.store(b.reader.GRO(), std::memory_order_relaxed);
    b.pkts.clear();
    for (size_t i = 0; i < *n; ++i) {
      size_t seg = 0;
      std::span<uint8_t> m = b.reader.Message(i, &seg);
      for (size_t off = 0; off < m.size() || (off == 0 && m.empty()); off += seg) {
        b.pkts.push_back(m.subspan(off, std::min(seg, m.size() - off)));
        if (seg == 0) seg = 1;  // an empty datagram: one round
      }
    }
    // A GRO buffer holds up to 64 datagrams from the usual senders, but a sender's GSO may put
    // more in one (128 on recent kernels): room grows here, while the reader owns the batch.
    if (b.writerOf.size() < b.pkts.size()) b.writerOf.resize(b.pkts.size());
    received_.fetch_add(b.pkts.size(), std::memory_order_relaxed);
    b.coder = Coder();
    b.writers.store(0, std::memory_order_relaxed);
    return {};
  }

  // Decodes part `c` of `coders` of the batch on lane `c` and marks the writers it needs.
  void ingressDecode(IngressBatch& b, size_t c, size_t coders) {
    const size_t writers = ingressWriters_.size();
    auto [first, last] = Part(b.pkts.size(), c, coders);
    uint64_t mask = 0;
    for (size_t j = first; j < last; ++j) {
      auto payload = b.coder->DecodeInPlace(c, b.pkts[j]);
      if (!payload) {
        decodeFailed(c, payload.error());
        b.pkts[j] = {};
        continue;
      }
      b.pkts[j] = *payload;
      const size_t w = writers == 1 ? 0 : FlowOf(*payload) % writers;
      b.writerOf[j] = static_cast<uint8_t>(w);
      mask |= uint64_t{1} << w;
    }
    b.writers.fetch_or(mask, std::memory_order_relaxed);
  }

  // Counts a datagram that did not decode on lane `c`, and logs it within the budget.
  void decodeFailed(size_t c, const rt::Error& err) {
    decodeErrors_[c].n.fetch_add(1, std::memory_order_relaxed);
    uint64_t dropped = 0;
    if (!decodeLog_.Take(logClock_(), &dropped)) return;
    if (dropped > 0) logger_->Errorf("Packet Decode Errors Suppressed:[%d]", dropped);
    logger_->Errorf("Packet Decode Error:[%s]", err);
  }

  // Writes out writer `w`'s packets of a decoded batch.
  void ingressWrite(IngressBatch& b, size_t w) {
    IngressWriter& iw = *ingressWriters_[w];
    const bool vnet = tun_.VnetHdr();
    const bool all = ingressWriters_.size() == 1;
    for (size_t j = 0; j < b.pkts.size(); ++j) {
      auto p = b.pkts[j];
      if (p.empty() || (!all && b.writerOf[j] != w)) continue;
      if (!vnet || !iw.coalescer.Add(p)) iw.plain.push_back(p);
    }
    uint8_t hdr[offload::kVnetHdrLen];
    auto write = [&](std::span<const iovec> parts) {
      auto r = tun_.WriteV(parts);
      adapterWrites_.fetch_add(1, std::memory_order_relaxed);
      if (!r && !stopped_.load()) logger_->Errorf("Tun Interface Write Error:[%s]", r.error());
    };
    iw.coalescer.Flush([&](const offload::Coalescer::Output& o) {
      o.hdr.Put(hdr);
      iw.iov[0] = {hdr, offload::kVnetHdrLen};
      std::copy(o.iov.begin(), o.iov.end(), iw.iov.begin() + 1);
      write({iw.iov.data(), 1 + o.iov.size()});
    });
    for (auto p : iw.plain) {
      if (vnet) {
        offload::VnetHdr{}.Put(hdr);
        iw.iov[0] = {hdr, offload::kVnetHdrLen};
        iw.iov[1] = {p.data(), p.size()};
        write({iw.iov.data(), 2});
      } else {
        iovec one = {p.data(), p.size()};
        write({&one, 1});
      }
    }
    iw.plain.clear();
  }

  void ingressDumpLines(const IngressBatch& b) {
    if (!dumpIn_) return;
    for (auto p : b.pkts) {
      if (auto line = PacketMetadata("Received", p); !line.empty()) logger_->Info(line);
    }
  }

  rt::Error ingressLoop() {
    if (!ingressFree_) {
      IngressBatch& b = *ingressBatches_[0];
      for (;;) {
        if (auto err = ingressFill(b)) return err;
        ingressDecode(b, 0, 1);
        ingressDumpLines(b);
        ingressWrite(b, 0);
      }
    }
    for (;;) {
      auto i = ingressFree_->Take();
      if (!i) return {};
      IngressBatch& b = *ingressBatches_[*i];
      if (auto err = ingressFill(b)) return err;
      if (b.pkts.size() <= kInlineBatch && ingressInFlight_.load(std::memory_order_acquire) == 0) {
        ingressDecode(b, 0, 1);
        ingressDumpLines(b);
        for (size_t w = 0; w < ingressWriters_.size(); ++w) {
          if (b.writers.load(std::memory_order_relaxed) & (uint64_t{1} << w)) ingressWrite(b, w);
        }
        ingressFree_->Put(*i);
        continue;
      }
      ingressInFlight_.fetch_add(1, std::memory_order_relaxed);
      b.pending.store(ingressDecode_.size(), std::memory_order_relaxed);
      for (auto& q : ingressDecode_) q->Put(*i);
    }
  }

  // A batch has gone all the way round.
  void ingressDone(size_t i) {
    ingressFree_->Put(i);
    ingressInFlight_.fetch_sub(1, std::memory_order_release);
  }

  void ingressDecodeLoop(size_t c) {
    const size_t coders = ingressDecode_.size();
    while (auto i = ingressDecode_[c]->Take()) {
      IngressBatch& b = *ingressBatches_[*i];
      ingressDecode(b, c, coders);
      if (b.pending.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      // The last decoder: only the writers with packets in the batch see it; the last of them
      // gives it back.
      b.coder.reset();
      ingressDumpLines(b);
      const uint64_t mask = b.writers.load(std::memory_order_relaxed);
      if (mask == 0) {
        ingressDone(*i);
        continue;
      }
      b.pending.store(static_cast<size_t>(std::popcount(mask)), std::memory_order_relaxed);
      for (size_t w = 0; w < ingressWrite_.size(); ++w) {
        if (mask & (uint64_t{1} << w)) ingressWrite_[w]->Put(*i);
      }
    }
  }

  void ingressWriteLoop(size_t w) {
    while (auto i = ingressWrite_[w]->Take()) {
      IngressBatch& b = *ingressBatches_[*i];
      ingressWrite(b, w);
      if (b.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) ingressDone(*i);
    }
  }

  // ---- egress: adapter -> (segment) -> encode -> socket ----
  // One thread, or with `Pipeline` a reader that takes a batch from the adapter, segments it and
  // takes its sequence numbers (so they follow the order the datagrams leave in), encoders that
  // each encode a part of it, and a sender that hands it to the socket, where the kernel's UDP
  // and link work runs. Every encoder sees every batch, so the batches reach the sender in order.

  struct Slots {
    std::unique_ptr<uint8_t[]> mem{new uint8_t[kEgressSlots * kPacketBufferSize]};
    std::span<uint8_t> Slot(size_t i) {
      return {mem.get() + i * kPacketBufferSize, kPacketBufferSize};
    }
    // Where a packet goes: after the room for the ESP header.
    std::span<uint8_t> Payload(size_t i) { return Slot(i).subspan(kHeadroom, kMaxPacket); }
  };

  // A batch of packets to send, each in its slot, then the datagram encoded from each (empty
  // when it failed) and those to send.
  struct EgressBatch {
    EgressBatch() : lens(kEgressSlots), targets(kEgressSlots), encoded(kEgressSlots) {
      for (size_t i = 0; i < kEgressSlots; ++i) targets[i] = slots.Payload(i);
      dgrams.reserve(kEgressSlots);
    }
    Slots slots;
    std::vector<size_t> lens;
    std::vector<std::span<uint8_t>> targets;
    size_t used = 0;
    std::shared_ptr<PacketCoder> coder;
    PacketCoder::Reservation numbers;
    std::vector<std::span<const uint8_t>> encoded;
    std::vector<std::span<const uint8_t>> dgrams;
    std::atomic<size_t> pending{0};  // encoders still on it
  };

  // Encodes part `c` of `coders` of the batch on lane `c`.
  void egressEncode(EgressBatch& b, size_t c, size_t coders) {
    auto [first, last] = Part(b.used, c, coders);
    for (size_t i = first; i < last; ++i) {
      auto d = EncodeInBufferAt(*b.coder, c, b.numbers, i, b.slots.Slot(i), b.lens[i]);
      if (!d) {
        logger_->Errorf("Packet Encode Error:[%s]", d.error());
        b.encoded[i] = {};
        continue;
      }
      b.encoded[i] = *d;
    }
  }

  // Sends the batch's datagrams unless the session is stopping. False once stopped.
  bool egressSend(EgressBatch& b) {
    b.coder.reset();
    b.dgrams.clear();
    for (size_t i = 0; i < b.used; ++i) {
      if (!b.encoded[i].empty()) b.dgrams.push_back(b.encoded[i]);
    }
    if (b.dgrams.empty()) return !stopped_.load();
    std::lock_guard lk(connMu_);
    if (stopped_.load()) return false;
    writerGso_.store(writer_->GSO(), std::memory_order_relaxed);
    if (auto err = writer_->Send(b.dgrams); err && !stopped_.load()) {
      logger_->Errorf("UDP Write Error:[%s]", err);
    }
    sent_.fetch_add(b.dgrams.size(), std::memory_order_relaxed);
    return true;
  }

  void egressEncodeLoop(size_t c) {
    const size_t coders = egressEncode_.size();
    while (auto i = egressEncode_[c]->Take()) {
      EgressBatch& b = *egressBatches_[*i];
      egressEncode(b, c, coders);
      if (b.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) egressSend_->Put(*i);
    }
  }

  void egressSendLoop() {
    while (auto i = egressSend_->Take()) {
      const bool more = egressSend(*egressBatches_[*i]);
      egressFree_->Put(*i);
      egressInFlight_.fetch_sub(1, std::memory_order_release);
      if (!more) return;
    }
  }

  rt::Error egressLoop() {
    const bool vnet = tun_.VnetHdr();
    std::unique_ptr<uint8_t[]> raw;
    const size_t rawSize = offload::kVnetHdrLen + kMaxPacket;
    if (vnet) raw.reset(new uint8_t[rawSize]);
    const size_t cap = opts_.Batching ? kEgressSlots : 1;
    EgressBatch* b = nullptr;  // the batch being filled

    // Takes one packet from the adapter into the slots from `used` on; false when a packet
    // would not fit the slots left (it is then kept in `raw` for the next batch).
    size_t used = 0;
    size_t pendingRaw = 0;  // a packet in `raw` not yet segmented
    auto place = [&](size_t rawLen) -> bool {
      std::span<const uint8_t> in(raw.get(), rawLen);
      auto h = offload::VnetHdr::Parse(in);
      size_t need = 0;
      if (h) {
        in = in.subspan(offload::kVnetHdrLen);
        auto c = offload::SegmentCount(*h, in);
        if (c) need = *c;
      }
      if (need == 0 || need > kEgressSlots) {
        badAdapterPackets_.fetch_add(1, std::memory_order_relaxed);
        return true;  // dropped: nothing of it can be sent
      }
      if (used > 0 && used + need > cap) {
        pendingRaw = rawLen;
        return false;
      }
      auto n = offload::Segment(*h, in, std::span(b->targets).subspan(used),
                                std::span(b->lens).subspan(used));
      if (!n) {
        badAdapterPackets_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      used += *n;
      return true;
    };
    // Where the next packet is read to: `raw`, to be segmented, or straight into its slot.
    auto into = [&] { return vnet ? std::span<uint8_t>(raw.get(), rawSize) : b->targets[used]; };
    auto took = [&](size_t n) {
      if (vnet) {
        place(n);
      } else {
        b->lens[used++] = n;
      }
    };

    for (;;) {
      std::optional<size_t> idx = 0;
      if (egressFree_) {
        idx = egressFree_->Take();
        if (!idx) return {};
      }
      b = egressBatches_[*idx].get();
      used = 0;
      if (pendingRaw) {
        size_t r = pendingRaw;
        pendingRaw = 0;
        place(r);
      }
      if (used == 0 && opts_.Batching) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (used == 0 && pendingRaw == 0 && !stopped_.load(std::memory_order_relaxed)) {
          auto n = tun_.TryRead(into());
          if (!n) return rt::Errorf("tun read: %w", n.error());
          if (*n > 0) {
            took(*n);
          } else if (std::chrono::steady_clock::now() >= until) {
            break;
          }
        }
      }
      if (used == 0) {
        // Blocks for the first packet of a batch.
        auto n = tun_.Read(into());
        if (!n) return rt::Errorf("tun read: %w", n.error());
        took(*n);
      }
      // Whatever else is waiting, without blocking.
      while (used < cap && pendingRaw == 0) {
        auto n = tun_.TryRead(into());
        if (!n) return rt::Errorf("tun read: %w", n.error());
        if (*n == 0) break;
        took(*n);
      }
      if (dumpOut_) {
        for (size_t i = 0; i < used; ++i) {
          auto line = PacketMetadata("Sending", b->targets[i].first(b->lens[i]));
          if (!line.empty()) logger_->Info(line);
        }
      }
      b->used = used;
      if (used == 0) {
        if (egressFree_) egressFree_->Put(*idx);
        continue;
      }
      b->coder = Coder();
      b->numbers = b->coder->Reserve(used);
      if (egressFree_ &&
          (used > kInlineBatch || egressInFlight_.load(std::memory_order_acquire) > 0)) {
        egressInFlight_.fetch_add(1, std::memory_order_relaxed);
        b->pending.store(egressEncode_.size(), std::memory_order_relaxed);
        for (auto& q : egressEncode_) q->Put(*idx);
        continue;
      }
      egressEncode(*b, 0, 1);
      const bool more = egressSend(*b);
      if (egressFree_) egressFree_->Put(*idx);
      if (!more) return {};
    }
  }

  const netaddr::AddrPort src_, dst_;
  network::TunnelInterface& tun_;
  std::shared_ptr<common::Logger> logger_;
  const bool dumpIn_, dumpOut_;
  const SessionOptions opts_;
  const Threads threads_;

  std::shared_mutex coderMu_;
  std::shared_ptr<PacketCoder> coder_;

  std::unique_ptr<common::sock::UDPConn> conn_;
  std::vector<std::unique_ptr<IngressBatch>> ingressBatches_;
  std::vector<std::unique_ptr<IngressWriter>> ingressWriters_;
  std::vector<std::unique_ptr<EgressBatch>> egressBatches_;
  // With `Pipeline`: the batches' way round each direction, one queue per thread that takes.
  std::unique_ptr<BatchQueue> ingressFree_, egressFree_, egressSend_;
  std::vector<std::unique_ptr<BatchQueue>> ingressDecode_, ingressWrite_, egressEncode_;
  // Batches past the reader and not yet back: while there are any, the reader passes every
  // batch on, so that batches stay in order.
  std::atomic<size_t> ingressInFlight_{0}, egressInFlight_{0};
  std::mutex connMu_;                                     // held by the egress side to send
  std::unique_ptr<common::sock::UDPBatchWriter> writer_;  // guarded by connMu_
  rt::Chan<rt::Error> errChan_{2};
  std::atomic<bool> stopped_{false};
  std::mutex stopMu_;
  bool joined_ = false;
  std::atomic<uint64_t> badAdapterPackets_{0}, sent_{0}, received_{0}, adapterWrites_{0};
  std::atomic<bool> writerGso_{false}, readerGro_{false};
  // Datagrams that did not decode, one counter per coding lane on a cache line of its own.
  struct alignas(64) LaneCount {
    std::atomic<uint64_t> n{0};
  };
  std::unique_ptr<LaneCount[]> decodeErrors_;
  const std::function<std::chrono::steady_clock::time_point()> logClock_;
  rt::LogBudget decodeLog_{kDecodeLogBurst, kDecodeLogInterval};
  std::thread ingress_, egress_;
  std::vector<std::thread> workers_;  // with `Pipeline`: the steps after the readers
};

}  // namespace

rt::Result<std::unique_ptr<Session>> NewSession(
    const netaddr::AddrPort& src, const netaddr::AddrPort& dst, network::TunnelInterface& tunIntf,
    const CombinedSAParamsConfig& cfg, std::shared_ptr<common::Logger> logger,
    bool dumpIngressPacketMeta, bool dumpEgressPacketMeta) {
  return NewSession(src, dst, tunIntf, cfg, std::move(logger), dumpIngressPacketMeta,
                    dumpEgressPacketMeta, SessionOptions{});
}

rt::Result<std::unique_ptr<Session>> NewSession(
    const netaddr::AddrPort& src, const netaddr::AddrPort& dst, network::TunnelInterface& tunIntf,
    const CombinedSAParamsConfig& cfg, std::shared_ptr<common::Logger> logger,
    bool dumpIngressPacketMeta, bool dumpEgressPacketMeta, const SessionOptions& opts) {
  if (!logger) logger = std::make_shared<common::NullLogger>();
  const Threads threads = userSpaceSession::Choose(opts);
  auto coder = NewPacketCoder(cfg, threads.coders);
  if (!coder) {
    return rt::Errorf("new session: %w", rt::Errorf("new packet-coder: %w", coder.error()));
  }
  auto sc = std::make_unique<userSpaceSession>(
      src, dst, tunIntf, logger, dumpIngressPacketMeta, dumpEgressPacketMeta,
      std::shared_ptr<PacketCoder>(std::move(*coder)), opts, threads);
  return std::make_unique<Session>(std::move(sc), std::move(logger));
}

}  // namespace tunnel::esp
