// The ESP session: the pump between the virtual adapter and the Access Gateway over one UDP
// socket bound to the device's ESP address and connected to the gateway's, so that only the
// gateway's datagrams are read.
//
// Threads: `Start` opens the socket and starts each direction; each moves a batch at a time:
//   ingress: socket (recvmmsg, GRO) -> decode with the current coder -> adapter (coalesced TCP)
//   egress:  adapter (TSO/USO packets segmented) -> encode with the current coder -> socket
//            (sendmmsg, GSO)
// With `SessionOptions::Pipeline` the steps run on their own threads and whole batches go from
// one to the next in order (see tunnel/esp/batch_queue.h). Ingress: a reader receives a batch,
// `Coders` decoders each decode a part of it, and `IngressWriters` writers each write the
// packets of their flows to the adapter (where the kernel runs the receiving TCP stack). Egress:
// a reader takes a batch from the adapter, segments it and takes its sequence numbers, `Coders`
// encoders each encode a part of it, and a sender hands it to the socket (where the kernel's UDP
// and link work runs). So the crypto of one flow, and everything of several flows, uses several
// cores. Without it one thread does a direction's steps, and a packet meets no hand-off. Each
// feature is used where the kernel and the adapter have it (see tunnel/common/sock/batch.h,
// tunnel/esp/offload) and can be switched off through `SessionOptions`; with everything off a
// batch is one packet. Packets of one flow keep their order, and datagrams leave in the order of
// their sequence numbers: every step takes the batches in the order they were read, one thread
// takes a batch's sequence numbers, and one sends.
//
// Buffers: each direction owns its buffers (a few batches' worth when pipelined), made at
// `Start`; the packet path allocates nothing.
//
// Keys: `UpdateSAParams` builds a new coder and swaps it in under a write lock; a batch already
// being coded finishes with the old one (shared ownership). A failed update leaves the old keys.
// Sequence numbers are taken only by the egress reader.
//
// Errors: `Wait` returns the first end of a direction: "conn read: %w" or "tun read: %w", or no
// error when the session was stopped. Decode, encode and write failures are logged and the packet
// dropped. ICMP errors from the path (a router's "fragmentation needed", a gateway briefly
// unreachable) are never an end and cost no datagram: the socket goes past them and logs them in
// the tunnel's log within its budget (see tunnel/common/sock). A packet from the adapter whose
// offload header does not add up is dropped and counted (`Stats`).
//
// Datagrams that do not decode cost a sender nothing (a wrong SPI is enough), so they are counted
// (`Stats().DecodeErrors`, per coding lane: the count takes no lock, allocates nothing and
// shares no cache line between decoders) and logged within a budget: "Packet Decode Error:[%s]"
// for the first `kDecodeLogBurst`, then one per `kDecodeLogInterval`, each one that follows
// dropped lines preceded by "Packet Decode Errors Suppressed:[%d]". A flood then neither stalls
// the decoders on the log nor rotates the log's history away.
//
// Stop and ownership: the adapter is not owned and must outlive the session. `Stop` wakes the
// socket and the hand-offs (batches in flight are dropped), joins every thread but the egress
// reader, and waits until the egress side no longer sends; the socket is closed after
// that. The egress reader's adapter read can only be woken by the adapter
// (a packet, or its Close), so it is joined by the destructor: close the adapter before
// destroying a stopped session, or the destructor waits for the adapter's next packet.
//
// Thread-safety: `Start` once, then `Stop`, `UpdateSAParams`, `Stats` and `Wait` from any thread
// (`Wait` from one thread at a time). `Stop` is idempotent. Callers call `Stop` and `Wait` only
// after a successful `Start`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"
#include "tunnel/common/logger.h"
#include "tunnel/esp/coder.h"
#include "tunnel/network/adapter.h"

