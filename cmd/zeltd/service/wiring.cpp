// The agent manager's inputs: the encrypted store, the controller client with its callbacks, the
// tunnel's logger and the build line.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/zeltd/service/internal.h"
#include "cmd/zeltd/service/null_manager.h"
#include "cmd/zeltd/service/texts.h"
#include "pkg/clients/http/agentctl/agentctl.h"
#include "pkg/clients/http/agentctl_client.h"
#include "pkg/dhcp/dhcp.h"
#include "pkg/log/log.h"
#include "pkg/log/tunnel_logger.h"
#include "pkg/store/store.h"

namespace service::internal {
namespace {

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

}  // namespace

// The User-Agent builder over a copy of the machine identity taken now.
std::function<std::string(const rt::Context&)> UserAgentGetter(const machine::Info& info) {
  return [info](const rt::Context& ctx) {
    machine::UserAgentEnv env;
    env.log_error = [](const std::string& line) { logging::Errorf("%s", line); };
    return info.GenerateUserAgent(ctx, env);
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

}  // namespace service::internal
