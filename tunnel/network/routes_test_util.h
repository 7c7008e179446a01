// Helpers shared by the route and gateway-monitor tests over the fake host and the real kernel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/chan.h"
#include "tunnel/network/monitor.h"
#include "tunnel/network/routes.h"

namespace tunnel::network::testing {

inline Route MakeRoute(const char* dst, const char* hop, int index, int64_t metric = 0) {
  Route r;
  r.Destination = netaddr::MustParsePrefix(dst);
  r.NextHop = netaddr::MustParseAddr(hop);
  r.Interface = Interface::FromIndex(index);
  r.Metric = metric;
  return r;
}

// The monitor's next event, or nullopt once its channel is closed; fails the test after 10 s.
inline std::optional<BestRouterGatewaysUpdateEvent> NextEvent(
    const rt::Chan<BestRouterGatewaysUpdateEvent>& ch) {
  std::optional<BestRouterGatewaysUpdateEvent> got;
  bool timed_out = false;
  rt::Select()
      .Recv(ch, [&](std::optional<BestRouterGatewaysUpdateEvent> e) { got = std::move(e); })
      .After(std::chrono::seconds(10), [&] { timed_out = true; })
      .Wait();
  if (timed_out) ADD_FAILURE() << "no event within 10 s";
  return got;
}

}  // namespace tunnel::network::testing
