// The ESP session's pump over a veth pair between two network namespaces, 1400-byte packets:
// packets and bytes per second, and per CPU-second of the session's own threads (process CPU
// time minus the test peer's thread), to set beside esp_bench's raw coder figure.
//
//   egress:  adapter (an endless source) -> encode -> UDP -> a counting socket in the peer
//   ingress: the peer's pre-encoded datagrams -> UDP -> decode -> adapter (a counting sink)
//
// Needs root (namespaces).  build/<dir>/bench/esp_session_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "tests/refgateway/harness.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/esp/session.h"

namespace {

using namespace std::chrono_literals;
using tunnel::esp::EncryptionAlgorithm;
// Sizes the packets in both directions and converts packet counts to bytes, so the byte rates
// leave out ESP and UDP overhead.
constexpr size_t kPacket = 1400;

// Reads give the same packet forever (until closed); writes are counted.
class Pump final : public tunnel::network::PlatformTunnelInterface {
 public:
  // 0x45 is the first byte of an IPv4 header without options; the rest is filler.
  explicit Pump(bool source) : source_(source), pkt_(kPacket, 0x11) { pkt_[0] = 0x45; }
  rt::Error Close() override {
    // Only raises the flag. A sink's waiting Read sees it after at most about one 1 ms sleep.
    closed_ = true;
    return {};
  }
  // A source returns a full packet at once, so the session sets the pace. A sink waits here until
  // closed, which keeps the egress side idle during an ingress run. The buffer must hold kPacket
  // bytes.
  rt::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (!source_ && !closed_) std::this_thread::sleep_for(1ms);
    if (closed_) return tunnel::network::ErrClosed();
    std::memcpy(buf.data(), pkt_.data(), kPacket);
    return kPacket;
  }
  // Accepts the whole packet and drops its contents; only the number of calls is kept.
  rt::Result<size_t> Write(std::span<const uint8_t> p) override {
    written.fetch_add(1, std::memory_order_relaxed);
    return p.size();
  }
  std::atomic<uint64_t> written{0};

 private:
  const bool source_;
  std::atomic<bool> closed_{false};
  std::vector<uint8_t> pkt_;
};

// User plus system time of all threads in the process, in seconds.
double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// Covers the calling thread only, so the thread being measured must take both readings itself.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

tunnel::esp::SAParamsConfig SA(EncryptionAlgorithm a, uint8_t seed) {
  tunnel::common::SecretBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return {0xfffffff7, a, key, {1, 2, 3, 4}};
}

void BM_SessionPump(benchmark::State& state) {
  // A non-empty text is the reason the run is impossible, and it becomes the skip message.
  if (!refgateway::CannotRun().empty()) {
    state.SkipWithError(refgateway::CannotRun().c_str());
    return;
  }
  const bool egress = state.range(0) == 0;
  const auto algo = static_cast<EncryptionAlgorithm>(state.range(1));
  refgateway::Topology topo;
  std::unique_ptr<tunnel::common::sock::UDPConn> peer;
  // A socket belongs to the network namespace it was created in, so after this the peer can be
  // used from threads started elsewhere.
  topo.gw.RunIn([&] {
    peer = std::move(
        *tunnel::common::sock::UDPConn::Open(netaddr::MustParseAddrPort("192.0.2.2:4500")));
  });
  for (auto _ : state) {
    topo.dev.RunIn([&] {
      auto pump = std::make_unique<Pump>(egress);
      // Ownership moves into tun; this pointer is only for reading the counter and is not used
      // after tun is closed.
      Pump* p = pump.get();
      tunnel::network::TunnelInterface tun(tunnel::network::Interface::FromIndex(1),
                                           netaddr::MustParsePrefix("198.51.100.2/24"), 1500,
                                           std::move(pump));
      auto s =
          tunnel::esp::NewSession(netaddr::MustParseAddrPort("192.0.2.1:4500"), peer->LocalAddr(),
                                  tun, {SA(algo, 1), SA(algo, 2)}, nullptr, false, false);
      (*s)->Start();
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> received{0};
      // Not atomic: the peer thread writes it as its last step, and it is read only after the
      // join.
      double peerCpu = 0;
      std::thread peerThread([&] {
        const double t0 = ThreadCpu();
        std::vector<uint8_t> buf(2048);
        if (egress) {
          while (!stop) {
            // The 50 ms deadline lets the loop notice stop when no datagram arrives; a timeout is
            // not counted.
            auto n = peer->Recv(buf, nullptr, std::chrono::steady_clock::now() + 50ms);
            if (n) received.fetch_add(1, std::memory_order_relaxed);
          }
        } else {
          // The session's two parameter sets in reverse order, so that it can decode what this
          // coder seals.
          auto coder = tunnel::esp::NewPacketCoder({SA(algo, 2), SA(algo, 1)});
          // Encoded once and sent repeatedly, so the sending loop spends no time on encryption.
          auto d = (*coder)->Encode(std::vector<uint8_t>(kPacket, 0x22));
          auto dst = netaddr::MustParseAddrPort("192.0.2.1:4500");
          while (!stop) peer->SendTo(*d, dst);
        }
        peerCpu = ThreadCpu() - t0;
      });
      const double cpu0 = ProcessCpu();
      // Packets written before the measured window are subtracted through this baseline.
      const uint64_t w0 = p->written.load();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(2s);
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Egress counts what reached the peer's socket, ingress what came out of decoding and was
      // written to the adapter, so packets lost on the way count in neither.
      const uint64_t pkts = egress ? received.load() : p->written.load() - w0;
      stop = true;
      peerThread.join();
      // Needs the join above for peerCpu. If the process used 6 s and the peer 2 s, the session
      // used 4 s; over a 2 s window that is 2 cores, and 1,000,000 packets give 250,000 per
      // CPU-second.
      const double sessionCpu = ProcessCpu() - cpu0 - peerCpu;
      (*s)->Stop();
      // The session is stopped before its adapter closes, and destroyed while tun still exists.
      tun.Close();
      s->reset();
      state.counters["pkts/s"] = pkts / secs;
      state.counters["bytes/s"] = pkts * double(kPacket) / secs;
      state.counters["pkts/cpu-s"] = sessionCpu > 0 ? pkts / sessionCpu : 0;
      state.counters["bytes/cpu-s"] = sessionCpu > 0 ? pkts * double(kPacket) / sessionCpu : 0;
      state.counters["cores"] = sessionCpu / secs;
    });
  }
}

// The first argument is 0 for egress and 1 for ingress; with three algorithms that makes six runs.
// One iteration is enough because each one measures its own two-second window.
BENCHMARK(BM_SessionPump)
    ->ArgNames({"ingress", "algo"})
    ->ArgsProduct({{0, 1}, {0, 2, 5}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
