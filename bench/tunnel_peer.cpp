// One end of the throughput benchmark's tunnel: our ESP session with fixed keys between a TUN
// device and a UDP socket, in the network namespace it is started in. Two of them, started with
// mirrored sides, make a tunnel without a gateway; bench/tunnel-throughput drives them.
//
//   tunnel_peer --side a|b --local IP:PORT --remote IP:PORT --tun NAME --addr PREFIX
//               [--mtu N] [--off tun-offload,udp-gso,udp-gro,batching,pipeline] [--writers N]
//               [--coders N]
//
// Runs until SIGINT or SIGTERM, then prints the session's counters. Needs root.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tunnel/esp/session.h"
#include "tunnel/network/adapter.h"

namespace {

tunnel::esp::SAParamsConfig SA(uint32_t spi, uint8_t seed) {
  tunnel::common::SecretBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return {spi, tunnel::esp::EncryptionAlgorithm::AEAD_AES_GCM256, key, {1, 2, 3, seed}};
}

int Usage() {
  std::fprintf(stderr,
               "usage: tunnel_peer --side a|b --local IP:PORT --remote IP:PORT --tun NAME "
               "--addr PREFIX [--mtu N] [--off LIST] [--writers N] [--coders N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string side, local, remote, tun, addr, off;
  int64_t mtu = 1400;
  size_t writers = 0, coders = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--side")
      side = v;
    else if (k == "--local")
      local = v;
    else if (k == "--remote")
      remote = v;
    else if (k == "--tun")
      tun = v;
    else if (k == "--addr")
      addr = v;
    else if (k == "--mtu")
      mtu = std::stoll(v);
    else if (k == "--off")
      off = v;
    else if (k == "--writers")
      writers = std::stoul(v);
    else if (k == "--coders")
      coders = std::stoul(v);
    else
      return Usage();
  }
  if ((side != "a" && side != "b") || local.empty() || remote.empty() || tun.empty() ||
      addr.empty()) {
    return Usage();
  }
  auto has = [&](const char* w) {
    return off == "all" || ("," + off + ",").find(std::string(",") + w + ",") != std::string::npos;
  };
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // before any thread starts

  tunnel::network::TunOptions topts;
  topts.offloads = !has("tun-offload");
  auto t = tunnel::network::newTunnelInterface(tun, netaddr::MustParsePrefix(addr), mtu, topts);
  if (!t) {
    std::fprintf(stderr, "tunnel_peer: %s\n", t.error().text().c_str());
    return 1;
  }
  // Side a's egress is side b's ingress.
  const auto ab = SA(0x1000a00b, 1), ba = SA(0x1000b00a, 2);
  tunnel::esp::CombinedSAParamsConfig cfg;
  cfg.IngressSAParamsConfig = side == "a" ? ba : ab;
  cfg.EgressSAParamsConfig = side == "a" ? ab : ba;
  tunnel::esp::SessionOptions sopts;
  sopts.Batching = !has("batching");
  sopts.UdpGso = !has("udp-gso");
  sopts.UdpGro = !has("udp-gro");
  sopts.Pipeline = !has("pipeline");
  sopts.IngressWriters = writers;
  sopts.Coders = coders;
  auto s =
      tunnel::esp::NewSession(netaddr::MustParseAddrPort(local), netaddr::MustParseAddrPort(remote),
                              **t, cfg, nullptr, false, false, sopts);
  if (!s) {
    std::fprintf(stderr, "tunnel_peer: %s\n", s.error().text().c_str());
    return 1;
  }
  if (auto err = (*s)->Start()) {
    std::fprintf(stderr, "tunnel_peer: %s\n", err.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "tunnel_peer %s: up; adapter offloads [%s]\n", side.c_str(),
               (*t)->Offloads().c_str());
  int sig = 0;
  sigwait(&sigs, &sig);
  const auto st = (*s)->Stats();
  (*s)->Stop();
  (*t)->Close();
  s->reset();
  std::fprintf(stderr,
               "tunnel_peer %s: udp gso %d gro %d; datagrams sent %llu received %llu; adapter "
               "writes %llu; bad adapter packets %llu\n",
               side.c_str(), st.UdpGso, st.UdpGro,
               static_cast<unsigned long long>(st.DatagramsSent),
               static_cast<unsigned long long>(st.DatagramsReceived),
               static_cast<unsigned long long>(st.AdapterWrites),
               static_cast<unsigned long long>(st.BadAdapterPackets));
  return 0;
}
