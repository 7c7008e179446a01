// DNS settings of the virtual adapter while a tunnel session is up.
//
// `SetDNSConfig` makes the host send name queries for the session's domains (or all names) to the
// enterprise's servers; `UnsetDNSConfig` takes that back. Two Linux forms:
// - systemd-resolved, over D-Bus, where it runs for this network namespace: per-link servers
//   (IPv4 ones) and domains on the adapter (search domains as search domains, other match domains
//   as routing-only domains, "." routing-only for all names); unset reverts the link. The kernel
//   removes the link with the adapter, and resolved forgets its settings with it, so nothing
//   outlives a killed process.
// - /etc/resolv.conf, managed as resolvconf does: the session's servers come first (alone when all
//   names go through the tunnel, else before the host's own), its domains first in the search
//   list, the host's options kept. The original file (or symlink) is saved beside it first and put
//   back by unset, by the destructor, and, after a crash or kill, by the next handler that is
//   built on the same path (a lock held while the settings are in place tells a live owner from a
//   dead one). A file that someone else (a DHCP client) wrote over ours meanwhile is the host's
//   newer one: it stays, and a later set merges with it. A file mounted over the path (the
//   resolv.conf of an `ip netns exec` namespace) is rewritten in place and keeps a copy and a
//   lock of its own, apart from those of the file underneath.
//
// Thread-safety: a handler's operations may be called from any thread; calls are serialised.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"
#include "tunnel/network/interface.h"

namespace tunnel::network {

struct DNSConfig {
  std::vector<netaddr::Addr> Servers;  // in order of preference
  bool RouteAllDomains = false;        // every name goes to these servers
  std::vector<std::string> MatchDomains;
  std::vector<std::string> SearchDomains;
};

class platformDNSHandler {
 public:
  virtual ~platformDNSHandler() = default;
  // Replaces the adapter's IPv4 name servers and domains. Error "luid set dns: %w".
  virtual rt::Error SetDNSConfig(const DNSConfig& cfg, const Interface& intf) = 0;
  // Clears both. Error "luid flush dns: %w".
  virtual rt::Error UnsetDNSConfig(const Interface& intf) = 0;
};

// Fails unless every search and match domain is a host name: labels of letters, digits, '-' and
// '_' (1 to 63 each, no '-' at either end) joined by single dots, at most 253 characters, one final
// dot allowed. The domains come from the controller and are written into /etc/resolv.conf or
// systemd-resolved's settings, where a blank, line end or other control byte would add resolver
// directives of the sender's choosing. Both handlers check before they change anything.
// Error: "invalid DNS domain \"<domain, control bytes escaped>\": <why>".
rt::Error CheckDNSDomains(const DNSConfig& cfg);

// The domain list that is applied: the search domains in order, then "." when all names are
// routed, else every match domain that is not a search domain, each once.
std::vector<std::string> DNSDomainList(const DNSConfig& cfg);
// The IPv4 servers (IPv4-mapped ones as IPv4), in order, as text; IPv6 servers are not set.
std::vector<std::string> DNSServerList(const DNSConfig& cfg);

struct ResolvConfOptions {
  std::string path = "/etc/resolv.conf";
  // Where the original is kept while the settings are in place; beside `path` when empty (it
  // must be on the same file system for the original to come back by rename), under a name of
  // its own for a file mounted over `path`.
  std::string saved_path;
};

// Builds the handler and first puts back an original that a dead owner left saved.
std::unique_ptr<platformDNSHandler> NewResolvConfDNSHandler(ResolvConfOptions opts = {});
// Puts back a saved original unless a live handler holds it (EWOULDBLOCK then): true when there
// was one (put back, or dropped when a file of the host's had replaced ours), false when none.
rt::Result<bool> RestoreResolvConf(const ResolvConfOptions& opts);

struct ResolvedOptions {
  // A D-Bus address ("unix:path=..."); the system bus when empty.
  std::string bus_address;
};

// A handler over systemd-resolved; an error when it does not run on the bus or serves another
// network namespace than the calling thread's.
rt::Result<std::unique_ptr<platformDNSHandler>> NewResolvedDNSHandler(ResolvedOptions opts = {});

// systemd-resolved when it runs for the calling thread's network namespace, else /etc/resolv.conf
// (see NewResolvConfDNSHandler).
std::unique_ptr<platformDNSHandler> NewPlatformDNSHandler(ResolvConfOptions opts = {});

}  // namespace tunnel::network
