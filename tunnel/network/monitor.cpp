/*
 * Watches the host's address and route changes and sends an event when the best default gateways,
 * or the addresses on their interfaces, differ from the last known state. Two sources turn host
 * callbacks into channel messages, and one thread receives both, rereads the affected IP version
 * and compares it with the stored state. Start must register the sources before it takes the
 * baseline and launches the thread. Stop first releases blocked senders, then ends the sources,
 * joins the thread and closes the output channel.
 */
#include "tunnel/network/monitor.h"

#include <cstdint>

namespace tunnel::network {

std::string BestRouterGatewaysUpdateEvent::String() const {
  std::string list = "[";
  for (size_t i = 0; i < BestRouterGateways.size(); ++i) {
    if (i) list += " ";
    list += BestRouterGateways[i].String();
  }
  list += "]";
  return rt::Sprintf("IPVersion:[%s] BestRouterGateways:%v", network::String(IPVersion), list);
}

std::string InterfaceAddr::String() const {
  return rt::Sprintf("Interface:[%s] Address:[%s]", Interface.String(), Address);
}

std::string IPAddrChangeEvent::String() const {
  return rt::Sprintf("MonitorEventType:[%s] InterfaceAddr:[%s]", network::String(MonitorEventType),
                     InterfaceAddr.String());
}

std::string RouteChangeEvent::String() const {
  return rt::Sprintf("MonitorEventType:[%s] Route:[%s]", network::String(MonitorEventType),
                     Route.String());
}

namespace {

// Keeps the gateways that share the lowest effective metric, in route order. With metrics 100, 50,
// 50 the first is collected, then dropped when 50 lowers the minimum, and the last two are
// returned. No usable route gives an empty list, not an error.
rt::Result<std::vector<Gateway>> getBestGateways(Host& host, IPVersion v) {
  auto routes = GetDefaultRoutes(host, v);
  if (!routes) return rt::Errorf("get routes: %w", routes.error());
  std::vector<Gateway> best;
  int64_t min = 0xFFFFFFFF;
  for (const Route& r : *routes) {
    // An on-link default route has no router address to report, so it doesn't compete, however low
    // its metric.
    if (!r.NextHop.IsValid() || r.NextHop.IsUnspecified()) continue;
    const int64_t m = r.GetEffectiveMetric(host);
    if (m < min) {
      best.clear();
      min = m;
    }
    if (m == min) best.push_back(Gateway{r.NextHop, r.Interface});
  }
  return best;
}

}  // namespace

// Pairs each best gateway with the set of addresses on its interface, keyed by gateway address and
// interface ID. Using a set means that the order in which the host lists addresses can't look like
// a change.
rt::Result<BestRouterGatewaysChangeMonitor::bestRoutersData> getGatewayData(Host& host,
                                                                            IPVersion v) {
  auto gws = getBestGateways(host, v);
  if (!gws) return rt::Errorf("get effective default route gateways: %w", gws.error());
  BestRouterGatewaysChangeMonitor::bestRoutersData d;
  d.gws = std::move(*gws);
  for (const Gateway& gw : d.gws) {
    auto addrs = gw.Interface.GetAddrs(host, v);
    // The gateway stays in gws but gets no ctx entry. HandleChange compares ctx alone, so such a
    // gateway doesn't take part in the comparison.
    if (!addrs) continue;
    d.ctx[{gw.Addr, gw.Interface.GetID()}] = common::Set<netaddr::Prefix>::FromSlice(*addrs);
  }
  return d;
}

// One change source (the platform monitor): a host watch feeding one input channel.
class BestRouterGatewaysChangeMonitor::Source {
 public:
  using Register = std::function<rt::Result<std::unique_ptr<Watch>>()>;
  Source(Register reg, std::function<void()> close_channel)
      : register_(std::move(reg)), close_(std::move(close_channel)) {}

  rt::Error start() {
    auto w = register_();
    if (!w) return w.error();
    watch_ = std::move(*w);
    return {};
  }

