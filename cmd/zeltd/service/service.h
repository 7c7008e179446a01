// The agent service's shell: it builds every long-lived object of `zeltd`, starts them in a fixed
// order and stops them in the reverse order of the servers within one time budget.
//
// Start: the agent manager, then the CLI server, then the UI server, then the pid file; the first
// failure is returned at once and nothing already started is undone (the process ends). Stop: the
// CLI server, the UI server, the agent manager, then the pid file, all within one budget (5 s);
// each step runs on a task of its own whose result the stopping thread waits for together with
// the budget's end. A step that fails or runs past the budget ends the stop there, so the pid file
// stays in place.
//
// `Run` is the program's entry: console or service mode, construction, start, the wait for a stop
// signal, the stop and the process's end through rt::Exit.
//
// Thread-safety: a Service is driven by one thread (Run, then Stop); the stop steps run on tasks
// that the Service owns and joins when it is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cmd/zeltd/service/pidfile.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/task.h"
#include "pkg/server/tcp/server.h"

namespace service {

// The build identity, passed unchanged from the entry to every consumer.
struct Config {
  std::string Product;
  std::string Version;
  std::string Commit;
  std::string BuildTime;
  std::string OSName;
  std::string Arch;
  std::string InstallFlavour;
  std::string DisplayVersion;
};

// "Product:[%s] DisplayVersion:[%s] Version:[%s] OS:[%s] Commit:[%s] BuildTime:[%s] " (the trailing
// blank included): the start banner's tail and the agent manager's build information.
std::string BuildLine(const Config& c);

// Something the service starts once and stops once.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual rt::Error Run() = 0;
  // Returns within `ctx` (its error when it ends first) or reports why it could not stop.
  virtual rt::Error Stop(const rt::Context& ctx) = 0;
};

// What the service needs of the agent manager: it runs before the servers open, stops after they
// have closed, and answers both servers' requests.
class Manager : public Runner,
                public tcp::AgentServerMessageProcessor,
                public tcp::UIServerMessageProcessor {};

struct ServiceParts {
  std::string name;  // the program name, e.g. "zeltd"
  // Destroyed after the servers, which hold it as their processor.
  std::unique_ptr<Runner> manager;
  std::unique_ptr<Runner> agent_server;  // the CLI server
  std::unique_ptr<Runner> ui_server;
  PidManager pid{"", 0};
  std::chrono::nanoseconds stop_budget = std::chrono::seconds(5);
};

class Service {
 public:
  explicit Service(ServiceParts parts);
  // Joins the stop steps' tasks, also those the budget gave up on.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts everything and writes the pid file. Failures: "agent manager run: %w",
  // "agent server run: %w", "ui server run: %w", "store pid: %w".
  rt::Error Run();
  // Stops everything within the budget. Failures: the budget's own error ("context deadline
  // exceeded"), "stop agent server: %w", "stop ui server: %w", "stop agent manager: %w",
  // "remove pid: %w".
  rt::Error Stop();

  const std::string& name() const { return parts_.name; }

 private:
  // Runs one stop step on a task of its own; nullopt when the budget ended first.
  std::optional<rt::Error> stopStep(const rt::Context& budget, Runner* part);

  ServiceParts parts_;
  rt::Tasks steps_;  // last: joined before the parts go
};

// Entry options; the defaults are the product's behaviour.
struct RunOptions {
  // Time added to the agent manager's stop: a test knob, so that tests can run past the stop
  // budget or signal in the middle of a stop. 0 adds nothing.
  std::chrono::milliseconds manager_stop_delay{0};
  // Replaces the feature audit's period: a test knob, so that end-to-end tests see the
  // controller's changes without waiting five minutes. 0 keeps the configured period.
  std::chrono::milliseconds audit_period{0};
};

// Chooses console or service mode and runs the service until it stops; ends the process with
// status 0 after a clean stop and 1 on any failure.
[[noreturn]] void Run(const Config& build, const RunOptions& opts = {});

}  // namespace service
