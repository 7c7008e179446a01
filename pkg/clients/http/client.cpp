#include "pkg/clients/http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "pkg/rt/chan.h"

namespace httpclient {
namespace {

std::once_flag g_curl_init;

void GlobalInit() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct Multi {
  CURLM* m = curl_multi_init();
  ~Multi() {
    if (m != nullptr) curl_multi_cleanup(m);
  }
};

struct SList {
  curl_slist* l = nullptr;
  ~SList() { curl_slist_free_all(l); }
  // False when out of memory; the list then stays as it was (and is still freed).
  bool Add(const std::string& s) {
    curl_slist* grown = curl_slist_append(l, s.c_str());
    if (grown == nullptr) return false;
    l = grown;
    return true;
  }
};

// What one transfer's callbacks share. Lives on the stack of Do for the whole transfer.
//
// The callbacks run inside libcurl's and OpenSSL's C frames, so none of them may throw: each
// catches everything and ends the transfer instead, leaving the reason in `failure`.
struct Transfer {
  const rt::Context* ctx;
  std::shared_ptr<const utils::TlsConfig> tls;
  size_t maxReplyBytes;
  size_t replyBytes = 0;  // status line, headers and body taken so far
  rt::Error failure;      // why a callback ended the transfer (the pin check, a reply too long)
  Reply reply;

