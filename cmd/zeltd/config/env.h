// Environment variables that move the agent's loopback addresses and its controller, for tests and
// for a local stack beside an installed agent. Nothing in a normal installation sets them: the
// service listens on 127.0.0.1:8004 (UI) and 127.0.0.1:8005 (CLI) and reaches the controller below
// the built-in domain suffix.
//
//   ZELT_UI_ADDR        the UI server's listen address, "host:port" with a loopback IP address
//                       ("127.0.0.1:41234", "[::1]:41234"); the tray application connects there
//   ZELT_CLI_ADDR       the same for the CLI server; the command-line utility connects there
//   ZELT_DOMAIN_SUFFIX  the controller's domain suffix, "." and a host name with an optional port
//                       (".localhost:41234"), put after the domain prefix in use
//
// An unset or empty variable leaves the built-in value. The agent reads them once, in `Get`, and
// refuses a value that is not of its form (an address that is not loopback would open the local
// protocols to the network); the command-line utility refuses a ZELT_CLI_ADDR that is not
// loopback as well (it would send the deactivation password off the machine). Header-only, so
// that every program that meets the agent can name them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"

namespace config::env {

inline constexpr std::string_view kUIAddr = "ZELT_UI_ADDR";
inline constexpr std::string_view kCLIAddr = "ZELT_CLI_ADDR";
inline constexpr std::string_view kDomainSuffix = "ZELT_DOMAIN_SUFFIX";

// `value` of the variable `name` when it is "host:port" with a loopback IP address; else the
// error "<name>:[<value>]: not a loopback address and port".
inline rt::Result<std::string> LoopbackAddr(std::string_view name, const std::string& value) {
  auto ap = netaddr::ParseAddrPort(value);
  if (!ap || !ap->Addr().IsLoopback()) {
    return rt::Errorf("%s:[%s]: not a loopback address and port", name, value);
  }
  return value;
}

}  // namespace config::env
