// The command-line utility: `kalto deactivate [--password P] [--enc]`.
//
// The program is `Main` with the process's streams and environment. The agent's address is
// 127.0.0.1:8005 unless ZELT_CLI_ADDR ("host:port" with a loopback IP address, as the agent itself
// requires) names another, which is how tests point it at an agent of their own on a free port;
// any other value is refused with exit code 2 before anything connects, since a remote host's
// wildcard listener owned by root there would pass the owner check below. Whatever the address,
// nothing is sent unless the socket listening there is root's: a local user who took the port
// while the agent was down must not receive the deactivation password.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "cmd/zeltd/config/env.h"
#include "pkg/clients/tcp/client.h"
#include "pkg/common/listenowner/listenowner.h"
#include "pkg/version/version.h"

namespace kalto {

inline constexpr std::string_view kVersion = version::kProductVersion;
inline constexpr char kProductID[] = "velmoqiro";
inline constexpr char kAgentAddress[] = "127.0.0.1:8005";
// The agent reads the same variable for the address it listens on.
inline constexpr std::string_view kAgentAddressEnv = config::env::kCLIAddr;

struct Env {
  std::ostream* out;
  std::ostream* err;
  // The value of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Judges the connected agent before the request goes out; an error sends nothing.
  std::function<rt::Error(const netaddr::AddrPort&)> check_agent = [](const netaddr::AddrPort& a) {
    return listenowner::RequireRootListener(a);
  };
  tcpclient::ClientOptions client;
};

// ZELT_CLI_ADDR when set and not empty, else kAgentAddress. Fails with
// "ZELT_CLI_ADDR:[<value>]: not a loopback address and port".
rt::Result<std::string> AgentAddress(const Env& env);

// "VELMOQIRO_DEACTIVATION_CODE"
std::string DeactivationCodeEnvName();

// Runs the utility; returns the process's exit code: 0, 1 for a failed deactivation or a usage
// error, 2 for a refused ZELT_CLI_ADDR.
int Main(int argc, const char* const* argv, const Env& env);

}  // namespace kalto