  // Counts `n` more reply bytes; false (with the reason set) once the reply is over the limit.
  bool Take(size_t n) {
    if (n > maxReplyBytes - replyBytes) {
      failure = rt::Errorf("reply larger than %d bytes", maxReplyBytes);
      return false;
    }
    replyBytes += n;
    return true;
  }
};

const rt::Error& ErrCallbackFailed() {
  static const rt::Error err = rt::NewError("transfer callback failed");
  return err;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  try {
    if (!t->Take(size * n)) return 0;
    t->reply.body.append(data, size * n);
    return size * n;
  } catch (...) {
    t->failure = ErrCallbackFailed();
    return 0;
  }
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  try {
    if (!t->Take(size * n)) return 0;
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (an interim 1xx reply may come first): start over.
      t->reply.headers.clear();
      size_t sp = line.find(' ');
      std::string status = sp == std::string_view::npos ? "" : Trim(line.substr(sp + 1));
      t->reply.status = status;
      t->reply.statusCode = std::atoi(status.c_str());
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->reply.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return size * n;
  } catch (...) {
    t->failure = ErrCallbackFailed();
    return 0;
  }
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  try {
    return static_cast<Transfer*>(p)->ctx->IsDone() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

CURLcode OnSslCtx(CURL*, void* sslCtx, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  try {
    rt::Error err =
        t->tls->Apply(static_cast<SSL_CTX*>(sslCtx), [t](const rt::Error& e) { t->failure = e; });
    if (err) {
      t->failure = err;
      return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  } catch (...) {
    t->failure = ErrCallbackFailed();
    return CURLE_SSL_CERTPROBLEM;
  }
}

long Millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

RequestOption WithHeaders(const std::map<std::string, std::vector<std::string>>& headers) {
  return [headers](Request& req) {
    for (const auto& [name, values] : headers) {
      for (const auto& v : values) req.headers.emplace_back(name, v);
    }
  };
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Client::Client(ClientOpts opts, utils::TlsConfig tls)
    : opts_(std::move(opts)), tls_(std::make_shared<const utils::TlsConfig>(std::move(tls))) {}

rt::Result<std::shared_ptr<Client>> Client::New(const ClientOpts& opts) {
  GlobalInit();
  auto tls = utils::GetTlsConfig(opts.KeyPairs, opts.TrustChains, opts.PinnedCertHashes);
  if (!tls) return rt::Errorf("tls config get: %w", tls.error());
  return std::shared_ptr<Client>(new Client(opts, std::move(*tls)));
}

rt::Result<std::shared_ptr<Client>> NewClient(const ClientOpts& opts) { return Client::New(opts); }

void Client::SetTlsConfig(utils::TlsConfig cfg) {
  auto p = std::make_shared<const utils::TlsConfig>(std::move(cfg));
  std::lock_guard<std::mutex> lock(mu_);
  tls_ = std::move(p);
}

std::shared_ptr<const utils::TlsConfig> Client::tls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tls_;
}

rt::Result<Reply> Client::Do(const rt::Context& ctx, std::string_view method,
                             const std::string& url, std::string body,
                             const std::vector<RequestOption>& options) const {
  Request req{std::string(method), url, std::move(body), {}};
  for (const auto& opt : options) opt(req);

  // The URL must parse and name https: the TLS identity and the token go nowhere else.
  {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* scheme = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    bool https = uc == CURLUE_OK && scheme != nullptr && strcasecmp(scheme, "https") == 0;
    curl_free(scheme);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      return rt::Errorf("new request: parse \"%s\": %s", req.url, curl_url_strerror(uc));
    }
    if (!https) return rt::Errorf("new request: unsupported protocol scheme in \"%s\"", req.url);
  }

  auto fail = [&](const rt::Error& reason) {
    return rt::Errorf("client do: %w", rt::Errorf("%s \"%s\": %w", req.method, req.url, reason));
  };
  if (auto err = ctx.Err()) return fail(err);

  Easy easy;
  Multi multi;
  if (easy.h == nullptr || multi.m == nullptr) return fail(rt::NewError("curl init failed"));
  CURL* h = easy.h;
  Transfer t{&ctx, tls(), opts_.MaxReplyBytes, 0, {}, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};

  SList headers;
  bool listed = true;
  for (const auto& [name, value] : req.headers) {
    // libcurl drops "Name:" (empty value); "Name;" sends the header with an empty value.
    listed = listed && headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  bool hasAccept = std::any_of(req.headers.begin(), req.headers.end(), [](const auto& kv) {
    return strcasecmp(kv.first.c_str(), "Accept") == 0;
  });
  // libcurl's default "Accept: */*" is not ours to send; no 100-continue round trip for large
  // bodies.
  if (!hasAccept) listed = listed && headers.Add("Accept:");
  listed = listed && headers.Add("Expect:");
  if (!listed) return fail(rt::NewError("header list: out of memory"));

  // Every option is checked: a libcurl that refused one (the TLS callback above all, which only
  // some TLS backends offer) would otherwise send the request without the pin check.
  CURLcode setup = CURLE_OK;
  const char* failedOption = "";
  auto set = [&](CURLoption opt, const char* name, auto value) {
    if (setup == CURLE_OK && (setup = curl_easy_setopt(h, opt, value)) != CURLE_OK) {
      failedOption = name;
    }
  };
#define ZELT_SET(opt, value) set(opt, #opt, value)
  ZELT_SET(CURLOPT_URL, req.url.c_str());
  ZELT_SET(CURLOPT_PROTOCOLS_STR, "https");
  ZELT_SET(CURLOPT_PROXY, "");
  ZELT_SET(CURLOPT_FOLLOWLOCATION, 0L);
  ZELT_SET(CURLOPT_NOSIGNAL, 1L);
  // A request ended while its host name is still resolving returns at once instead of waiting
  // for getaddrinfo (up to the resolver's own time-outs, many seconds when the name server is
  // gone). libcurl's resolver thread then finishes on its own and frees only its own state.
  ZELT_SET(CURLOPT_QUICK_EXIT, 1L);
  ZELT_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  ZELT_SET(CURLOPT_FORBID_REUSE, 1L);
  ZELT_SET(CURLOPT_FRESH_CONNECT, 1L);
  ZELT_SET(CURLOPT_ERRORBUFFER, errbuf);
  ZELT_SET(CURLOPT_HTTPHEADER, headers.l);
  if (req.method == "POST") {
    ZELT_SET(CURLOPT_POST, 1L);
  } else if (req.method == "GET") {
    ZELT_SET(CURLOPT_HTTPGET, 1L);
  } else {
    ZELT_SET(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.method != "GET" || !req.body.empty()) {
    ZELT_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    ZELT_SET(CURLOPT_POSTFIELDS, req.body.data());
  }

  // TLS: 1.3 only; the trust store, client certificate and pin check come from the TlsConfig,
  // applied to every new connection's SSL_CTX. libcurl checks the host name itself. libcurl's own
  // CA bundle is not loaded: the TlsConfig replaces the store anyway, and a bundle file missing
  // on the host would otherwise fail every request.
  ZELT_SET(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  ZELT_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  ZELT_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  ZELT_SET(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  ZELT_SET(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  ZELT_SET(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  ZELT_SET(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  ZELT_SET(CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  ZELT_SET(CURLOPT_SSL_CTX_DATA, &t);

  long connectMs = Millis(opts_.DialTimeout) + Millis(opts_.TLSHandshakeTimeout);
  if (connectMs > 0) ZELT_SET(CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (opts_.Timeout.count() > 0) ZELT_SET(CURLOPT_TIMEOUT_MS, Millis(opts_.Timeout));
  if (opts_.KeepAlive.count() > 0) {
    long secs = std::max(1L, Millis(opts_.KeepAlive) / 1000);
    ZELT_SET(CURLOPT_TCP_KEEPALIVE, 1L);
    ZELT_SET(CURLOPT_TCP_KEEPIDLE, secs);
    ZELT_SET(CURLOPT_TCP_KEEPINTVL, secs);
  }

  ZELT_SET(CURLOPT_WRITEFUNCTION, OnBody);
  ZELT_SET(CURLOPT_WRITEDATA, &t);
  ZELT_SET(CURLOPT_HEADERFUNCTION, OnHeader);
  ZELT_SET(CURLOPT_HEADERDATA, &t);
  ZELT_SET(CURLOPT_NOPROGRESS, 0L);
  ZELT_SET(CURLOPT_XFERINFOFUNCTION, OnProgress);
  ZELT_SET(CURLOPT_XFERINFODATA, &t);
#undef ZELT_SET
  if (setup != CURLE_OK) {
    return fail(rt::Errorf("curl setup %s: %s", failedOption, curl_easy_strerror(setup)));
  }

  if (CURLMcode mc = curl_multi_add_handle(multi.m, h); mc != CURLM_OK) {
    return fail(rt::Errorf("%s", curl_multi_strerror(mc)));
  }
  // The transfer runs on this thread; the watcher only wakes the poll when the context ends, so a
  // cancellation or deadline stops the request at once instead of at libcurl's next progress call.
  rt::Chan<rt::Empty> finished(0);
  CURLM* m = multi.m;
  std::thread watcher;
  try {
    watcher = std::thread([&ctx, finished, m] {
      rt::Select()
          .Done(ctx, [m] { curl_multi_wakeup(m); })
          .Recv(finished, [](std::optional<rt::Empty>) {})
          .Wait();
    });
  } catch (const std::system_error& e) {
    curl_multi_remove_handle(m, h);
    return fail(rt::Errorf("start watcher: %s", e.what()));
  }
  CURLcode result = CURLE_OK;
  bool completed = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        completed = true;
      }
    }
    if (completed || ctx.IsDone()) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  finished.Close();
  watcher.join();
  curl_multi_remove_handle(m, h);

  if (!completed || result != CURLE_OK) {
    if (auto err = ctx.Err()) return fail(err);
    if (t.failure) return fail(t.failure);
    std::string text = curl_easy_strerror(result);
    if (errbuf[0] != '\0') text += ": " + std::string(errbuf);
    return fail(rt::Errorf("%s", text));
  }
  return std::move(t.reply);
}

rt::Result<std::pair<std::string, int>> Client::GetRespDataWithStatus(
    const rt::Context& ctx, std::string_view method, const std::string& url, std::string body,
    const std::vector<RequestOption>& options) const {
  auto reply = Do(ctx, method, url, std::move(body), options);
  if (!reply) return reply.error();
  return std::make_pair(std::move(reply->body), reply->statusCode);
}

rt::Result<std::string> Client::SendRecv(const rt::Context& ctx, std::string_view method,
                                         const std::string& url, std::string body,
                                         const std::vector<RequestOption>& options) const {
  auto reply = Do(ctx, method, url, std::move(body), options);
  if (!reply) return rt::Errorf("get resp data: %w", reply.error());
  if (reply->statusCode != 200) {
    return rt::Errorf("non-OK status:[%s] resp:[%s]", reply->status, reply->body);
  }
  return std::move(reply->body);
}

}  // namespace httpclient
