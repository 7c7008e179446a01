// zeltd: the agent service.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/zeltd/config/config.h"
#include "cmd/zeltd/service/service.h"
#include "cmd/zeltd/service/signals.h"
#include "pkg/rt/process.h"

namespace {

service::Config BuildIdentity() {
  const config::BuildIdentity& b = config::Build();
  service::Config c;
  c.Product = std::string(b.Product);
  c.Version = std::string(b.Version);
  c.Commit = std::string(b.Commit);
  c.BuildTime = std::string(b.BuildTime);
  c.OSName = std::string(b.OSName);
  c.Arch = std::string(b.Arch);
  c.InstallFlavour = std::string(b.InstallFlavour);
  c.DisplayVersion = std::string(b.DisplayVersion);
  return c;
}

service::RunOptions Options() {
  service::RunOptions opts;
#ifdef ZELTD_TEST_HOOKS
  // Test knob, compiled only into builds with tests: makes the agent manager's stop last this
  // many milliseconds longer, so that tests can reach the stop budget and signal mid-stop.
  if (const char* v = std::getenv("ZELTD_TEST_MANAGER_STOP_DELAY_MS")) {
    opts.manager_stop_delay = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
  }
  // Test knob: the feature audit's period in milliseconds.
  if (const char* v = std::getenv("ZELTD_TEST_AUDIT_PERIOD_MS")) {
    opts.audit_period = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
  }
#endif
  return opts;
}

}  // namespace

int main() {
  // Before any thread exists, so that every thread inherits the mask and the stop signals reach
  // only the service's signal task.
  if (rt::Error err = service::BlockStopSignals()) {
    std::fprintf(stderr, "block signals: %s\n", err.text().c_str());
    rt::Exit(1);
  }
  rt::SeedRand(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()));
  service::Run(BuildIdentity(), Options());
}
