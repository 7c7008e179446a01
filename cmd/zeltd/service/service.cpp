#include "cmd/zeltd/service/service.h"

#include <utility>

#include "cmd/zeltd/service/texts.h"
#include "pkg/log/log.h"
#include "pkg/rt/chan.h"

namespace service {

std::string BuildLine(const Config& c) {
  return rt::Sprintf(text::kBuildLine, c.Product, c.DisplayVersion, c.Version, c.OSName, c.Commit,
                     c.BuildTime);
}

Service::Service(ServiceParts parts) : parts_(std::move(parts)) {}

Service::~Service() { steps_.Wait(); }

rt::Error Service::Run() {
  if (rt::Error err = parts_.manager->Run()) return rt::Errorf(text::kAgentManagerRun, err);
  if (rt::Error err = parts_.agent_server->Run()) return rt::Errorf(text::kAgentServerRun, err);
  if (rt::Error err = parts_.ui_server->Run()) return rt::Errorf(text::kUIServerRun, err);
  if (rt::Error err = parts_.pid.storePID()) return rt::Errorf(text::kStorePid, err);
  logging::Infof(text::kStarted, parts_.name, parts_.pid.pid());
  return {};
}

std::optional<rt::Error> Service::stopStep(const rt::Context& budget, Runner* part) {
  // The budget's end came first: this step and the later ones are not performed.
  if (budget.Err()) return std::nullopt;
  rt::Chan<rt::Error> result(0);
  steps_.Go([budget, result, part] {
    rt::Error err = part->Stop(budget);
    // Nobody takes the result once the budget has ended: give up the hand-off then.
    rt::Select().Send(result, std::move(err), [](bool) {}).Done(budget, [] {}).Wait();
  });
  std::optional<rt::Error> out;
  rt::Select()
      .Recv(result, [&out](std::optional<rt::Error> err) { out = err.value_or(rt::Error()); })
      .Done(budget, [] {})
      .Wait();
  // A step that gave up because the budget ended may hand over its result just before the
  // budget's own end is seen here: that is the budget's end all the same.
  if (out && *out && budget.Err() && rt::Is(*out, budget.Err())) return std::nullopt;
  return out;
}

rt::Error Service::Stop() {
  auto [budget, cancel] = rt::WithTimeout(rt::Context::Background(), parts_.stop_budget);
  struct CancelOnExit {
    rt::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto step = stopStep(budget, parts_.agent_server.get());
  if (!step) return budget.Err();
  if (*step) return rt::Errorf(text::kStopAgentServer, *step);
  logging::Infof(text::kAgentServerStopped);

  step = stopStep(budget, parts_.ui_server.get());
  if (!step) return budget.Err();
  if (*step) return rt::Errorf(text::kStopUIServer, *step);
  logging::Infof(text::kUIServerStopped);

  step = stopStep(budget, parts_.manager.get());
  if (!step) return budget.Err();
  if (*step) return rt::Errorf(text::kStopAgentManager, *step);

  if (rt::Error err = parts_.pid.removePID()) return rt::Errorf(text::kRemovePid, err);
  return {};
}

}  // namespace service
