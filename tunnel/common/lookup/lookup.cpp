/*
 * Resolves a host name to addresses of one family through c-ares, blocking the caller until there
 * is an answer, an error or the end of the context. Host opens a channel and starts the query,
 * Drive polls the channel's sockets, and OnAddrInfo, called back from within c-ares, fills the
 * Result on Host's stack. That Result must therefore outlive the query.
 */
#include "tunnel/common/lookup/lookup.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

namespace tunnel::common::lookup {
namespace {

struct Result {
  int family = AF_INET;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<netaddr::Addr> addrs;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* out = static_cast<Result*>(arg);
  out->done = true;
  out->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      auto ap = netaddr::AddrPortFromSockaddr(n->ai_addr, n->ai_addrlen);
      if (!ap) continue;
      netaddr::Addr a = ap->Addr().Unmap();
      if ((out->family == AF_INET) != a.Is4()) continue;
      if (std::find(out->addrs.begin(), out->addrs.end(), a) == out->addrs.end()) {
        out->addrs.push_back(a);
      }
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

// Drives the channel until the lookup's callback has run or `ctx` ends.
void Drive(const rt::Context& ctx, ares_channel channel, const Result& result,
           std::chrono::milliseconds cancelCheck) {
  while (!result.done) {
    if (ctx.IsDone()) {
      // Runs the callback with ARES_ECANCELLED before the channel goes.
      ares_cancel(channel);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      fds[n++] = pollfd{socks[i], ev, 0};
    }
    // Caps the wait at cancelCheck when c-ares's own next deadline is later, so the end of ctx is
    // noticed even while no socket stirs.
    timeval max{0, static_cast<suseconds_t>(cancelCheck.count() * 1000)};
    timeval tv{};
    ares_timeout(channel, &max, &tv);
    int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    // At least 1 ms: a remainder of 900 us is cut to 0 above, and the loop would spin until the
    // deadline.
    int rc = poll(fds, n, std::max(ms, 1));
    if (rc <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; i++) {
      // Errors and hang-ups are passed on as readable, so that c-ares meets the failure itself;
      // ignored, they would make poll return at once again and again.
      ares_socket_t r =
          (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
}

}  // namespace

rt::Result<std::vector<netaddr::Addr>> Host(const rt::Context& ctx, const std::string& name,
                                            int family, const Options& opts) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  if (rt::Error err = ctx.Err()) return tl::unexpected(err);

  // One channel per lookup keeps lookups independent of each other; a channel costs a socket and
  // a read of resolv.conf, next to a network round trip.
  ares_channel channel = nullptr;
  ares_options options{};
  if (int rc = ares_init_options(&channel, &options, 0); rc != ARES_SUCCESS) {
    return tl::unexpected(rt::Errorf("lookup %s: %s", name, ares_strerror(rc)));
  }
  if (!opts.Servers.empty()) {
    std::string csv;
    for (const auto& s : opts.Servers) {
      if (!csv.empty()) csv += ',';
      csv += s.String();
    }
    if (int rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
      ares_destroy(channel);
      return tl::unexpected(rt::Errorf("lookup %s: %s", name, ares_strerror(rc)));
    }
  }
  Result result;
  result.family = family;
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  // The callback may run before this call returns, for example for a literal address; Drive then
  // finds done set and returns without polling.
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnAddrInfo, &result);
  Drive(ctx, channel, result, opts.CancelCheck);
  ares_destroy(channel);

  // Comes before the status, so a cancelled lookup returns the context's error and not c-ares's
  // text, even if an answer arrived just before.
  if (rt::Error err = ctx.Err()) return tl::unexpected(err);
  // A successful answer whose addresses were all filtered out by family also counts as no such
  // host.
  if (result.status == ARES_ENOTFOUND || result.status == ARES_ENODATA ||
      (result.status == ARES_SUCCESS && result.addrs.empty())) {
    return tl::unexpected(rt::Errorf("lookup %s: no such host", name));
  }
  if (result.status != ARES_SUCCESS) {
    return tl::unexpected(rt::Errorf("lookup %s: %s", name, ares_strerror(result.status)));
  }
  return result.addrs;
}

}  // namespace tunnel::common::lookup
