#include "cmd/kalto/app.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cctype>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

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

// Lists the four command slots in their order, the empty ones as entries without a name or text;
// CLI11's own listing leaves nameless commands out.
class SlotFormatter final : public CLI::Formatter {
 public:
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    const std::vector<const CLI::App*> slots = app->get_subcommands({});
    if (slots.empty()) return {};
    std::stringstream out;
    out << "\nSubcommands:\n";
    for (const CLI::App* slot : slots) {
      if (slot->get_name().empty()) {
        out << "\n";
      } else if (mode == CLI::AppFormatMode::All) {
        out << slot->help(slot->get_name(), CLI::AppFormatMode::Sub) << "\n";
      } else {
        out << make_subcommand(slot);
      }
    }
    return out.str();
  }
};

// Returns the action's error text, or "" on success.
std::string Deactivate(const std::string& address, const std::string& password, bool enc,
                       const Env& env) {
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
  tcpclient::AgentClient client(tcpclient::Client(address, opts));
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

rt::Result<std::string> AgentAddress(const Env& env) {
  auto v = env.getenv(std::string(kAgentAddressEnv));
  if (!v || v->empty()) return std::string(kAgentAddress);
  return config::env::LoopbackAddr(kAgentAddressEnv, *v);
}

std::string DeactivationCodeEnvName() { return Upper(kProductID) + "_DEACTIVATION_CODE"; }

int Main(int argc, const char* const* argv, const Env& env) {
  const std::string name =
      argc > 0 && argv[0][0] != 0 ? utils::BinaryNameFromPath(argv[0]) : utils::GetBinaryName();
  CLI::App app(fmt::format("Command line utility for {}", kProductID), name);
  app.formatter(std::make_shared<SlotFormatter>());
  app.set_version_flag("--version,-v", fmt::format("{} version {}", name, kVersion));
  app.footer(fmt::format(
      "The password may also be given in the environment variable {}, which keeps it out of "
      "the process list.",
      DeactivationCodeEnvName()));

  // Four command slots; this build fills only the third. The empty ones have no name and no
  // text; the help lists them as empty entries in their places.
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
  auto address = AgentAddress(env);
  if (!address) {
    *env.err << address.error().text() << ": nothing sent\n";
    return 2;
  }
  const bool enc_given = deact->count("--enc") > 0;
  std::string err = Deactivate(*address, DeactivationPassword(password, env), enc_given, env);
  if (!err.empty()) {
    *env.err << err << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kalto