  // Unregisters (no callback runs afterwards), then closes the channel.
  rt::Error stop() {
    if (watch_) {
      // On failure the watch is kept and the channel stays open, because callbacks may still be
      // sending on it.
      if (rt::Error err = watch_->Stop()) return rt::Errorf("unregister: %w", err);
      watch_.reset();
    }
    close_();
    return {};
  }

 private:
  Register register_;
  std::function<void()> close_;
  std::unique_ptr<Watch> watch_;
};

BestRouterGatewaysChangeMonitor::BestRouterGatewaysChangeMonitor(
    common::Logger* logger, IPVersion ipVersion, rt::Chan<BestRouterGatewaysUpdateEvent> event,
    Host& host)
    : logger_(logger ? logger : &null_logger_),
      host_(host),
      event_(std::move(event)),
      ipVersion_(ipVersion) {
  // The callbacks capture their own channel handles instead of the monitor, so they touch none of
  // its members.
  auto addr_ch = ipAddrChangeEvent_;
  auto route_ch = routeChangeEvent_;
  auto quit = quit_;
  ipAddrChangeMonitor_ = std::make_unique<Source>(
      [this, addr_ch, quit] {
        return host_.WatchAddrs([addr_ch, quit](MonitorEventType t, const HostAddr& a) {
          IPAddrChangeEvent ev{t, InterfaceAddr{Interface::FromIndex(a.if_index), a.prefix.Addr()}};
          // Waiting on quit as well lets a callback give up once Stop or the destructor has begun.
          // Otherwise it could block on a channel nobody reads and hold up the unregistering.
          rt::Select().Send(addr_ch, std::move(ev), [](bool) {}).Recv(quit, [](auto) {}).Wait();
        });
      },
      [addr_ch]() mutable { addr_ch.Close(); });
  routeChangeMonitor_ = std::make_unique<Source>(
      [this, route_ch, quit] {
        return host_.WatchRoutes([route_ch, quit](MonitorEventType t, const HostRoute& r) {
          Route route;
          route.Destination = r.destination;
          route.NextHop = r.next_hop;
          route.Interface = Interface::FromIndex(r.if_index);
          route.Metric = r.metric;
          RouteChangeEvent ev{t, std::move(route)};
          rt::Select().Send(route_ch, std::move(ev), [](bool) {}).Recv(quit, [](auto) {}).Wait();
        });
      },
      [route_ch]() mutable { route_ch.Close(); });
}

std::unique_ptr<BestRouterGatewaysChangeMonitor> NewBestRouterGatewaysChangeMonitor(
    common::Logger* logger, IPVersion ipVersion, rt::Chan<BestRouterGatewaysUpdateEvent> event,
    Host& host) {
  return std::make_unique<BestRouterGatewaysChangeMonitor>(logger, ipVersion, std::move(event),
                                                           host);
}

BestRouterGatewaysChangeMonitor::~BestRouterGatewaysChangeMonitor() {
  if (started_ && !stopped_) Stop();
  // A failed Stop leaves the registrations to their destructors and the task to end here.
  quit_.Close();
  // The sources go before their channels are closed, so that no callback sends on a closed
  // channel. Closing both channels then ends Run and lets the join finish. After a successful Stop
  // these channels are closed a second time, so this relies on Close accepting repeats.
  ipAddrChangeMonitor_.reset();
  routeChangeMonitor_.reset();
  ipAddrChangeEvent_.Close();
  routeChangeEvent_.Close();
  if (task_.joinable()) task_.join();
}

rt::Error BestRouterGatewaysChangeMonitor::Start() {
  if (rt::Error err = ipAddrChangeMonitor_->start()) {
    return rt::Errorf("ipAddrChangeMonitor start: %w",
                      rt::Errorf("register addr change cbk: %w", err));
  }
  if (rt::Error err = routeChangeMonitor_->start()) {
    // Undoes the first registration. started_ is still false here, so neither Stop nor the
    // destructor would call stop for it.
    ipAddrChangeMonitor_->stop();
    return rt::Errorf("routeChangeMonitor start: %w",
                      rt::Errorf("register route change cbk: %w", err));
  }
  // The baseline is computed before Start returns (after registering, so no change is missed):
  // a change made once Start has returned is always judged against the state before it.
  auto initial = [&](IPVersion v, rt::FormatString<rt::Error> fmt) {
    auto d = getGatewayData(host_, v);
    if (!d) {
      logger_->Errorf(fmt, d.error());
      // A failed read is logged but doesn't fail Start. The empty entry keeps this version
      // monitored, since HandleChange ignores versions without one.
      curBestRoutersData_[v] = bestRoutersData{};
    } else {
      curBestRoutersData_[v] = std::move(*d);
    }
  };
  if (ipVersion_ == IPVersion::kUnspecified || ipVersion_ == IPVersion::kIPv4) {
    initial(IPVersion::kIPv4, "Get v4 Gateway Ctxs Error:[%s]");
  }
  if (ipVersion_ == IPVersion::kUnspecified || ipVersion_ == IPVersion::kIPv6) {
    initial(IPVersion::kIPv6, "Get v6 Gateway Ctxs Error:[%s]");
  }
  started_ = true;
  // Launched last because the thread uses curBestRoutersData_ without a lock, and the baseline
  // must be complete by then.
  task_ = std::thread([this] { Run(); });
  return {};
}

rt::Error BestRouterGatewaysChangeMonitor::Stop() {
  if (!started_ || stopped_) return {};
  quit_.Close();
  // Both sources are stopped even if the first fails. On an error the thread isn't joined and
  // stopped_ stays false, so a later call tries again.
  rt::Error route_err = routeChangeMonitor_->stop();
  rt::Error addr_err = ipAddrChangeMonitor_->stop();
  if (route_err) return rt::Errorf("routeChangeMonitor stop: %w", route_err);
  if (addr_err) return rt::Errorf("ipAddrChangeMonitor stop: %w", addr_err);
  task_.join();
  stopped_ = true;
  // Closed after the join, because the thread is the one that sends on it.
  event_.Close();
  return {};
}

// Runs until both input channels have reported their closing. A closed channel is left out of the
// next select, where it would be ready at once every time and make the loop spin.
void BestRouterGatewaysChangeMonitor::Run() {
  bool addr_open = true, route_open = true;
  while (addr_open || route_open) {
    std::optional<IPVersion> changed;
    rt::Select sel;
    if (addr_open) {
      sel.Recv(ipAddrChangeEvent_, [&](std::optional<IPAddrChangeEvent> ev) {
        if (!ev) {
          addr_open = false;
          return;
        }
        changed = VersionOf(ev->InterfaceAddr.Address);
      });
    }
    if (route_open) {
      sel.Recv(routeChangeEvent_, [&](std::optional<RouteChangeEvent> ev) {
        if (!ev) {
          route_open = false;
          return;
        }
        // Other routes can't change the default gateway and are skipped. Address changes aren't
        // filtered by interface, so they all lead to a reread.
        if (ev->Route.IsDefault()) changed = VersionOf(ev->Route.Destination.Addr());
      });
    }
    sel.Wait();
    if (changed) HandleChange(*changed);
  }
}

void BestRouterGatewaysChangeMonitor::HandleChange(IPVersion v) {
  auto cur = curBestRoutersData_.find(v);
  // Start made entries for the selected versions only, so a change in the other one ends here.
  if (cur == curBestRoutersData_.end()) return;
  auto d = getGatewayData(host_, v);
  if (!d) {
    logger_->Errorf("Get Gateway Ctxs Error:[%s]", d.error());
    // The stored state is kept, so the next successful read is judged against the last good one.
    return;
  }
  bool same = cur->second.ctx.size() == d->ctx.size();
  for (auto it = cur->second.ctx.begin(); same && it != cur->second.ctx.end(); ++it) {
    auto n = d->ctx.find(it->first);
    same = n != d->ctx.end() && n->second.IsEqual(it->second);
  }
  if (!same) {
    BestRouterGatewaysUpdateEvent ev{v, d->gws};
    rt::Select().Send(event_, std::move(ev), [](bool) {}).Recv(quit_, [](auto) {}).Wait();
  }
  cur->second = std::move(*d);
}

}  // namespace tunnel::network
