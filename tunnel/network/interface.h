// Host network interfaces named in a platform-neutral way, and the IP version selector.
//
// An `Interface` is a cheap value that names one host interface through its platform identity;
// on Linux that is the interface index (`LinuxInterface`), which stands where Windows has a LUID,
// so the text form keeps the "LUID:[%d]" wording with the index in it. Everything that reads the
// host's state goes through a `Host` (host.h), so the same values serve the real host and the
// in-memory fake.
//
// Thread-safety: values; a const value may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"

namespace tunnel::network {

class Host;

// 0 unspecified (both families), 1 IPv4, 2 IPv6.
enum class IPVersion : int64_t { kUnspecified = 0, kIPv4 = 1, kIPv6 = 2 };

// "unspecified", "IPv4", "IPv6", else "unknown".
std::string String(IPVersion v);
// AF_UNSPEC, AF_INET or AF_INET6 (the host's numbering); -1 for any other value.
int AddressFamily(IPVersion v);
// IPv4 for an IPv4 or IPv4-mapped address, else IPv6.
IPVersion VersionOf(const netaddr::Addr& a);

// A platform's identity of one interface.
class PlatformInterface {
 public:
  virtual ~PlatformInterface() = default;
  virtual rt::Result<int> getIndex() const = 0;
  virtual uint64_t getInterfaceID() const = 0;
  virtual std::string String() const = 0;
};

// Linux: the interface index is the identity.
class LinuxInterface final : public PlatformInterface {
 public:
  explicit LinuxInterface(int index) : index_(index) {}
  rt::Result<int> getIndex() const override { return index_; }
  uint64_t getInterfaceID() const override { return static_cast<uint64_t>(index_); }
  // "LUID:[%d]" with the index.
  std::string String() const override;

 private:
  int index_;
};

class Interface {
 public:
  Interface() = default;
  explicit Interface(std::shared_ptr<const network::PlatformInterface> p)
      : PlatformInterface(std::move(p)) {}
  // The Interface of a Linux interface index.
  static Interface FromIndex(int index);

  // The platform identifier (0 when there is no platform interface).
  uint64_t GetID() const;
  bool IsEqual(const Interface& other) const { return GetID() == other.GetID(); }
  // The interface index, or an error when there is no platform interface.
  rt::Result<int> Index() const;
  // The interface's addresses as prefixes (unmasked, IPv4-mapped ones as IPv4), in the host's
  // order: all of them for kUnspecified, else those of the version. Errors: "get index: %w",
  // "get interface by index: %w", "interface addrs: %w".
  rt::Result<std::vector<netaddr::Prefix>> GetAddrs(Host& host, IPVersion v) const;
  // "PlatformInterface:[[LUID:[7]]]", or "PlatformInterface:[<nil>]".
  std::string String() const;

  std::shared_ptr<const network::PlatformInterface> PlatformInterface;
};

}  // namespace tunnel::network
