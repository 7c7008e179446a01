// The command-line utility: `kalto deactivate [--password P] [--enc]`.
//
// The program is `Main` with the process's streams, environment and the agent's fixed address;
// tests run it in-process against a fake agent on another port.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "pkg/clients/tcp/client.h"
#include "pkg/version/version.h"

namespace kalto {

inline constexpr std::string_view kVersion = version::kProductVersion;
inline constexpr char kProductID[] = "velmoqiro";
inline constexpr char kAgentAddress[] = "127.0.0.1:8005";

struct Env {
  std::ostream* out;
  std::ostream* err;
  // The value of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::string agent_address = kAgentAddress;
  tcpclient::ClientOptions client;
};

// "VELMOQIRO_DEACTIVATION_CODE"
std::string DeactivationCodeEnvName();

// Runs the utility; returns the process's exit code.
int Main(int argc, const char* const* argv, const Env& env);

}  // namespace kalto
