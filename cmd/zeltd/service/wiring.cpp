// The agent manager's inputs: the encrypted store, the controller client with its callbacks, the
// diagnostics provider, the tunnel's logger and the build line.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/zeltd/service/internal.h"
#include "cmd/zeltd/service/texts.h"
#include "pkg/clients/http/agentctl/agentctl.h"
#include "pkg/clients/http/agentctl_client.h"
#include "pkg/dhcp/dhcp.h"
#include "pkg/diag/diag.h"
#include "pkg/log/log.h"
#include "pkg/log/tunnel_logger.h"
#include "pkg/store/store.h"
#include "pkg/zeltagent/manager.h"
#include "tunnel/handler/handler.h"

namespace service::internal {
namespace {

// The controller client: the HTTPS client and the operations client around it.
struct AgentCtlClients {
  // Built over the same object that http points to, so a change made through http also affects the
  // requests ops sends with it.
  std::shared_ptr<agentctl::ZeltAgentClient> ops;
  std::shared_ptr<httpclient::AgentCtlClient> http;
};

// The cast drops any fraction of a millisecond: 1,500,000 ns becomes 1 ms, and 999,999 ns becomes
// 0.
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

// Copies the configured limits into the HTTP client's options, builds that client, then wraps it
// in the operations client. Both are returned because newAgentManager needs the operations client
// for its requests and the HTTP client for the callbacks that change its domain prefix, token and
// certificate.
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
  // The line is passed as an argument and not as the format, so a percent sign inside it is
  // printed as it stands.
  opts.InfoLog = [](const std::string& line) { logging::Infof("%s", line); };
  auto http = httpclient::NewAgentCtlClient(std::move(opts));
  if (!http) return rt::Errorf(text::kNewAgentCtlHttpClient, http.error());
  AgentCtlClients out;
  out.http = *http;
  // DhcpLeaseExpiry is handed over as a callback, so the lease is looked up when the operations
  // client calls it and not here.
  out.ops = std::make_shared<agentctl::ZeltAgentClient>(*http, DhcpLeaseExpiry);
  return out;
}

// Installs the device's certificate (from its record) in the controller client.
std::function<rt::Error(const zeltagent::CertData&)> getCertsFoundHandler(
    std::shared_ptr<httpclient::AgentCtlClient> client) {
  // The lambda holds its own shared_ptr, which keeps the HTTP client alive for as long as the
  // callback exists.
  return [client](const zeltagent::CertData& d) -> rt::Error {
    httpclient::CertData certs;
    certs.MTLSServerAddress = d.MTLSServerAddress;
    // The manager and the HTTP client each have their own CertData type, so the fields are copied
    // across one by one. A field added to one of them has to be added here too, or it is silently
    // left out.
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

// The diagnostics archive that feedback attaches: the log directory's copy, without the optional
// copiers (none exists on this platform).
class DiagProvider final : public zeltagent::DiagManager {
 public:
  explicit DiagProvider(diag::ManagerOpts opts) : m_(std::move(opts)) {}
  rt::Result<DiagFile> CreateDiagDataFile(const rt::Context& ctx, int64_t index) override {
    auto f = m_.CreateDiagDataFile(ctx, index);
    if (!f) return f.error();
    // The path and its cleanup are moved out together, so the receiver of the archive also takes
    // over the cleanup that belongs to it.
    return DiagFile{std::move(f->path), std::move(f->cleanup)};
  }

 private:
  // Being const, it allows only const calls, so CreateDiagDataFile cannot change the provider's
  // settings.
  const diag::Manager m_;
};

// The tunnel module's handler behind the manager's seam.
class TunnelHandler final : public zeltagent::TunnelHandler {
 public:
  explicit TunnelHandler(std::unique_ptr<tunnel::Handler> h) : h_(std::move(h)) {}
  rt::Error Start() override { return h_->Start(); }
  rt::Error Stop(const rt::Context& ctx) override { return h_->Stop(ctx); }

 private:
  // Sole owner of the tunnel's handler, which is destroyed together with this wrapper.
  std::unique_ptr<tunnel::Handler> h_;
};

// The agent manager as the service starts and stops it.
class AgentManager final : public Manager {
 public:
  // `stop_delay` lengthens the stop (a test knob for the stop budget); 0 adds nothing.
  AgentManager(std::unique_ptr<zeltagent::Manager> m, std::chrono::milliseconds stop_delay)
      : m_(std::move(m)), stop_delay_(stop_delay) {}

  rt::Error Run() override { return m_->Run(); }
  rt::Error Stop(const rt::Context& ctx) override {
    // A failed stop returns its error at once, without the delay. After a successful stop the
    // delay runs under the same ctx, so it uses up the same stop budget as the stop itself.
    if (rt::Error err = m_->Stop(ctx)) return err;
    return stop_delay_.count() > 0 ? rt::SleepCtx(ctx, stop_delay_) : rt::Error();
  }
  rt::Result<std::optional<message::Response>> ProcessAgentServerMessage(
      const rt::Context& ctx, const message::Request& req) override {
    return m_->ProcessAgentServerMessage(ctx, req);
  }
  void HandleUIClientDisconnect(const rt::Context& ctx,
                                const std::shared_ptr<tcp::Conn>& conn) override {
    m_->HandleUIClientDisconnect(ctx, conn);
  }
  rt::Result<std::optional<ui::KaltoEvent>> ProcessUIServerMessage(
      const rt::Context& ctx, const std::shared_ptr<tcp::Conn>& conn,
      const ui::KaltoRequest& req) override {
    return m_->ProcessUIServerMessage(ctx, conn, req);
  }

 private:
  std::unique_ptr<zeltagent::Manager> m_;
  const std::chrono::milliseconds stop_delay_;
};

}  // namespace

// The User-Agent builder over a copy of the machine identity taken now.
std::function<std::string(const rt::Context&)> UserAgentGetter(const machine::Info& info) {
  // The identity is captured by value, so the returned function stays valid after the caller's
  // info is gone. The User-Agent is generated anew on each call, with that call's context.
  return [info](const rt::Context& ctx) {
    machine::UserAgentEnv env;
    env.log_error = [](const std::string& line) { logging::Errorf("%s", line); };
    return info.GenerateUserAgent(ctx, env);
  };
}

// Builds the parts in order: store, controller clients, tunnel logger, then the manager that joins
// them. Each of the first three can fail, and an early return releases what was built before it
// through its owner. The manager is built last because its options take over these parts.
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

  // A separate shared_ptr for the callbacks below to capture, so that each of them keeps the
  // client alive without holding on to the whole clients result.
  std::shared_ptr<httpclient::AgentCtlClient> http = clients->http;
  zeltagent::ManagerOpts m;
  m.product = cfg.Product;
  m.productTag = cfg.ProductTag;
  m.serial = info.SystemInfo.SerialNumber;
  m.uaGetter = UserAgentGetter(info);
  // Ownership of the store moves from the result into the manager's options, so data_store must
  // not be used after this line.
  m.dataStore = std::shared_ptr<zeltagent::DataStore>(std::move(*data_store));
  // The manager reports a found prefix through this callback. It updates the client that the
  // operations client was built over, as the token and certificate callbacks below do.
  m.onAgentCtlDomainPrefixFound = [http](const std::string& p) { http->SetDomainPrefix(p); };
  m.activator = clients->ops;
  m.onATokenUpdate = [http](const std::string& t) { http->UpdateAToken(t); };
  m.certsGetter = clients->ops;
  m.onCertsFound = getCertsFoundHandler(http);
  m.featureAuditor = clients->ops;
  m.pagInfoGetter = clients->ops;
  m.secconnProfileGetter = clients->ops;
  m.feedbackUploader = clients->ops;
  m.pagListFetcher = clients->ops;
  // A positive audit period in the run options overrides the configured one; 0 or a negative value
  // keeps cfg.AuditDuration.
  m.featureAuditDuration = opts.audit_period.count() > 0
                               ? std::chrono::duration_cast<rt::Duration>(opts.audit_period)
                               : cfg.AuditDuration;
  m.uiBinPath = cfg.UI.BinPath;
  m.csrProvince = std::string(config::CsrProvince());
  m.tunnelLogger = std::make_shared<logging::TunnelLogger>(*tunnel_logger);
  m.buildInfo = BuildLine(build);
  m.agentRootDirPath = cfg.RootDir;
  m.serverCodeFile = config::JoinPath({cfg.DataStore.BaseDir, cfg.DataStore.ServerCodeFileName});
  const config::ServiceIDTable& ids = config::ServiceIDs();
  // Exact IDs and prefixes go into separate lists, each in the table's order, so the manager can
  // tell the two kinds of match apart.
  for (const config::ServiceIDRow& r : ids.Exact)
    m.serviceIDs.exact.emplace_back(r.ServiceID, r.DomainPrefix);
  for (const config::ServiceIDRow& r : ids.Prefixes)
    m.serviceIDs.prefixes.emplace_back(r.ServiceID, r.DomainPrefix);
  m.serviceIDs.fallback = ids.Fallback;
  m.isUnreadableRecord = store::IsUnreadable;
  // A factory and not a finished handler: the tunnel's handler is built only when the manager
  // calls this with a configuration. It captures nothing, so it does not depend on this function's
  // locals.
  m.newTunnelHandler = [](tunnel::HandlerConfig c) -> std::unique_ptr<zeltagent::TunnelHandler> {
    return std::make_unique<TunnelHandler>(tunnel::NewHandler(std::move(c)));
  };
  auto manager = zeltagent::NewManager(std::move(m));

  diag::ManagerOpts d;
  d.productName = cfg.Product;
  d.localLogDir = cfg.Log.FilePath.BasePath;
  // The diagnostics provider is attached through a setter once the manager exists, and before the
  // manager is wrapped and handed to the caller, so the caller gets it fully wired.
  manager->SetDiagManager(std::make_shared<DiagProvider>(std::move(d)));
  return std::unique_ptr<Manager>(
      std::make_unique<AgentManager>(std::move(manager), opts.manager_stop_delay));
}

}  // namespace service::internal