namespace tunnel::esp {

// What the packet path has done, for benchmarks and diagnostics.
struct SessionStats {
  uint64_t DatagramsSent = 0;
  uint64_t DatagramsReceived = 0;
  uint64_t AdapterWrites = 0;      // after coalescing
  uint64_t BadAdapterPackets = 0;  // offload headers that did not add up: dropped
  uint64_t DecodeErrors = 0;       // datagrams that did not decode: dropped
  bool UdpGso = false, UdpGro = false;
};

// Switches for the fast path; each is also subject to what the kernel has.
struct SessionOptions {
  bool Batching = true;  // many packets per system call; off: one at a time
  bool UdpGso = true;
  bool UdpGro = true;
  bool Pipeline = true;  // each direction's steps on their own threads
  // With `Pipeline`: the threads writing to the adapter, each taking whole flows (at most 64),
  // and the threads coding each direction, each a part of every batch; 0 lets the session
  // choose from the number of cores.
  size_t IngressWriters = 0;
  size_t Coders = 0;
  // The number of online cores those choices are made from; empty: the system's count. The
  // session asks once, when it is made: the cores can change while it runs, its threads and
  // its coders' lanes cannot.
  std::function<unsigned()> Cores = {};
  // The clock of the decode errors' log budget (none: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> LogClock = {};
};

// The budget of "Packet Decode Error:[%s]" lines.
inline constexpr int kDecodeLogBurst = 10;
inline constexpr std::chrono::seconds kDecodeLogInterval{60};

class SessionController {
 public:
  virtual ~SessionController() = default;
  virtual rt::Error Start() = 0;
  virtual rt::Error Stop() = 0;
  virtual rt::Error UpdateSAParams(const CombinedSAParamsConfig& cfg) = 0;
  virtual rt::Error Wait() = 0;
  virtual SessionStats Stats() const { return {}; }
};

class Session {
 public:
  Session(std::unique_ptr<SessionController> sc, std::shared_ptr<common::Logger> logger)
      : sc_(std::move(sc)), logger_(std::move(logger)) {}

  // Errors: "listen udp: %w".
  rt::Error Start() { return sc_->Start(); }
  rt::Error Stop() { return sc_->Stop(); }
  // Errors: "update SA Params: %w" around "new packet-coder: %w". Logs "Updated SA Params.
  // SPI:[0x%x]" with the ingress SPI on success.
  rt::Error UpdateSAParams(const CombinedSAParamsConfig& cfg);
  rt::Error Wait() { return sc_->Wait(); }
  SessionStats Stats() const { return sc_->Stats(); }

 private:
  std::unique_ptr<SessionController> sc_;
  std::shared_ptr<common::Logger> logger_;
};

// Nothing is opened yet. `logger` may be null (a NullLogger is used). Errors: "new session: %w"
// around "new packet-coder: %w".
rt::Result<std::unique_ptr<Session>> NewSession(
    const netaddr::AddrPort& src, const netaddr::AddrPort& dst, network::TunnelInterface& tunIntf,
    const CombinedSAParamsConfig& cfg, std::shared_ptr<common::Logger> logger,
    bool dumpIngressPacketMeta, bool dumpEgressPacketMeta);
rt::Result<std::unique_ptr<Session>> NewSession(
    const netaddr::AddrPort& src, const netaddr::AddrPort& dst, network::TunnelInterface& tunIntf,
    const CombinedSAParamsConfig& cfg, std::shared_ptr<common::Logger> logger,
    bool dumpIngressPacketMeta, bool dumpEgressPacketMeta, const SessionOptions& opts);

// The per-packet steps, exposed so that a batching pump or a benchmark can drive them.
// A packet buffer: `kHeadroom` bytes before the payload leave room for any suite's header and IV,
// `kTailroom` after the largest payload for any trailer and ICV.
inline constexpr size_t kMaxPacket = 65536;
inline constexpr size_t kHeadroom = 24;
inline constexpr size_t kTailroom = 64;
inline constexpr size_t kPacketBufferSize = kHeadroom + kMaxPacket + kTailroom;

// Encodes the payload of `len` bytes found at buf + kHeadroom in place; returns the datagram,
// which lies inside `buf`.
rt::Result<std::span<const uint8_t>> EncodeInBuffer(PacketCoder& coder, std::span<uint8_t> buf,
                                                    size_t len);

// "%s Packet. Ver:[%d] Src:[%s] Dst:[%s] Length:[%d]", or "" when the packet is neither a long
// enough IPv4 nor IPv6 packet.
std::string PacketMetadata(std::string_view direction, std::span<const uint8_t> packet);

}  // namespace tunnel::esp
