// The agent's one connection to the cloud controller.
//
// Two HTTPS clients: the plain one pins the controller's server key and serves the domain-prefix
// host ("https://" + prefix + suffix); the mutual-TLS one presents the device certificate, trusts
// only the controller's own chain and serves the address that came with the certificate. Every
// request but enrolment ("v2/act") and deactivation ("v2/dact") goes to the mutual-TLS address once
// one is installed. Each request is a POST with the standard headers ("User-Agent" query-escaped,
// "Content-Type", "Request-Id" from the request label, "A-Token" when a token is held), bounded by
// the request limit; the reply is sorted into a success record, a controller error record or a
// redirect, and its "A-Token" is handed back.
//
// The client holds the session state that changes over the device's life: the token, the domain
// prefix and the mutual-TLS address with its TLS settings. It retries nothing and changes none of
// that state on a failure.
//
// Thread-safety: every member may be called from any thread; requests run concurrently and keep
// the server and TLS settings they started with. The lock is never held across a network exchange.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/clients/http/agentctl/sender.h"
#include "pkg/clients/http/client.h"

namespace httpclient {

struct AgentCtlClientOpts {
  ClientOpts HTTP;
  std::chrono::milliseconds RequestTimeout{20000};
  // The agent's User-Agent text for a request.
  std::function<std::string(const rt::Context&)> UserAgentGetter;
  std::string DefaultDomainPrefix;
  std::string DomainSuffix;  // begins with a dot, may end in ":port"
  bool DumpReq = false;
  bool DumpResp = false;
  // Receives the request and reply dumps (info level); none when empty.
  std::function<void(const std::string&)> InfoLog;
};

// The device's certificate material, as the certificate reply and the store hold it.
struct CertData {
  std::string MTLSServerAddress;
  std::string Key;                        // PEM private key
  std::string Cert;                       // PEM certificate
  std::string OrvantaAgentCtlTrustChain;  // PEM chain of the mutual-TLS server
};

class AgentCtlClient : public agentctl::RequestSendReceiver {
 public:
  // Errors: "new client: %w", "new mtls client: %w".
  static rt::Result<std::shared_ptr<AgentCtlClient>> New(AgentCtlClientOpts opts);

  // An empty token sends no "A-Token"; neither does one that ValidAToken refuses.
  void UpdateAToken(const std::string& token);
  // An empty prefix returns to the default one.
  void SetDomainPrefix(const std::string& prefix);
  // An empty certificate clears the mutual-TLS address (the TLS settings stay until the next
  // installation). Otherwise installs new settings and the address. Errors: "tls config get: %w".
  rt::Error UpdateMTLSClientConfig(const CertData& certs);

  // Errors: "join URL path: %w", "client do: %w", "resp header A-Token: %w",
  // "resp body read: %w", "empty redirect url",
  // "respStatus:[%s] json unmarshal: %w", "json unmarshal: %w". A controller error status is no
  // failure: it comes back in result.ErrorResponse.
  rt::Error SendReceiveAgentCtlRequest(const rt::Context& ctx, std::string_view path,
                                       const jsonx::Json& body, agentctl::Response& result,
                                       const agentctl::Headers& extra) override;
  // As above with a ready-made body; every status outside 2xx is decoded as an error record.
  rt::Error SendReceiveAgentCtlMultipartRequest(const rt::Context& ctx, std::string_view path,
                                                std::string body, agentctl::Response& result,
                                                const agentctl::Headers& extra) override;

 private:
  AgentCtlClient(AgentCtlClientOpts opts, std::shared_ptr<Client> plain,
                 std::shared_ptr<Client> mtls);

  std::string getAToken() const;
  std::string getDomainPrefix() const;
  std::pair<std::string, std::shared_ptr<Client>> getServerAddressAndClient(
      std::string_view path) const;
  std::map<std::string, std::string> getHeaders(const rt::Context& ctx,
                                                const agentctl::Headers& extra) const;
  rt::Error exchange(const rt::Context& ctx, std::string_view path, std::string body,
                     agentctl::Response& result, const agentctl::Headers& extra, bool multipart);
  void log(const std::string& line) const;

  const AgentCtlClientOpts opts_;
  const std::shared_ptr<Client> client_;
  const std::shared_ptr<Client> mtlsClient_;

  mutable std::shared_mutex mu_;
  std::string mtlsServerAddr_;  // guarded by mu_
  std::string aToken_;          // guarded by mu_
  std::string domainPrefix_;    // guarded by mu_
};

// The system's NewAgentCtlClient.
inline rt::Result<std::shared_ptr<AgentCtlClient>> NewAgentCtlClient(AgentCtlClientOpts opts) {
  return AgentCtlClient::New(std::move(opts));
}

// Whether `token` may be kept and sent back as the "A-Token" header: no byte below 0x21 and no DEL.
// A blank, line end or other control byte in it could split or forge headers of the requests that
// carry it; a reply holding one is refused ("resp header A-Token: %w" around
// ErrInvalidAToken()) and its token neither stored nor sent. The empty token is valid (none).
bool ValidAToken(std::string_view token);
// "holds a blank or control byte"
const rt::Error& ErrInvalidAToken();

// "base" and "path" joined as URL path elements: one "/" between them, "." and ".." resolved.
// Errors: the base does not parse as a URL.
rt::Result<std::string> JoinURLPath(const std::string& base, std::string_view path);

// A copy of a JSON body for the request dump, with every "password" and "hash" value masked.
jsonx::Json MaskSecrets(const jsonx::Json& body);

}  // namespace httpclient
