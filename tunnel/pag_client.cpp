/*
 * Asks a gateway over HTTP whether it is reachable, and opens a UDP path to it with small timed
 * datagrams. checkReachability keeps one Transfer on its stack: libcurl runs OnHeader, OnBody and
 * OnProgress during curl_easy_perform, and the outcome is then judged from what they left there.
 * sendDummyPackets decides whether datagrams are needed, opens the socket and hands it to
 * runPacketsSendLoop, which sees it through packetConn.
 */
#include "tunnel/pag_client.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "tunnel/reachability_marker.h"

namespace tunnel {

using namespace std::chrono_literals;

std::string_view ReachabilityMarker() { return kReachabilityMarker; }

std::string pagReachabilityInfo::String() const {
  return rt::Sprintf(
      "reachable:[%t] srcIPSeenByPAG:[%s]", reachable,
      srcIPSeenByPAG.IsValid() ? srcIPSeenByPAG.String() : std::string("invalid IP"));
}

pagClient::pagClient(std::string enterpriseName, std::shared_ptr<common::Logger> logger,
                     PAGClientOptions opts)
    : enterpriseName_(std::move(enterpriseName)),
      logger_(logger ? std::move(logger) : std::make_shared<common::NullLogger>()),
      opts_(std::move(opts)) {
  // A zero or negative duration, a null clock or an empty marker means the default, so the methods
  // below use opts_ without checking it again.
  if (opts_.httpTimeout.count() <= 0) opts_.httpTimeout = 2s;
  if (opts_.dummyPeriod.count() <= 0) opts_.dummyPeriod = 1s;
  if (!opts_.clock) opts_.clock = &rt::SystemClock();
  if (opts_.marker.empty()) opts_.marker = std::string(ReachabilityMarker());
}

namespace {

constexpr size_t kMaxBody = 64 * 1024;

std::string Trim(std::string_view s) {
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string HexSHA256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

struct Transfer {
  const rt::Context* ctx = nullptr;
  std::string body;
  bool bodyTooLarge = false;
  bool headersDone = false;
  std::string date, yourip;
  bool haveDate = false;
};

// libcurl passes each header line whole, the status line and the closing blank line included. A
// return other than size * n would abort the transfer, so lines of no use here are accepted too.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
    return size * n;
  }
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after 1xx): forget the previous one
    t->date.clear();
    t->yourip.clear();
    t->haveDate = false;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  // Only leading blanks and the line ending are cut: "Date: X \r\n" leaves "X ", since the date
  // goes into the hash as received.
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  // Only the first value of each counts, as a header map's Get gives it.
  if (name == "date" && !t->haveDate) {
    t->date = std::string(value);
    // A flag rather than a test for an empty date: an empty first Date still counts as the first,
    // and checkReachability reports it as missing even if a second one follows.
    t->haveDate = true;
  } else if (name == "yourip" && t->yourip.empty()) {
    t->yourip = std::string(value);
  }
  return size * n;
}

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  // Tested before appending, so body never grows past the cap: exactly 65536 bytes pass, one more
  // fails. bodyTooLarge lets checkReachability name the cause, as libcurl reports only a write
  // error.
  if (t->body.size() + size * n > kMaxBody) {
    t->bodyTooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(p, size * n);
  return size * n;
}

// A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. On an idle connection
// libcurl calls this only about once a second, so the end of the context may be noticed with that
// delay.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->ctx->IsDone() ? 1 : 0;
}

}  // namespace

rt::Result<pagReachabilityInfo> pagClient::checkReachability(const rt::Context& ctx,
                                                             const std::string& url) const {
  // The request is built first: an address that does not parse is no transfer failure.
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return rt::Errorf("new request: %w", rt::NewError("curl_url failed"));
  // With flags 0 libcurl neither guesses nor defaults a scheme, so "host/path" fails here. An ftp
  // address parses and is refused only by the transfer, through CURLOPT_PROTOCOLS_STR.
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return rt::Errorf("new request: %w", rt::Errorf("parse %q: %s", url, curl_url_strerror(uc)));
  }
  CURL* h = curl_easy_init();
  if (!h) return rt::Errorf("new request: %w", rt::NewError("curl_easy_init failed"));
  // Declared after u and so destroyed before it: the easy handle goes first, then the URL handle
  // it was given.
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);
  Transfer t;
  t.ctx = &ctx;
  curl_easy_setopt(h, CURLOPT_CURLU, u.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.httpTimeout.count() / 1000000));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this OnProgress would not run, and ending the
  // context would not stop the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // curl asks for no compressed or cached forms unless told to; nothing else is added.
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    rt::Error cause = rt::NewError(curl_easy_strerror(rc));
    // The context's own error replaces libcurl's general abort text, so a caller can tell a
    // cancellation from a network failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.IsDone()) cause = ctx.Err();
    if (!t.headersDone) {
      // Sending (connecting, the request, waiting for the headers) timed out: not reachable.
      if (rc == CURLE_OPERATION_TIMEDOUT) return pagReachabilityInfo{};
      return rt::Errorf("client do: %w", cause);
    }
    if (t.bodyTooLarge) cause = rt::Errorf("body exceeds %d bytes", kMaxBody);
    return rt::Errorf("resp body read: %w", cause);
  }
  if (t.date.empty()) return rt::NewError("date missing.");
  pagReachabilityInfo info;
  info.reachable = Trim(t.body) == HexSHA256(t.date + opts_.marker + enterpriseName_);
  if (!t.yourip.empty()) {
    if (auto a = netaddr::ParseAddr(Trim(t.yourip)); a) info.srcIPSeenByPAG = *a;
  }
  return info;
}

