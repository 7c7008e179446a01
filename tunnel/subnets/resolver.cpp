#include "tunnel/subnets/resolver.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include "pkg/rt/error.h"

namespace tunnel::subnets {
namespace {

struct LookupResult {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<netaddr::Addr> addrs;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* out = static_cast<LookupResult*>(arg);
  out->done = true;
  out->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      auto ap = netaddr::AddrPortFromSockaddr(n->ai_addr, n->ai_addrlen);
      if (!ap) continue;
      netaddr::Addr a = ap->Addr().Unmap();
      if (a.Is4() && std::find(out->addrs.begin(), out->addrs.end(), a) == out->addrs.end()) {
        out->addrs.push_back(a);
      }
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

// One c-ares channel per lookup keeps lookups independent of each other; a channel costs a
// socket and a read of resolv.conf, next to a network round trip.
class AresResolver final : public Resolver {
 public:
  explicit AresResolver(SystemResolverOptions opts) : opts_(std::move(opts)) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  }

  rt::Result<std::vector<netaddr::Addr>> LookupIPv4(const rt::Context& ctx,
                                                    const std::string& name) override {
    if (rt::Error err = ctx.Err()) return tl::unexpected(err);
    ares_channel channel = nullptr;
    ares_options options{};
    int optmask = 0;
    if (int rc = ares_init_options(&channel, &options, optmask); rc != ARES_SUCCESS) {
      return tl::unexpected(rt::Errorf("lookup %s: %s", name, ares_strerror(rc)));
    }
    if (!opts_.Servers.empty()) {
      std::string csv;
      for (const auto& s : opts_.Servers) {
        if (!csv.empty()) csv += ',';
        csv += s.String();
      }
      if (int rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
        ares_destroy(channel);
        return tl::unexpected(rt::Errorf("lookup %s: %s", name, ares_strerror(rc)));
      }
    }
    LookupResult result;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnAddrInfo, &result);

    while (!result.done) {
      if (ctx.IsDone()) {
        // Runs the callback with ARES_ECANCELLED before the channel goes.
        ares_cancel(channel);
        break;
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
      timeval max{0, static_cast<suseconds_t>(opts_.CancelCheck.count() * 1000)};
      timeval tv{};
      ares_timeout(channel, &max, &tv);
      int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      int rc = poll(fds, n, std::max(ms, 1));
      if (rc <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (nfds_t i = 0; i < n; i++) {
        ares_socket_t r =
            (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
      }
    }
    ares_destroy(channel);
    if (rt::Error err = ctx.Err()) return tl::unexpected(err);
    if (result.status != ARES_SUCCESS) {
      return tl::unexpected(rt::Errorf("lookup %s: %s", name, ares_strerror(result.status)));
    }
    return result.addrs;
  }

 private:
  SystemResolverOptions opts_;
};

}  // namespace

std::unique_ptr<Resolver> NewSystemResolver(SystemResolverOptions opts) {
  return std::make_unique<AresResolver>(std::move(opts));
}

Resolver& SystemResolver() {
  static AresResolver r{SystemResolverOptions{}};
  return r;
}

}  // namespace tunnel::subnets
