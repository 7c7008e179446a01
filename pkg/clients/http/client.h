// An HTTPS client on libcurl for the controller: one TLS identity per client, no proxy (not even
// one from the environment), no redirects followed (a 3xx reply is handed back as it is), HTTP/1.1,
// one fresh connection per request with no TLS session reuse, so the pin check runs on every
// connection. A request is bound to a context: it ends with the context's error as soon as the
// context is cancelled or its deadline passes.
//
// Only https URLs are accepted: the TLS settings (pins, client certificate) are the point of the
// client, and the requests carry the access token.
//
// Thread-safety: a Client may be used by any number of threads at once; SetTlsConfig replaces the
// settings for later requests while requests in flight keep the ones they started with.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/utils/tls.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace httpclient {

using CertKeyPair = utils::CertKeyPair;

struct ClientOpts {
  std::chrono::milliseconds Timeout{0};  // whole exchange; 0: none beyond the context
  std::chrono::milliseconds DialTimeout{20000};
  std::chrono::milliseconds TLSHandshakeTimeout{20000};
  // Connections are not pooled (one per request), so these five only bound what a pool would
  // keep; they are kept for the configuration's shape. ResponseHeaderTimeout has no effect.
  std::chrono::milliseconds ResponseHeaderTimeout{0};
  std::chrono::milliseconds KeepAlive{0};  // TCP keep-alive interval; 0: the system default
  int MaxConnsPerHost = 10;
  int MaxIdleConns = 10;
  int MaxIdleConnsPerHost = 10;
  std::chrono::milliseconds IdleConnTimeout{10000};
  // The most a reply may hold, status line and headers included; a longer one fails the request
  // rather than growing in memory without bound. The controller's replies are small JSON texts.
  size_t MaxReplyBytes = 16 << 20;
  std::vector<CertKeyPair> KeyPairs;
  std::vector<std::string> TrustChains;
  std::vector<utils::Pin> PinnedCertHashes;
};

// An outgoing request as options see it. Headers are sent in order; an empty value is sent as an
// empty header (not dropped).
struct Request {
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Changes an outgoing request; applied in the order given, after the request is made.
using RequestOption = std::function<void(Request&)>;

// Adds every value of every name to the request's headers.
RequestOption WithHeaders(const std::map<std::string, std::vector<std::string>>& headers);

struct Reply {
  int statusCode = 0;
  std::string status;  // "302 Found": the code and the reason phrase of the status line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared without regard to case), or "".
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  // Errors: "tls config get: %w".
  static rt::Result<std::shared_ptr<Client>> New(const ClientOpts& opts);

  // Sends one request and reads the whole reply. Errors: "new request: %w" (a URL that does not
  // parse or is not https), "client do: %w" around "<Method> \"<url>\": <reason>", where the reason
  // is the context's error, the pin check's error, "reply larger than <n> bytes" or libcurl's
  // text.
  rt::Result<Reply> Do(const rt::Context& ctx, std::string_view method, const std::string& url,
                       std::string body, const std::vector<RequestOption>& options = {}) const;

  // The body and status of a reply. Errors: "client do: %w".
  rt::Result<std::pair<std::string, int>> GetRespDataWithStatus(
      const rt::Context& ctx, std::string_view method, const std::string& url, std::string body,
      const std::vector<RequestOption>& options = {}) const;
  // The body of a 200 reply; other statuses fail with "non-OK status:[%s] resp:[%s]", other
  // failures with "get resp data: %w".
  rt::Result<std::string> SendRecv(const rt::Context& ctx, std::string_view method,
                                   const std::string& url, std::string body,
                                   const std::vector<RequestOption>& options = {}) const;

  // Replaces the TLS settings of later requests.
  void SetTlsConfig(utils::TlsConfig cfg);

 private:
  Client(ClientOpts opts, utils::TlsConfig tls);
  std::shared_ptr<const utils::TlsConfig> tls() const;

  ClientOpts opts_;
  mutable std::mutex mu_;
  std::shared_ptr<const utils::TlsConfig> tls_;  // guarded by mu_
};

// Builds a client from the options (the system's NewClient).
rt::Result<std::shared_ptr<Client>> NewClient(const ClientOpts& opts);

// A header name as the agent writes it: upper case at the start and after each hyphen, lower case
// elsewhere ("request-id" -> "Request-Id").
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace httpclient
