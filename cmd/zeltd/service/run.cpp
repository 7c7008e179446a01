// The program's entry: mode choice, construction (NewService), and the console and service
// flows, each ending the process through rt::Exit.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "cmd/zeltd/config/config.h"
#include "cmd/zeltd/service/internal.h"
#include "cmd/zeltd/service/notify.h"
#include "cmd/zeltd/service/service.h"
#include "cmd/zeltd/service/signals.h"
#include "cmd/zeltd/service/texts.h"
#include "pkg/common/utils/dirs.h"
#include "pkg/common/utils/helpers.h"
#include "pkg/log/log.h"
#include "pkg/machine/machine.h"
#include "pkg/rt/process.h"
#include "pkg/server/tcp/server.h"

namespace service {

namespace {

// Directories of the service: owner only (design: program data is 0700).
constexpr unsigned kDirMode = 0700;

}  // namespace

namespace internal {

std::string FormatRFC3339(const std::tm& local, long gmtoff) {
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  if (gmtoff == 0) return std::string(base) + "Z";
  const char sign = gmtoff < 0 ? '-' : '+';
  const long off = gmtoff < 0 ? -gmtoff : gmtoff;
  return rt::Sprintf("%s%c%02d:%02d", base, sign, off / 3600, (off % 3600) / 60);
}

std::string LocalTimeRFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return FormatRFC3339(local, local.tm_gmtoff);
}

rt::Error createDirs(const config::Config& cfg, uid_t owner) {
  const std::string& log_dir = cfg.Log.FilePath.BasePath;
  if (rt::Error err = utils::MkdirAll(log_dir, kDirMode)) {
    return rt::Errorf(text::kLogDirCreate, log_dir, err);
  }
  // The logs and the store are what a local user must neither read nor swap: the agent keeps
  // them only in directories that are its own and closed to others.
  if (rt::Error err = utils::SecurePrivateDir(log_dir, owner)) {
    return rt::Errorf(text::kLogDirCreate, log_dir, err);
  }
  const std::string& data_dir = cfg.DataStore.BaseDir;
  if (rt::Error err = utils::MkdirAll(data_dir, kDirMode)) {
    return rt::Errorf(text::kDataStoreDirCreate, data_dir, err);
  }
  if (rt::Error err = utils::SecurePrivateDir(data_dir, owner)) {
    return rt::Errorf(text::kDataStoreDirCreate, data_dir, err);
  }
  const std::string& pid_dir = cfg.PIDFilePath.BasePath;
  if (rt::Error err = utils::MkdirAll(pid_dir, kDirMode)) {
    return rt::Errorf(text::kPidDirCreate, pid_dir, err);
  }
  return {};
}

}  // namespace internal

namespace {

// Standard output is read by whoever started the program; write through at once, since the
// process may end with _exit right after.
void WriteStdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Adapts a loopback server to the service's start and stop.
template <typename Server>
class ServerRunner final : public Runner {
 public:
  explicit ServerRunner(std::unique_ptr<Server> s) : s_(std::move(s)) {}
  rt::Error Run() override { return s_->Run(); }
  rt::Error Stop(const rt::Context& ctx) override { return s_->Stop(ctx); }

