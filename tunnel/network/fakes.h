// In-memory stand-ins for the adapter and the DNS settings, for tests of the layers above (the
// test-only library tunnel_network_testing, with fake_host.h).
//
// `NewFakeTunnelInterface` makes a `TunnelInterface` whose device lives on a `FakeHost`: the
// interface appears there (up, with the given address) and disappears on Close, taking its
// routes with it, as on Linux. Packets the code under test writes are collected; packets the
// test injects come out of Read, cut to the reader's buffer like a real device's.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tunnel/network/adapter.h"
#include "tunnel/network/dns.h"
#include "tunnel/network/fake_host.h"

namespace tunnel::network {

class FakeTun final : public PlatformTunnelInterface {
 public:
  FakeTun(FakeHost& host, int index) : host_(host), index_(index) {}
  ~FakeTun() override { Close(); }

  rt::Error Close() override;
  rt::Result<size_t> Read(std::span<uint8_t> buf) override;
  rt::Result<size_t> Write(std::span<const uint8_t> packet) override;

  // A packet for Read.
  void Inject(std::vector<uint8_t> packet);
  // The next packet written, waiting up to `limit`.
  std::optional<std::vector<uint8_t>> NextWritten(std::chrono::milliseconds limit);
  // The next Write fails with this error (wrapped as "send packet: %w").
  void FailNextWrite(rt::Error err);
  bool closed() const;

 private:
  FakeHost& host_;
  const int index_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_, out_;
  rt::Error write_err_;
  bool closed_ = false;
};

// A TunnelInterface on `host`; `tun` (optional) receives the fake device for the test's use.
rt::Result<std::unique_ptr<TunnelInterface>> NewFakeTunnelInterface(FakeHost& host,
                                                                    std::string name,
                                                                    const netaddr::Prefix& addr,
                                                                    int64_t mtu,
                                                                    FakeTun** tun = nullptr);

// A factory of fake adapters on `host`; `last` (optional) receives each new fake device.
TunnelInterfaceFactory FakeTunnelInterfaceFactory(FakeHost& host, FakeTun** last = nullptr);

// Keeps what would be applied per interface index.
class FakeDNSHandler final : public platformDNSHandler {
 public:
  struct Applied {
    std::vector<std::string> servers;  // DNSServerList
    std::vector<std::string> domains;  // DNSDomainList
  };

  rt::Error SetDNSConfig(const DNSConfig& cfg, const Interface& intf) override;
  rt::Error UnsetDNSConfig(const Interface& intf) override;

  std::optional<Applied> Current(int index) const;
  // Interfaces with settings in place.
  size_t Count() const;
  // The next Set or Unset fails with this error (wrapped as the real handlers wrap).
  void FailNextSet(rt::Error err);
  void FailNextUnset(rt::Error err);

 private:
  mutable std::mutex mu_;
  std::map<int, Applied> applied_;
  rt::Error set_err_, unset_err_;
};

}  // namespace tunnel::network
