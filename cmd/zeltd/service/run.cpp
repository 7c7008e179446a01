// The program's entry: mode choice, construction (NewService), and the console and service
// flows, each ending the process through rt::Exit.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/zeltd/config/config.h"
#include "cmd/zeltd/service/internal.h"
#include "cmd/zeltd/service/notify.h"
#include "cmd/zeltd/service/null_manager.h"
#include "cmd/zeltd/service/service.h"
#include "cmd/zeltd/service/signals.h"
#include "cmd/zeltd/service/texts.h"
#include "pkg/clients/http/agentctl/agentctl.h"
#include "pkg/clients/http/agentctl_client.h"
#include "pkg/common/utils/helpers.h"
#include "pkg/dhcp/dhcp.h"
#include "pkg/log/log.h"
#include "pkg/log/tunnel_logger.h"
#include "pkg/machine/machine.h"
#include "pkg/rt/process.h"
#include "pkg/server/tcp/server.h"
#include "pkg/store/store.h"

namespace service {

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

rt::Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return rt::OsError("mkdir", path, ENOTDIR);
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (rt::Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return rt::OsError("mkdir", path, errno);
  }
  return {};
}

}  // namespace internal

namespace {

// Directories of the service: owner only (design: program data is 0700).
constexpr unsigned kDirMode = 0700;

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

rt::Error createDirs(const config::Config& cfg) {
  const std::string& log_dir = cfg.Log.FilePath.BasePath;
  if (rt::Error err = internal::MkdirAll(log_dir, kDirMode)) {
    return rt::Errorf(text::kLogDirCreate, log_dir, err);
  }
  const std::string& data_dir = cfg.DataStore.BaseDir;
  if (rt::Error err = internal::MkdirAll(data_dir, kDirMode)) {
    return rt::Errorf(text::kDataStoreDirCreate, data_dir, err);
  }
  const std::string& pid_dir = cfg.PIDFilePath.BasePath;
  if (rt::Error err = internal::MkdirAll(pid_dir, kDirMode)) {
    return rt::Errorf(text::kPidDirCreate, pid_dir, err);
  }
  return {};
}

rt::Error setupLogging(const config::Config& cfg) {
  return logging::Setup(cfg.Log.FilePath.Path(), cfg.Log.MaxFileSize, cfg.Log.MaxRotatedFiles,
                        cfg.Stderr.FilePath.Path(), cfg.Stderr.MaxFileSize,
                        cfg.Stderr.MaxRotatedFiles);
}

// The User-Agent builder over a copy of the machine identity taken now.
std::function<std::string(const rt::Context&)> UserAgentGetter(const machine::Info& info) {
  return [info](const rt::Context& ctx) {
    machine::UserAgentEnv env;
    env.log_error = [](const std::string& line) { logging::Errorf("%s", line); };
    return info.GenerateUserAgent(ctx, env);
  };
}

// The controller client: the HTTPS client and the operations client around it.
struct AgentCtlClients {
  std::shared_ptr<agentctl::ZeltAgentClient> ops;
  std::shared_ptr<httpclient::AgentCtlClient> http;
};

std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The profile request's DHCP lease end of the tunnel's local address.
std::string DhcpLeaseExpiry(const std::vector<uint8_t>& ip, const std::string& interface_name) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = ip.size() == 4 ? AF_INET : ip.size() == 16 ? AF_INET6 : 0;
  if (family == 0 || ::inet_ntop(family, ip.data(), text, sizeof text) == nullptr) return "";
  return dhcp::getPlatformDhcpLeaseExpiry(text, interface_name);
}

rt::Result<AgentCtlClients> newAgentCtlClient(const config::Config& cfg,
                                              const machine::Info& info) {
  const config::AgentCtlClientConfig& c = cfg.AgentCtlClient;
  httpclient::AgentCtlClientOpts opts;
  opts.HTTP.Timeout = Millis(c.HTTPClient.Timeout);
  opts.HTTP.DialTimeout = Millis(c.HTTPClient.DialTimeout);
  opts.HTTP.TLSHandshakeTimeout = Millis(c.HTTPClient.TLSHandshakeTimeout);
  opts.HTTP.ResponseHeaderTimeout = Millis(c.HTTPClient.ResponseHeaderTimeout);
  opts.HTTP.MaxConnsPerHost = c.HTTPClient.MaxConnsPerHost;
  opts.HTTP.MaxIdleConns = c.HTTPClient.MaxIdleConns;
  opts.HTTP.MaxIdleConnsPerHost = c.HTTPClient.MaxIdleConnsPerHost;
  opts.HTTP.IdleConnTimeout = Millis(c.HTTPClient.IdleConnTimeout);
  opts.HTTP.PinnedCertHashes.assign(c.HTTPClient.PinnedCertHashes.begin(),
                                    c.HTTPClient.PinnedCertHashes.end());
  opts.RequestTimeout = Millis(c.RequestTimeout);
  opts.UserAgentGetter = UserAgentGetter(info);
  opts.DefaultDomainPrefix = c.DefaultDomainPrefix;
  opts.DomainSuffix = c.DomainSuffix;
  opts.DumpReq = c.DumpReq;
  opts.DumpResp = c.DumpResp;
  opts.InfoLog = [](const std::string& line) { logging::Infof("%s", line); };
  auto http = httpclient::NewAgentCtlClient(std::move(opts));
  if (!http) return rt::Errorf(text::kNewAgentCtlHttpClient, http.error());
  AgentCtlClients out;
  out.http = *http;
  out.ops = std::make_shared<agentctl::ZeltAgentClient>(*http, DhcpLeaseExpiry);
  return out;
}

