#include "cmd/kalto/app.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cctype>
#include <ostream>

#include "pkg/common/utils/helpers.h"
#include "pkg/rt/process.h"

namespace kalto {
namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The flag's value when it holds anything, trimmed (so blanks alone mean "no password" without
// looking further); otherwise the environment variable, trimmed.
std::string DeactivationPassword(const std::string& flag, const Env& env) {
  if (!flag.empty()) return utils::TrimSpace(flag);
  auto v = env.getenv(DeactivationCodeEnvName());
  return v ? utils::TrimSpace(*v) : std::string();
}

// Returns the action's error text, or "" on success.
std::string Deactivate(const std::string& password, bool enc, const Env& env) {
  message::Request req;
  req.Type = message::TypeDeactivationRequest;
  req.EndID = static_cast<uint32_t>(rt::RandInt63() >> 31);
  req.DeactivationRequest = message::DeactivationRequest{password};

  tcpclient::ClientOptions opts = env.client;
  if (env.check_agent) {
    opts.check_peer = [&env](const netaddr::AddrPort& peer) -> rt::Error {
      if (rt::Error err = env.check_agent(peer)) {
        return rt::Errorf("not the agent service, nothing sent: %w", err);
      }
      return {};
    };
  }
  tcpclient::AgentClient client(tcpclient::Client(AgentAddress(env), opts));
  auto resp = client.SendReceiveAgentRequest(rt::Context(), req);
  if (!resp) {
    return fmt::format("Deactivation Error: send-receive agent request: {}", resp.error().text());
  }
  if (!resp->DeactivationResponse) {
    // The agent always answers with a deactivation part; anything else is not an outcome.
    return "Deactivation Error: the agent's answer holds no deactivation outcome";
  }
  const auto& d = *resp->DeactivationResponse;
  if (enc) {
    *env.out << d.ErrCode << "\n";
    return {};
  }
  if (d.Error.empty()) {
    *env.out << "Deactivation Successful.\n";
    return {};
  }
  return "Deactivation Error: " + d.Error;
}

}  // namespace

std::string AgentAddress(const Env& env) {
  auto v = env.getenv(std::string(kAgentAddressEnv));
  return v && !v->empty() ? *v : std::string(kAgentAddress);
}

std::string DeactivationCodeEnvName() { return Upper(kProductID) + "_DEACTIVATION_CODE"; }

int Main(int argc, const char* const* argv, const Env& env) {
  const std::string name =
      argc > 0 && argv[0][0] != 0 ? utils::BinaryNameFromPath(argv[0]) : utils::GetBinaryName();
  CLI::App app(fmt::format("Command line utility for {}", kProductID), name);
  app.set_version_flag("--version,-v", fmt::format("{} version {}", name, kVersion));
  app.footer(fmt::format(
      "The password may also be given in the environment variable {}, which keeps it out of "
      "the process list.",
      DeactivationCodeEnvName()));

  // Four command slots; this build fills only the third. The empty ones have no name, so the
  // help listing leaves them out rather than print a nameless group.
  app.add_subcommand("", "")->group("");  // activation: empty in this build
  app.add_subcommand("", "")->group("");  // verify activation: empty in this build
  CLI::App* deact = app.add_subcommand(
      "deactivate", fmt::format("Deactivates an already activated {}.", kProductID));
  deact->alias("deact");
  app.add_subcommand("", "")->group("");  // diagnostics: empty in this build

  std::string password;
  bool enc = false;
  deact->add_option("--password,-p", password, fmt::format("{} Deactivation Password", kProductID));
  // Any occurrence selects numeric output, whatever value it is given.
  deact->add_flag("--enc", enc, "Deactivation En-Coded Output")->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *env.out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    *env.out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion&) {
    *env.out << app.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    *env.err << e.what() << "\n";
    return 1;
  }

  if (!deact->parsed()) {
    *env.out << app.help();
    return 0;
  }
  const bool enc_given = deact->count("--enc") > 0;
  std::string err = Deactivate(DeactivationPassword(password, env), enc_given, env);
  if (!err.empty()) {
    *env.err << err << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kalto
