// The virtual adapter: the host-facing end of one tunnel session.
//
// `TunnelInterface` is what the rest of the tunnel uses: the adapter's identity on the host
// (it is an `Interface`), the address and MTU it was created with, and packet `Read`/`Write`
// handed to a platform adapter. On Linux the platform adapter is a TUN device from /dev/net/tun
// (no packet information header), configured over rtnetlink with the MTU and exactly one address;
// IPv6 stays enabled on it with only the link-local address suppressed, so IPv6 routes through it
// work. Closing it removes the device from the host.
//
// Contract: one `Read` and one `Write` may run at the same time on different threads, and
// `Close` may be called from a third thread while they run: it wakes a reader blocked for
// packets, waits until no call is in progress, then releases the device. After `Close` every
// `Read` and `Write` returns `ErrClosed()` at once. `Close` is called once; the destructor closes
// an adapter that was not closed.
//
// Offloads: an adapter made with `TunOptions::offloads` (and a kernel that takes them) exchanges
// packets with a 10-byte virtio_net_hdr in front (`VnetHdr()` is then true): reads may return
// TCP and UDP packets of up to 64 KiB with partial checksums for the reader to segment, and
// writes may hand the kernel merged TCP packets (see tunnel/esp/offload). `Offloads()` names
// what was negotiated, for the logs and the benchmarks.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"
#include "tunnel/network/interface.h"

namespace tunnel::network {

// "file already closed"
const rt::Error& ErrClosed();

class PlatformTunnelInterface {
 public:
  virtual ~PlatformTunnelInterface() = default;
  virtual rt::Error Close() = 0;
  // One packet; a packet longer than `buf` is cut to its length and the rest is lost.
  virtual rt::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual rt::Result<size_t> Write(std::span<const uint8_t> packet) = 0;

  // One more packet if one is waiting, else 0 at once: lets a reader take a batch after a
  // blocking Read. Without support, never a packet.
  virtual rt::Result<size_t> TryRead(std::span<uint8_t> buf) {
    (void)buf;
    return size_t{0};
  }
  // One packet given in pieces (a header and payloads): the default joins them and writes once.
  virtual rt::Result<size_t> WriteV(std::span<const iovec> parts);
  virtual bool VnetHdr() const { return false; }
  virtual std::string Offloads() const { return ""; }
};

class TunnelInterface : public Interface {
 public:
  TunnelInterface(network::Interface intf, netaddr::Prefix addr, int64_t mtu,
                  std::unique_ptr<PlatformTunnelInterface> platform);
  ~TunnelInterface();

  rt::Result<size_t> Read(std::span<uint8_t> buf) { return platform_->Read(buf); }
  rt::Result<size_t> Write(std::span<const uint8_t> packet) { return platform_->Write(packet); }
  rt::Result<size_t> TryRead(std::span<uint8_t> buf) { return platform_->TryRead(buf); }
  rt::Result<size_t> WriteV(std::span<const iovec> parts) { return platform_->WriteV(parts); }
  bool VnetHdr() const { return platform_->VnetHdr(); }
  std::string Offloads() const { return platform_->Offloads(); }
  rt::Error Close();

  const netaddr::Prefix& GetAddr() const { return addr_; }
  int64_t GetMTU() const { return mtu_; }

 private:
  netaddr::Prefix addr_;
  int64_t mtu_;
  std::unique_ptr<PlatformTunnelInterface> platform_;
  bool closed_ = false;
};

struct TunOptions {
  // The clone device; tests point it elsewhere to see the failure path.
  std::string device_path = "/dev/net/tun";
  // Asks for the virtio header and TSO/USO (each feature-detected; an adapter without them
  // works as a plain one).
  bool offloads = false;
};

// Creates the TUN device `name` with `addr` and `mtu`, in the calling thread's network namespace.
// Errors: "new wintun interface: %w" around "wintun create adaptor: %w" (device creation),
// "start session: %w" (the wake-up event), or "configure interface: %w" around
// "configure interface mtu: %w" (link parameters: "get IP Interface: %w" / "set IP Interface: %w")
// or "configure interface address: %w" ("set IP address: %w"). A failure leaves no device behind.
rt::Result<std::unique_ptr<TunnelInterface>> newTunnelInterface(std::string_view name,
                                                                const netaddr::Prefix& addr,
                                                                int64_t mtu,
                                                                const TunOptions& opts = {});

// How the code above creates adapters, so its tests can hand in NewFakeTunnelInterface instead.
using TunnelInterfaceFactory = std::function<rt::Result<std::unique_ptr<TunnelInterface>>(
    std::string_view name, const netaddr::Prefix& addr, int64_t mtu)>;

}  // namespace tunnel::network
