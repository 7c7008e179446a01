/*
 * Sends a controller request as one POST and sorts the reply for the caller. Both public send
 * calls meet in exchange, which picks host and client by path, joins the URL, adds the headers,
 * runs the request under a time limit and checks the reply's token before it looks at the status.
 * Token, domain prefix and mutual-TLS address are shared between calls: setters take mu_
 * exclusively, getters take it shared and copy the value out, so no lock is held while a request
 * runs.
 */
#include "pkg/clients/http/agentctl_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "pkg/common/msgctx.h"
#include "pkg/common/utils/helpers.h"

namespace httpclient {
namespace {

// Paths that always go to the domain-prefix host over the pinned client.
constexpr std::string_view kActivatePath = "v2/act";
constexpr std::string_view kDeactivatePath = "v2/dact";

constexpr const char* kMask = "******";

// Go's path.Clean: one "/" between elements, "." dropped, ".." removing the element before it
// (never above the root).
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes p.size(): after a trailing slash i equals the length, substr yields one
  // empty element, and that is skipped. The last step sets i past the end and stops the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A leading ".." kept from a relative path must not be popped by the next one: "../../x"
      // stays "../../x", while "/../x" becomes "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.emplace_back("..");
      }
    } else {
      out.emplace_back(elem);
    }
    i = j + 1;
  }
  std::string joined = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  if (joined.empty()) return ".";
  return joined;
}

}  // namespace

rt::Result<std::string> JoinURLPath(const std::string& base, std::string_view path) {
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  if (uc != CURLUE_OK) {
    curl_url_cleanup(u);
    return rt::Errorf("parse \"%s\": %s", base, curl_url_strerror(uc));
  }
  char* basePath = nullptr;
  std::string bp;
  if (curl_url_get(u, CURLUPART_PATH, &basePath, 0) == CURLUE_OK && basePath != nullptr) {
    bp = basePath;
  }
  curl_free(basePath);
  std::string joined = CleanPath(bp + "/" + std::string(path));
  // CleanPath drops a trailing slash, so one that the caller's path had is put back, unless the
  // result is the bare root and already ends in it.
  if (!path.empty() && path.back() == '/' && joined.back() != '/') joined += '/';
  std::string out;
  char* full = nullptr;
  uc = curl_url_set(u, CURLUPART_PATH, joined.c_str(), 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_URL, &full, 0);
  if (uc == CURLUE_OK) out = full;
  curl_free(full);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return rt::Errorf("parse \"%s\": %s", base, curl_url_strerror(uc));
  return out;
}

// Works on a copy, so the body that is sent keeps its real values. The recursion reaches objects
// inside arrays and objects at any depth; a matching key has its whole value replaced, whatever
// its type.
jsonx::Json MaskSecrets(const jsonx::Json& body) {
  jsonx::Json out = body;
  if (out.is_object()) {
    for (auto& [key, value] : out.items()) {
      if (key == "password" || key == "hash") {
        value = kMask;
      } else {
        value = MaskSecrets(value);
      }
    }
  } else if (out.is_array()) {
    for (auto& v : out) v = MaskSecrets(v);
  }
  return out;
}

AgentCtlClient::AgentCtlClient(AgentCtlClientOpts opts, std::shared_ptr<Client> plain,
                               std::shared_ptr<Client> mtls)
    : opts_(std::move(opts)), client_(std::move(plain)), mtlsClient_(std::move(mtls)) {}

rt::Result<std::shared_ptr<AgentCtlClient>> AgentCtlClient::New(AgentCtlClientOpts opts) {
  auto plain = NewClient(opts.HTTP);
  if (!plain) return rt::Errorf("new client: %w", plain.error());
  // Copied before opts is moved into the new object. The pins are cleared because they name the
  // domain-prefix host's key; the mutual-TLS server is checked against the trust chain that
  // UpdateMTLSClientConfig installs.
  ClientOpts mtlsOpts = opts.HTTP;
  mtlsOpts.PinnedCertHashes.clear();
  auto mtls = NewClient(mtlsOpts);
  if (!mtls) return rt::Errorf("new mtls client: %w", mtls.error());
  return std::shared_ptr<AgentCtlClient>(
      new AgentCtlClient(std::move(opts), std::move(*plain), std::move(*mtls)));
}

