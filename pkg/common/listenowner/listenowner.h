// Who owns a local TCP listener, and who holds a local UDP port.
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
// UDP: the tunnel binds fixed ports (the heartbeat's, the ESP session's) that any local user could
// bind first. When such a bind fails, the error names the holders of the port, their uid from
// the same tables and their pid from the processes' open descriptors (/proc/<pid>/fd), so that
// the log shows who is in the way.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"

namespace listenowner {

// A socket of the tables: a TCP listener, or any bound UDP socket.
struct Listener {
  netaddr::AddrPort local;  // the bound address and port
  uid_t uid = 0;            // the owner of the socket
  bool v6only = false;      // an IPv6 socket that takes no IPv4 connections
  uint64_t inode = 0;       // the socket's inode (0: unknown)
};

enum class Protocol { kTCP, kUDP };

enum class Source {
  kAuto,      // socket diagnostics, else /proc
  kSockDiag,  // socket diagnostics only
  kProcNet,   // /proc/thread-self/net/tcp{,6} only
};

// Every TCP socket in the listening state, or every UDP socket, IPv4 and IPv6.
rt::Result<std::vector<Listener>> Listeners(Source source = Source::kAuto,
                                            Protocol proto = Protocol::kTCP);

// The TCP listeners or the UDP sockets of /proc/net/{tcp,udp} (`v6` false) or
// /proc/net/{tcp6,udp6} text. Lines that do not parse are an error: a table we cannot read is no
// evidence of who listens.
rt::Result<std::vector<Listener>> ParseProcNet(std::string_view text, bool v6,
                                               Protocol proto = Protocol::kTCP);

// The listeners among `all` that could take a connection to `addr`.
std::vector<Listener> ListenersFor(const std::vector<Listener>& all, const netaddr::AddrPort& addr);

// The sockets among `all` whose binding keeps a bind of `addr` from succeeding: those that could
// take its traffic, and for a wildcard `addr` every socket of its family on the port.
std::vector<Listener> HoldersOf(const std::vector<Listener>& all, const netaddr::AddrPort& addr);

// The processes that have the socket of `inode` open, in /proc order (empty when none is seen).
std::vector<pid_t> PidsOf(uint64_t inode);

// Who holds `addr` for `proto`, for an error text: "uid 65534 pid 812", several joined by ", ",
// "pid ?" where no process shows the socket; "" when the tables name no holder or cannot be read.
std::string DescribeHolders(const netaddr::AddrPort& addr, Protocol proto);

// Succeeds when at least one listener could take a connection to `addr` and every such listener
// is root's. Errors: "no TCP listener on <addr>", "the listener on <addr> belongs to uid <n>, not
// to root", and the failure to read the table.
rt::Error RequireRootListener(const netaddr::AddrPort& addr, Source source = Source::kAuto);

}  // namespace listenowner
