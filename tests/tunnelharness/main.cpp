// tunnel-harness: runs the tunnel handler on this host (or in the network namespace it is started
// in, e.g. by `ip netns exec`) with the gateway information and the profile from a JSON file,
// and writes every event to standard output as one JSON line. Log lines go to standard error.
//
//   tunnel-harness --config FILE --disc HOST:PORT [--disc6 [ADDR]:PORT] [--control SOCKET]
//                  [--enterprise NAME] [--source-port N] [--retry-spacing S]
//                  [--heartbeat-timeout S] [--ping-interval S] [--discovery-timeout S]
//                  [--stop-timeout S]
//
//   --config             the gateway information and profile (format in harness.h); read again
//                        on every attempt
//   --disc, --disc6      the IPv4 (UDP) and IPv6 (TCP) discovery servers
//   --control            the reference gateway's control socket: the device's local seed is
//                        registered there on every attempt and the gateway's public seed taken
//                        from the answer (without it the file's peer_seed.public is used)
//   --enterprise         the enterprise name of the reachability check
//   --source-port        the local port of discovery and ESP (0: any)
//   --retry-spacing, --heartbeat-timeout, --ping-interval, --discovery-timeout
//                        the handler's periods in seconds (defaults 10, 60, 10, 3)
//   --stop-timeout       how long a stop may take, in seconds (default 20)
//
// SIGTERM, SIGINT or SIGQUIT stops the handler, which removes the adapter, its routes and DNS
// settings, and ends the program: status 0 after a clean stop, 1 when the stop failed or timed
// out, 2 for bad options or a handler that would not start. Must run as root.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "tests/tunnelharness/harness.h"
#include "tunnel/handler/handler.h"
#include "tunnel/network/host.h"
#include "tunnel/network/routes.h"

namespace {

std::mutex outMu;

void WriteLine(FILE* f, const std::string& line) {
  std::lock_guard lk(outMu);
  fwrite(line.data(), 1, line.size(), f);
  fputc('\n', f);
  fflush(f);
}

class StderrLogger final : public tunnel::common::Logger {
 public:
  void Info(std::string_view m) override { WriteLine(stderr, "I " + std::string(m)); }
  void Error(std::string_view m) override { WriteLine(stderr, "E " + std::string(m)); }
};

std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: every thread inherits the mask, so the signals reach only sigwait below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Runs the tunnel handler with a profile from a file and prints every event."};
  app.footer(
      "Events are written to standard output, one JSON object per line; log lines to standard\n"
      "error. The file (read again on every attempt) holds \"pag\" (device_uid, display_name,\n"
      "esp, esp_private, hb, try_me_url, ru_url) and \"profile\" (device_uid, tun_name,\n"
      "tun_addr, mtu, create_tunnel, algo 0-5, local_seed and peer_seed {id, public, hash,\n"
      "spi_base, spi_buffer_size, id_in_endpoint}, full_tunnel, inclusions,\n"
      "forced_inclusions, exclusions, inclusion_fqdns, exclusion_fqdns,\n"
      "allow_local_route_conflict, dns_servers, route_all_domains, match_domains,\n"
      "search_domains). SIGTERM, SIGINT or SIGQUIT stops the tunnel and removes its adapter,\n"
      "routes and DNS settings. Exit status: 0 stopped cleanly, 1 stop failed or timed out,\n"
      "2 bad options or file, or the handler would not start.");
  std::string config, disc, disc6, control, enterprise;
  uint16_t sourcePort = 0;
  double retry = 10, hbTimeout = 60, ping = 10, discTimeout = 3, stopTimeout = 20;
  app.add_option("--config", config, "gateway information and profile (JSON)")->required();
  app.add_option("--disc", disc, "IPv4 discovery server, host:port")->required();
  app.add_option("--disc6", disc6, "IPv6 discovery server, [addr]:port");
  app.add_option("--control", control, "reference gateway's control socket (registration)");
  app.add_option("--enterprise", enterprise, "enterprise name of the reachability check");
  app.add_option("--source-port", sourcePort, "local port of discovery and ESP (0: any)");
  app.add_option("--retry-spacing", retry, "seconds between the starts of attempts");
  app.add_option("--heartbeat-timeout", hbTimeout, "seconds without heartbeat answers");
  app.add_option("--ping-interval", ping, "seconds between heartbeat pings");
  app.add_option("--discovery-timeout", discTimeout, "seconds for discovery");
  app.add_option("--stop-timeout", stopTimeout, "seconds a stop may take");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  // A bad file is reported now rather than as a failing attempt later.
  if (auto c = tunnelharness::ReadConfig(config); !c) {
    fprintf(stderr, "%s\n", c.error().text().c_str());
    return 2;
  }

  auto getters = std::make_shared<tunnelharness::FileGetters>(config, control);
  tunnel::HandlerConfig cfg;
  cfg.Logger = std::make_shared<StderrLogger>();
  cfg.V4DiscoveryServerAddr = disc;
  cfg.V6DiscoveryServerAddr = disc6;
  cfg.EnterpriseName = enterprise;
  cfg.PAGInfoGetter = getters;
  cfg.ProfileGetter = getters;
  cfg.SourcePort = sourcePort;
  cfg.EventHandler = [](const tunnel::Event& e) { WriteLine(stdout, tunnelharness::EventLine(e)); };
  tunnel::HandlerOptions opts;
  opts.RetrySpacing = Seconds(retry);
  opts.HeartbeatTimeout = Seconds(hbTimeout);
  opts.PingInterval = Seconds(ping);
  opts.DiscoveryTimeout = Seconds(discTimeout);

  // As the agent does at start: the routes a killed run left in this namespace go first (its
  // resolver file comes back when the handler builds its DNS settings).
  auto claim = tunnel::network::ClaimNamespaceRoutes(tunnel::network::kRoutesClaimDir);
  if (claim) {
    auto gone = tunnel::network::RemoveAgentRoutes(tunnel::network::SystemHost());
    if (!gone) WriteLine(stderr, "E " + gone.error().text());
  }

  auto handler = tunnel::NewHandler(std::move(cfg), std::move(opts));
  if (rt::Error err = handler->Start()) {
    fprintf(stderr, "start: %s\n", err.text().c_str());
    return 2;
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  WriteLine(stderr, "I signal " + std::to_string(sig) + ": stopping");
  auto [ctx, cancel] = rt::WithTimeout(rt::Context(), Seconds(stopTimeout));
  rt::Error err = handler->Stop(ctx);
  cancel();
  if (err) {
    WriteLine(stderr, "E stop: " + err.text());
    return 1;  // the destructor still joins every thread of the handler
  }
  return 0;
}