// The parameter is unsigned so that bytes from 0x80 up pass; as a signed char they would be
// negative and count as below 0x21.
bool ValidAToken(std::string_view token) {
  return std::none_of(token.begin(), token.end(),
                      [](unsigned char c) { return c < 0x21 || c == 0x7f; });
}

const rt::Error& ErrInvalidAToken() {
  static const rt::Error err = rt::NewError("holds a blank or control byte");
  return err;
}

void AgentCtlClient::UpdateAToken(const std::string& token) {
  std::unique_lock lock(mu_);
  // One stored by an older build may be anything: it is dropped, never sent.
  aToken_ = ValidAToken(token) ? token : std::string();
}

void AgentCtlClient::SetDomainPrefix(const std::string& prefix) {
  std::unique_lock lock(mu_);
  domainPrefix_ = prefix;
}

rt::Error AgentCtlClient::UpdateMTLSClientConfig(const CertData& certs) {
  if (certs.Cert.empty()) {
    std::unique_lock lock(mu_);
    mtlsServerAddr_.clear();
    return {};
  }
  // The settings are built before the lock is taken and before any member changes, so a bad key or
  // chain leaves the installed address and settings in use.
  auto tls = utils::GetTlsConfig({{certs.Key, certs.Cert}}, {certs.OrvantaAgentCtlTrustChain}, {});
  if (!tls) return rt::Errorf("tls config get: %w", tls.error());
  std::unique_lock lock(mu_);
  mtlsClient_->SetTlsConfig(std::move(*tls));
  mtlsServerAddr_ = certs.MTLSServerAddress;
  return {};
}

std::string AgentCtlClient::getAToken() const {
  std::shared_lock lock(mu_);
  return aToken_;
}

std::string AgentCtlClient::getDomainPrefix() const {
  std::shared_lock lock(mu_);
  return domainPrefix_.empty() ? opts_.DefaultDomainPrefix : domainPrefix_;
}

std::pair<std::string, std::shared_ptr<Client>> AgentCtlClient::getServerAddressAndClient(
    std::string_view path) const {
  // getDomainPrefix takes mu_ itself, so it is called before the lock below; a shared_mutex must
  // not be locked twice by one thread.
  std::string domainBase = "https://" + getDomainPrefix() + opts_.DomainSuffix;
  // The comparison is exact: "/v2/dact" with a leading slash does not match and follows the
  // mutual-TLS route when an address is set.
  if (path == kActivatePath || path == kDeactivatePath) return {domainBase, client_};
  std::shared_lock lock(mu_);
  if (!mtlsServerAddr_.empty()) return {mtlsServerAddr_, mtlsClient_};
  return {domainBase, client_};
}

std::map<std::string, std::string> AgentCtlClient::getHeaders(
    const rt::Context& ctx, const agentctl::Headers& extra) const {
  std::map<std::string, std::string> h;
  std::string ua = opts_.UserAgentGetter ? opts_.UserAgentGetter(ctx) : "";
  h["User-Agent"] = utils::QueryEscape(ua);
  h["Content-Type"] = "application/json";
  // A request without a label has no number to send; it goes without the header.
  if (auto label = common::GetMsgCtx(ctx)) h["Request-Id"] = std::to_string(label->EndID);
  if (std::string token = getAToken(); !token.empty()) h["A-Token"] = token;
  // Extra headers go in last and replace the standard ones. The canonical name makes
  // "content-type" land on the existing "Content-Type" entry instead of adding a second header.
  for (const auto& [name, value] : extra) h[CanonicalHeaderKey(name)] = value;
  return h;
}