 private:
  std::unique_ptr<Server> s_;
};

rt::Error setupLogging(const config::Config& cfg) {
  return logging::Setup(cfg.Log.FilePath.Path(), cfg.Log.MaxFileSize, cfg.Log.MaxRotatedFiles,
                        cfg.Stderr.FilePath.Path(), cfg.Stderr.MaxFileSize,
                        cfg.Stderr.MaxRotatedFiles);
}

// The service and what lives beside it for the whole process.
struct Shell {
  rt::Context ctx;  // cancelled by the first stop signal
  rt::CancelFunc cancel;
  std::unique_ptr<SignalWatcher> signals;
  std::unique_ptr<tunnel::network::RoutesClaim> routesClaim;
  std::unique_ptr<Service> svc;
};

// Builds everything; ends the process itself when the configuration, the directories or the logs
// cannot be had (nothing can be logged then).
rt::Result<std::unique_ptr<Shell>> NewService(const std::string& name, const Config& build,
                                              const RunOptions& opts) {
  auto shell = std::make_unique<Shell>();
  std::tie(shell->ctx, shell->cancel) = rt::WithCancel(rt::Context::Background());
  auto signals = SignalWatcher::Start(shell->cancel);
  if (!signals) return signals.error();
  shell->signals = std::move(*signals);

  auto cfg = config::Get();
  if (!cfg) {
    WriteStdout(rt::Sprintf(text::kConfigGetError, cfg.error()));
    rt::Exit(1);
  }
  if (rt::Error err = internal::createDirs(*cfg, ::geteuid())) {
    WriteStdout(rt::Sprintf(text::kCreateDirsError, err));
    rt::Exit(1);
  }
  if (rt::Error err = setupLogging(*cfg)) {
    WriteStdout(rt::Sprintf(text::kSetupLoggingError, err));
    rt::Exit(1);
  }

  const std::string banner =
      rt::Sprintf(text::kBanner, name, internal::LocalTimeRFC3339(std::chrono::system_clock::now()),
                  BuildLine(build));
  logging::Infof("%s", banner);
  std::fputs(rt::Sprintf(text::kStderrBanner, banner).c_str(), stderr);
  std::fflush(stderr);

  machine::BuildTexts texts{build.Version, build.OSName, build.Arch, build.InstallFlavour,
                            build.DisplayVersion};
  machine::Options mopts;
  mopts.product_id = cfg->Product;
  auto info = machine::GetInfo(texts, mopts);
  if (!info) return rt::Errorf(text::kNewMachineInfo, info.error());

  logging::Infof(text::kUserAgent, internal::UserAgentGetter(*info)(shell->ctx),
                 info->SystemInfo.SerialNumber);

  shell->routesClaim = internal::removeTunnelLeftovers(tunnel::network::SystemHost(), {},
                                                       tunnel::network::kRoutesClaimDir);

  auto manager = internal::newAgentManager(*cfg, *info, build, opts);
  if (!manager) return rt::Errorf(text::kNewAgentManager, manager.error());

  ServiceParts parts;
  parts.name = name;
  tcp::ServerOptions ui_opts;
  ui_opts.dump_req = cfg->UIServer.DumpReq;
  ui_opts.dump_resp = cfg->UIServer.DumpResp;
  parts.ui_server = std::make_unique<ServerRunner<tcp::UIServer>>(
      std::make_unique<tcp::UIServer>(cfg->UIServer.Addr, manager->get(), ui_opts));
  parts.pid = PidManager(cfg->PIDFilePath.Path(), static_cast<int>(::getpid()));
  tcp::ServerOptions cli_opts;
  cli_opts.dump_req = cfg->AgentServer.DumpReq;
  cli_opts.dump_resp = cfg->AgentServer.DumpResp;
  parts.agent_server = std::make_unique<ServerRunner<tcp::AgentServer>>(
      std::make_unique<tcp::AgentServer>(cfg->AgentServer.Addr, manager->get(), cli_opts));
  parts.manager = std::move(*manager);
  shell->svc = std::make_unique<Service>(std::move(parts));
  return shell;
}

[[noreturn]] void runConsole(const std::string& name, const Config& build, const RunOptions& opts) {
  auto shell = NewService(name, build, opts);
  if (!shell) {
    logging::Errorf(text::kNewServiceError, shell.error());
    rt::Exit(1);
  }
  Shell& s = **shell;
  if (rt::Error err = s.svc->Run()) {
    logging::Errorf(text::kServiceRunError, err);
    rt::Exit(1);
  }
  s.ctx.Wait();
  const int signo = s.signals->signal();
  logging::Infof(text::kStopSignalReceived, signo, SignalName(signo));
  if (rt::Error err = s.svc->Stop()) {
    logging::Errorf(text::kServiceStopError, err);
    rt::Exit(1);
  }
  logging::Infof(text::kSignalShutdown, name, signo, SignalName(signo));
  rt::Exit(0);
}

// Service mode: the service manager learns each state; its stop request is SIGTERM, so every
// stop arrives as a signal. The process's exit status is the service's exit code, the one way
// systemd learns whether the service ended well.
[[noreturn]] void runService(const std::string& name, const Config& build, const RunOptions& opts,
                             StatusReporter& status) {
  // Kept until the process ends: a stop step that outlasted the budget may still be running.
  std::unique_ptr<Shell> keep;
  auto execute = [&]() -> int {
    status.Report(State::StartPending);
    auto shell = NewService(name, build, opts);
    if (!shell) {
      logging::Errorf(text::kNewServiceError, shell.error());
      return 1;
    }
    keep = std::move(*shell);
    if (rt::Error err = keep->svc->Run()) {
      logging::Errorf(text::kServiceRunError, err);
      return 1;
    }
    status.Report(State::Running);
    keep->ctx.Wait();
    logging::Infof(text::kServiceStopReceived);
    status.Report(State::StopPending);
    rt::Error err = keep->svc->Stop();
    if (err) logging::Errorf(text::kServiceStopError, err);
    logging::Infof(text::kServiceShutdown, name);
    return err ? 1 : 0;
  };
  const int code = execute();
  status.Report(State::Stopped);
  rt::Exit(code);
}

}  // namespace

void Run(const Config& build, const RunOptions& opts) {
  auto notify_addr = NotifySocketAddress();
  if (!notify_addr) {
    WriteStdout(std::string(text::kUnableToDetermineService));
    rt::Exit(1);
  }
  const std::string name = utils::GetBinaryName();
  if (!*notify_addr) {
    WriteStdout(std::string(text::kConsoleMode));
    runConsole(name, build, opts);
  }
  auto notify = NotifySocket::Dial(**notify_addr);
  if (!notify) {
    logging::Errorf(text::kDispatcherError, notify.error());
    rt::Exit(1);
  }
  runService(name, build, opts, **notify);
}

}  // namespace service
