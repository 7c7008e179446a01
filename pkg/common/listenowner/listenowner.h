// Who owns a local TCP listener.
//
// The agent's loopback ports are above 1024: while the agent is down (at boot, in a restart,
// after a crash) any local user may bind them and receive what a client sends there, passwords
// and activation codes included. A client that talks to the agent therefore asks the kernel who
// owns the listening socket first and sends nothing unless root does.
//
// The owner comes from the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag), else from
// /proc/thread-self/net/tcp and tcp6. Both are read in the calling thread's network namespace.
// Every listener that could take a connection to the address counts: one bound to the address
// itself, to its family's wildcard, or to the IPv6 wildcard without IPV6_V6ONLY (and to the
// IPv4-mapped form) for an IPv4 address. All of them must be root's, since which one the kernel
// picks is not ours to predict.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"

namespace listenowner {

struct Listener {
  netaddr::AddrPort local;  // the bound address and port
  uid_t uid = 0;            // the owner of the socket
  bool v6only = false;      // an IPv6 socket that takes no IPv4 connections
};

enum class Source {
  kAuto,      // socket diagnostics, else /proc
  kSockDiag,  // socket diagnostics only
  kProcNet,   // /proc/thread-self/net/tcp{,6} only
};

// Every TCP socket in the listening state, IPv4 and IPv6.
rt::Result<std::vector<Listener>> Listeners(Source source = Source::kAuto);

// The listeners of /proc/net/tcp (`v6` false) or /proc/net/tcp6 text. Lines that do not parse
// are an error: a table we cannot read is no evidence of who listens.
rt::Result<std::vector<Listener>> ParseProcNetTCP(std::string_view text, bool v6);

// The listeners among `all` that could take a connection to `addr`.
std::vector<Listener> ListenersFor(const std::vector<Listener>& all, const netaddr::AddrPort& addr);

// Succeeds when at least one listener could take a connection to `addr` and every such listener
// is root's. Errors: "no TCP listener on <addr>", "the listener on <addr> belongs to uid <n>, not
// to root", and the failure to read the table.
rt::Error RequireRootListener(const netaddr::AddrPort& addr, Source source = Source::kAuto);

}  // namespace listenowner