void AgentCtlClient::log(const std::string& line) const {
  if (opts_.InfoLog) opts_.InfoLog(line);
}

rt::Error AgentCtlClient::SendReceiveAgentCtlRequest(const rt::Context& ctx, std::string_view path,
                                                     const jsonx::Json& body,
                                                     agentctl::Response& result,
                                                     const agentctl::Headers& extra) {
  // Only the logged text is masked; the exchange gets the unmasked dump.
  if (opts_.DumpReq) {
    log(rt::Sprintf("%s AgentCtl Req:[%s]", common::MsgLabel(ctx), jsonx::Dump(MaskSecrets(body))));
  }
  return exchange(ctx, path, jsonx::Dump(body), result, extra, false);
}

rt::Error AgentCtlClient::SendReceiveAgentCtlMultipartRequest(const rt::Context& ctx,
                                                              std::string_view path,
                                                              std::string body,
                                                              agentctl::Response& result,
                                                              const agentctl::Headers& extra) {
  if (opts_.DumpReq) log(rt::Sprintf("%s AgentCtl Multipart Req", common::MsgLabel(ctx)));
  return exchange(ctx, path, std::move(body), result, extra, true);
}

rt::Error AgentCtlClient::exchange(const rt::Context& ctx, std::string_view path, std::string body,
                                   agentctl::Response& result, const agentctl::Headers& extra,
                                   bool multipart) {
  auto [base, client] = getServerAddressAndClient(path);
  auto url = JoinURLPath(base, path);
  if (!url) return rt::Errorf("join URL path: %w", url.error());

  auto [reqCtx, cancel] = rt::WithTimeout(ctx, opts_.RequestTimeout);
  // Runs the cancel function on every return path, so the timeout does not outlive the exchange.
  struct Release {
    rt::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  std::map<std::string, std::vector<std::string>> headers;
  for (auto& [name, value] : getHeaders(ctx, extra)) headers[name] = {value};
  auto reply = client->Do(reqCtx, "POST", *url, std::move(body), {WithHeaders(headers)});
  if (!reply) return rt::Errorf("client do: %w", reply.error());

  std::string token = reply->Header("A-Token");
  // Checked ahead of the status, so a bad token fails error replies and redirects too, and result
  // stays untouched.
  if (!ValidAToken(token)) return rt::Errorf("resp header A-Token: %w", ErrInvalidAToken());
  result.AToken = std::move(token);
  if (opts_.DumpResp) {
    log(rt::Sprintf("%s AgentCtl Resp Code:[%d] Data:[%s]", common::MsgLabel(ctx),
                    reply->statusCode, reply->body));
  }

  const int status = reply->statusCode;
  // A multipart 302 falls through to the error branch below, where its body must decode as an
  // error record.
  if (status == 302 && !multipart) {
    result.RedirectUrl = reply->Header("Location");
    if (result.RedirectUrl.empty()) return rt::Error::Make("empty redirect url");
    return {};
  }
  if (status < 200 || status >= 300) {
    auto decoded = jsonx::Decode<orvantaagentcontroller::CustomError>(reply->body);
    if (!decoded) {
      return rt::Errorf("respStatus:[%s] json unmarshal: %w", reply->status, decoded.error());
    }
    result.ErrorResponse = std::move(*decoded);
    return {};
  }
  // The caller's record keeps its earlier content here, and a missing SuccessResponse is no error,
  // since there is nothing to decode.
  if (status == 204 || reply->body.empty()) return {};
  if (!result.SuccessResponse) {
    static const rt::Error noRecord = rt::NewError("no record to decode the reply into");
    return rt::Errorf("json unmarshal: %w", noRecord);
  }
  if (auto err = result.SuccessResponse(reply->body)) return rt::Errorf("json unmarshal: %w", err);
  return {};
}

}  // namespace httpclient