namespace {

// The UDP socket's deadline goes with each send.
class udpPacketConn final : public packetConn {
 public:
  explicit udpPacketConn(common::sock::UDPConn& conn) : conn_(conn) {}
  rt::Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    deadline_ = deadline;
    return {};
  }
  rt::Error Write(std::span<const uint8_t> payload) override {
    return conn_.SendDeadline(payload, deadline_);
  }

 private:
  common::sock::UDPConn& conn_;
  common::sock::Deadline deadline_;
};

}  // namespace

void runPacketsSendLoop(const rt::Context& ctx, common::sock::UDPConn& conn, common::Logger& logger,
                        rt::Clock& clock, std::chrono::nanoseconds period) {
  udpPacketConn pc(conn);
  // pc is a packetConn, so this picks the other overload and does not recurse.
  runPacketsSendLoop(ctx, pc, logger, clock, period);
}

void runPacketsSendLoop(const rt::Context& ctx, packetConn& conn, common::Logger& logger,
                        rt::Clock& clock, std::chrono::nanoseconds period) {
  static const uint8_t kPayload[5] = {0x58, 0x58, 0x58, 0x58, 0x58};
  std::chrono::nanoseconds d{0};
  // Each wait starts after the previous pass. With a period of 1 s, pass 1 waits 0, passes 2 to 4
  // wait 1 ms and later ones 1 s, so sends fall at 0, 1, 2, 3 and 1003 ms, plus the time the
  // passes take.
  for (int pass = 1;; ++pass) {
    rt::Timer timer;
    auto fired = clock.After(d, &timer);
    bool done = false;
    rt::Select()
        .Recv(fired, [](std::optional<rt::SysTime>) {})
        .Done(ctx, [&] { done = true; })
        .Wait();
    timer.Stop();
    if (done) return;
    // The next wait is chosen before sending, so the continue below cannot skip it; otherwise a
    // refused deadline on pass 4 would leave the loop at 1 ms.
    if (pass == 1) d = 1ms;
    if (pass == 4) d = period;
    // Taken from the real steady clock, not from clock, which may be a fake whose time stands
    // still.
    if (auto err = conn.SetWriteDeadline(std::chrono::steady_clock::now() + 1s)) {
      logger.Errorf("Send Dummy Packet SetWriteDeadline Error:[%s]", err);
      continue;
    }
    if (auto err = conn.Write(kPayload)) {
      logger.Errorf("Send Dummy Packet Write Error:[%s]", err);
    }
  }
}

void pagClient::sendDummyPackets(const rt::Context& ctx, const discovery::CombinedInfo& disc,
                                 const PAGInfo& pag) const {
  if (useIPv6ForESP(disc, pag) || useLocalESP(disc, pag)) return;
  const netaddr::AddrPort& local = disc.InfoV4.PrivateAddrPort;
  const netaddr::AddrPort& remote = pag.IPv4AddrPort.PublicAddrPort;
  logger_->Infof("Sending Dummy Packets. [%s]--[%s]", local.String(), remote.String());
  common::sock::UDPOptions uopts;
  uopts.logger = logger_;
  uopts.logClock = [clock = opts_.clock] { return clock->Monotonic().time_since_epoch(); };
  auto conn = common::sock::UDPConn::Open(local, remote, std::move(uopts));
  if (!conn) {
    logger_->Errorf("Send Dummy Packet UDP Dial Error:[%s]", conn.error());
    return;
  }
  runPacketsSendLoop(ctx, **conn, *logger_, *opts_.clock, opts_.dummyPeriod);
}

}  // namespace tunnel