// Installs the device's certificate (from its record) in the controller client.
std::function<rt::Error(const zeltagent::CertData&)> getCertsFoundHandler(
    std::shared_ptr<httpclient::AgentCtlClient> client) {
  return [client](const zeltagent::CertData& d) -> rt::Error {
    httpclient::CertData certs;
    certs.MTLSServerAddress = d.MTLSServerAddress;
    certs.Key.assign(d.Key.begin(), d.Key.end());
    certs.Cert.assign(d.Cert.begin(), d.Cert.end());
    certs.OrvantaAgentCtlTrustChain.assign(d.OrvantaAgentCtlTrustChain.begin(),
                                           d.OrvantaAgentCtlTrustChain.end());
    if (rt::Error err = client->UpdateMTLSClientConfig(certs)) {
      return rt::Errorf(text::kUpdateMTLSCerts, err);
    }
    return {};
  };
}

rt::Result<std::unique_ptr<Manager>> newAgentManager(const config::Config& cfg,
                                                     const machine::Info& info, const Config& build,
                                                     const RunOptions& opts) {
  store::HandlerOpts sopts;
  sopts.ZeltAgentDataFilePath =
      config::JoinPath({cfg.DataStore.BaseDir, cfg.DataStore.AgentDataFileName});
  sopts.KeyMaterial = info.SystemInfo.SerialNumber;
  auto data_store = store::NewHandler(std::move(sopts));
  if (!data_store) return rt::Errorf(text::kNewStoreHandler, data_store.error());

  auto clients = newAgentCtlClient(cfg, info);
  if (!clients) return rt::Errorf(text::kNewAgentCtlClient, clients.error());

  const config::LogConfig& tl = cfg.SecConnConfig.TunnelLog;
  auto tunnel_logger = logging::NewLogger(tl.FilePath.Path(), tl.MaxFileSize, tl.MaxRotatedFiles);
  if (!tunnel_logger) return rt::Errorf(text::kNewTunnelLogger, tunnel_logger.error());

  // Seam: the agent manager (pkg/zeltagent, NewManager) replaces the placeholder with these same
  // values, and gets the diagnostics provider (pkg/diag: product cfg.Product, log directory
  // cfg.Log.FilePath.BasePath, no optional collaborators) through SetDiagManager.
  std::shared_ptr<httpclient::AgentCtlClient> http = clients->http;
  NullManager::Options m;
  m.product = cfg.Product;
  m.product_tag = cfg.ProductTag;
  m.serial = info.SystemInfo.SerialNumber;
  m.ua_getter = UserAgentGetter(info);
  m.data_store = std::shared_ptr<zeltagent::DataStore>(std::move(*data_store));
  m.on_agent_ctl_domain_prefix_found = [http](const std::string& p) { http->SetDomainPrefix(p); };
  m.on_atoken_update = [http](const std::string& t) { http->UpdateAToken(t); };
  m.on_certs_found = getCertsFoundHandler(http);
  m.controller = clients->ops;
  m.feature_audit_duration = cfg.AuditDuration;
  m.ui_bin_path = cfg.UI.BinPath;
  m.tunnel_logger = std::make_shared<logging::TunnelLogger>(*tunnel_logger);
  m.build_info = BuildLine(build);
  m.agent_root_dir_path = cfg.RootDir;
  m.server_code_file = config::JoinPath({cfg.DataStore.BaseDir, cfg.DataStore.ServerCodeFileName});
  m.stop_delay = opts.manager_stop_delay;
  return std::unique_ptr<Manager>(std::make_unique<NullManager>(std::move(m)));
}

// The service and what lives beside it for the whole process.
struct Shell {
  rt::Context ctx;  // cancelled by the first stop signal
  rt::CancelFunc cancel;
  std::unique_ptr<SignalWatcher> signals;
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
  if (rt::Error err = createDirs(*cfg)) {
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

  logging::Infof(text::kUserAgent, UserAgentGetter(*info)(shell->ctx),
                 info->SystemInfo.SerialNumber);

  auto manager = newAgentManager(*cfg, *info, build, opts);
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
