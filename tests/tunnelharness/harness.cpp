/*
 * Turns a JSON file into the records a tunnel handler asks for, and events back into JSON text.
 * ReadConfig walks the file with nested Readers, which collect the first bad field while parsing
 * goes on, and reports it once at the end. Both FileGetters methods call ReadConfig afresh and
 * keep nothing between calls. GetProfile then merges the handler's local seed with the file's
 * values and, when a control socket is set, sends the result through ControlRequest and puts the
 * gateway's answer into the profile. EventLine stands apart and shares no state with the rest.
 */
#include "tests/tunnelharness/harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tunnelharness {

namespace {

using json = nlohmann::ordered_json;

// Reading a field: absent takes the default; present with the wrong kind or an unparsable
// value is an error naming it.
class Reader {
 public:
  // Keeps a reference to `j`, so the JSON value must outlive the Reader. `where` is the dotted
  // path put before field names in errors, such as "profile.local_seed.".
  Reader(const json& j, std::string where) : j_(j), where_(std::move(where)) {}
  // The first failure only. After one, the getters still return usable values, so a caller may
  // read all its fields and check this once.
  rt::Error err;

  // On a wrong kind, the comma expression records the error and then returns the default; the
  // other getters use the same form.
  std::string Text(const char* key, std::string def = "") {
    if (!Has(key)) return def;
    if (!j_[key].is_string()) return Fail(key, "not a text"), def;
    return j_[key].get<std::string>();
  }
  bool Bool(const char* key, bool def = false) {
    if (!Has(key)) return def;
    if (!j_[key].is_boolean()) return Fail(key, "not true or false"), def;
    return j_[key].get<bool>();
  }
  // The bounds are inclusive and apply only to a value that is present; `def` is not checked. A
  // number written as 1400.0 is a float to the parser and is refused.
  int64_t Int(const char* key, int64_t lo, int64_t hi, int64_t def = 0) {
    if (!Has(key)) return def;
    if (!j_[key].is_number_integer()) return Fail(key, "not an integer"), def;
    int64_t v = j_[key].get<int64_t>();
    if (v < lo || v > hi) return Fail(key, "out of range"), def;
    return v;
  }
  std::vector<std::string> Texts(const char* key) {
    std::vector<std::string> out;
    if (!Has(key)) return out;
    if (!j_[key].is_array()) return Fail(key, "not a list"), out;
    for (auto& v : j_[key]) {
      if (!v.is_string()) return Fail(key, "not a list of texts"), out;
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  // Stops at the first prefix that does not parse, with the parser's own text as the reason. If
  // Texts has already failed, the loop covers only what it had gathered and its error stands.
  std::vector<netaddr::Prefix> Prefixes(const char* key) {
    std::vector<netaddr::Prefix> out;
    for (auto& s : Texts(key)) {
      auto p = netaddr::ParsePrefix(s);
      if (!p) return Fail(key, p.error().text()), out;
      out.push_back(*p);
    }
    return out;
  }
  // An empty text counts as absent: an error when required, otherwise a default AddrPort that the
  // caller can test with IsValid.
  netaddr::AddrPort AddrPort(const char* key, bool required) {
    std::string s = Text(key);
    if (s.empty()) {
      if (required && !err) Fail(key, "missing");
      return {};
    }
    auto a = netaddr::ParseAddrPort(s);
    if (!a) return Fail(key, a.error().text()), netaddr::AddrPort();
    return *a;
  }
  // An absent or mistyped object gives a Reader over an empty one, so its fields take their
  // defaults and required ones are reported under the full path. The empty object is static
  // because the returned Reader refers to it.
  Reader Object(const char* key) {
    static const json empty = json::object();
    if (!Has(key)) return Reader(empty, where_ + key + ".");
    if (!j_[key].is_object()) {
      Fail(key, "not an object");
      return Reader(empty, where_ + key + ".");
    }
    return Reader(j_[key], where_ + key + ".");
  }
  // A child Reader has its own `err`, which is lost unless the parent takes it. An error the
  // parent already holds wins.
  void Take(const Reader& r) {
    if (!err && r.err) err = r.err;
  }
  void Fail(const char* key, const std::string& why) {
    if (!err) err = rt::NewError(where_ + key + ": " + why);
  }

 private:
  // An explicit null is the same as an absent key.
  bool Has(const char* key) const { return j_.contains(key) && !j_[key].is_null(); }
  const json& j_;
  std::string where_;
};

// The text's bytes are used as they stand, with no hex or base64 decoding: "lh" becomes the two
// bytes 0x6c 0x68.
tunnel::common::SecretBytes Secret(const std::string& s) {
  return tunnel::common::ToSecret(std::vector<uint8_t>(s.begin(), s.end()));
}

// Reads what both seeds have in common and leaves the hash to the caller. The upper bound makes
// the narrowing casts lossless: 4294967295 passes, 4294967296 is out of range.
void ReadSeed(Reader& r, tunnel::SeedData& s) {
  s.SPIBase = static_cast<uint32_t>(r.Int("spi_base", 0, UINT32_MAX));
  s.SPIBufferSize = static_cast<uint32_t>(r.Int("spi_buffer_size", 0, UINT32_MAX));
  s.IDInEndpoint = static_cast<uint32_t>(r.Int("id_in_endpoint", 0, UINT32_MAX));
}

}  // namespace

// Fields are read to the end even after a failure; the result is returned only if no Reader
// recorded one.
rt::Result<FileConfig> ReadConfig(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return rt::NewError("open " + path + ": cannot be read");
  std::stringstream ss;
  ss << f.rdbuf();
  // With exceptions turned off, a syntax error comes back as a discarded value, tested on the next
  // line.
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return rt::NewError(path + ": not a JSON object");

  FileConfig c;
  Reader top(j, "");
  Reader pag = top.Object("pag");
  auto& pi = c.pag.PAGInfo;
  pi.DeviceUID = pag.Text("device_uid");
  pi.DisplayName = pag.Text("display_name");
  pi.IPv4AddrPort.PublicAddrPort = pag.AddrPort("esp", true);
  pi.IPv4AddrPort.PrivateAddrPort = pag.AddrPort("esp_private", false);
  // This must come before the profile copies `pi` below, so that both records carry the same
  // private address.
  if (!pi.IPv4AddrPort.PrivateAddrPort.IsValid())
    pi.IPv4AddrPort.PrivateAddrPort = pi.IPv4AddrPort.PublicAddrPort;
  pi.HBAddrPort = pag.AddrPort("hb", true);
  pi.TryMeURL = pag.Text("try_me_url");
  c.pag.RUPagURL = pag.Text("ru_url");
  // Taken before the profile is read, so a bad "pag" field is reported ahead of a bad "profile"
  // one.
  top.Take(pag);

  Reader pr = top.Object("profile");
  tunnel::Profile& p = c.profile;
  p.PAGInfo = pi;
  p.CreateTunnel = pr.Bool("create_tunnel", true);
  p.LocalInfo.DeviceUID = pr.Text("device_uid");
  p.LocalInfo.TunnelIntfInfo.Name = pr.Text("tun_name", "zelttun0");
  // The address is required: with no default to fall back on, whatever ParsePrefix refuses becomes
  // an error on this field.
  auto addr = netaddr::ParsePrefix(pr.Text("tun_addr"));
  if (!addr)
    pr.Fail("tun_addr", addr.error().text());
  else
    p.LocalInfo.TunnelIntfInfo.Address = *addr;
  p.LocalInfo.TunnelIntfInfo.MTU = pr.Int("mtu", 0, 65535);
  // The range is checked before the cast, so a number such as 6 is reported and the 0 put in its
  // place never leaves this function.
  p.SeedInfo.EncryptionAlgorithm =
      static_cast<tunnel::esp::EncryptionAlgorithm>(pr.Int("algo", 0, 5));
  Reader ls = pr.Object("local_seed");
  // The hash is kept as text besides the secret made from it, because GetProfile sends the text to
  // the gateway.
  c.localHashText = ls.Text("hash");
  ReadSeed(ls, p.SeedInfo.LocalSeed);
  p.SeedInfo.LocalSeed.Hash = Secret(c.localHashText);
  pr.Take(ls);
  Reader ps = pr.Object("peer_seed");
  p.SeedInfo.PeerSeed.ID = ps.Text("id");
  p.SeedInfo.PeerSeed.PublicSeedHex = ps.Text("public");
  c.peerHashText = ps.Text("hash");
  ReadSeed(ps, p.SeedInfo.PeerSeed);
  p.SeedInfo.PeerSeed.Hash = Secret(c.peerHashText);
  pr.Take(ps);
  auto& r = p.RoutingInfo.RoutesInfo;
  r.EnableFullTunnel = pr.Bool("full_tunnel");
  r.InclusionSubnets = pr.Prefixes("inclusions");
  r.ForcedInclusionSubnets = pr.Prefixes("forced_inclusions");
  r.ExclusionSubnets = pr.Prefixes("exclusions");
  r.InclusionFQDNs = pr.Texts("inclusion_fqdns");
  r.ExclusionFQDNs = pr.Texts("exclusion_fqdns");
  r.AllowLocalRouteConflict = pr.Bool("allow_local_route_conflict");
  auto& d = p.RoutingInfo.DNSInfo;
  // A bad server does not stop the loop, but the recorded error still fails the whole read.
  for (auto& s : pr.Texts("dns_servers")) {
    auto a = netaddr::ParseAddr(s);
    if (!a)
      pr.Fail("dns_servers", a.error().text());
    else
      d.DNSServers.push_back(*a);
  }
  d.RouteAllDomains = pr.Bool("route_all_domains");
  d.MatchDomains = pr.Texts("match_domains");
  d.SearchDomains = pr.Texts("search_domains");
  top.Take(pr);
  if (top.err) return rt::Errorf("%s: %w", path, top.err);
  return c;
}

// The answer is returned unparsed; GetProfile is what looks for an "error" member in it.
rt::Result<std::string> ControlRequest(const std::string& socketPath, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::OsError("socket", errno);
  // Closes the socket on each return path below.
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closer{fd};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused.
  if (socketPath.size() >= sizeof(sa.sun_path)) return rt::NewError("control socket path too long");
  memcpy(sa.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    return rt::OsError("connect " + socketPath, errno);
  std::string out = line + "\n";
  // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that would
  // end the process. A partial send counts as a failure.
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    return rt::OsError("write " + socketPath, errno);
  std::string reply;
  // One deadline for the whole answer: each poll gets only the time left, so an answer that
  // trickles in cannot extend the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd pf{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0)
      return rt::NewError("read " + socketPath + ": no answer");
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return rt::NewError("read " + socketPath + ": connection closed");
    reply.append(buf, n);
    // The answer may arrive in several reads, so the search covers all that has been gathered.
    // Bytes after the first line feed are dropped.
    if (auto nl = reply.find('\n'); nl != std::string::npos) return reply.substr(0, nl);
  }
}

// The whole file is checked, so a bad "profile" field fails this getter too.
rt::Result<tunnel::InitialPAGInfo> FileGetters::GetPAGInfo(const rt::Context&,
                                                           tunnel::discovery::CombinedInfo) {
  auto c = ReadConfig(path_);
  if (!c) return c.error();
  return c->pag;
}

rt::Result<tunnel::Profile> FileGetters::GetProfile(const rt::Context&,
                                                    tunnel::discovery::CombinedInfo,
                                                    tunnel::SeedData localSeed, bool, bool) {
  auto c = ReadConfig(path_);
  if (!c) return c.error();
  tunnel::Profile p = c->profile;
  // A reference into `p`, so the request below sees the merged seed. The handler's ID and public
  // seed are kept; the hash, SPI numbers and endpoint ID come from the file.
  tunnel::SeedData& ls = p.SeedInfo.LocalSeed;
  localSeed.Hash = ls.Hash;
  localSeed.SPIBase = ls.SPIBase;
  localSeed.SPIBufferSize = ls.SPIBufferSize;
  localSeed.IDInEndpoint = ls.IDInEndpoint;
  ls = localSeed;
  // A profile that creates no tunnel is not registered, even with a control socket.
  if (!control_.empty() && p.CreateTunnel) {
    const auto& ps = p.SeedInfo.PeerSeed;
    json req = {{"cmd", "sa"},
                {"algo", static_cast<int>(p.SeedInfo.EncryptionAlgorithm)},
                {"device_public", ls.PublicSeedHex},
                {"device_hash", c->localHashText},
                {"spi_base", ls.SPIBase},
                {"spi_buffer_size", ls.SPIBufferSize},
                {"device_id_in_ep", ls.IDInEndpoint},
                {"gw_hash", c->peerHashText},
                {"gw_id_in_ep", ps.IDInEndpoint},
                {"gw_seed_id", ps.ID},
                {"gw_device_id", p.PAGInfo.DeviceUID},
                {"device_id", p.LocalInfo.DeviceUID},
                {"device_seed_id", ls.ID}};
    auto reply = ControlRequest(control_, req.dump());
    if (!reply) return rt::Errorf("register with the gateway: %w", reply.error());
    json j = json::parse(*reply, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      return rt::NewError("register with the gateway: answer is not a JSON object");
    // The member is dumped as JSON, so it may be of any kind; a text appears in its quotes.
    if (j.contains("error")) return rt::NewError("register with the gateway: " + j["error"].dump());
    if (!j.contains("gw_public") || !j["gw_public"].is_string())
      return rt::NewError("register with the gateway: no gw_public in the answer");
    // Replaces the file's "public", which is why the file may leave it out when registering.
    p.SeedInfo.PeerSeed.PublicSeedHex = j["gw_public"].get<std::string>();
  }
  return p;
}

// Unset addresses become empty texts, so the keys are the same for each event. "up_time" is the
// time point's whole seconds since its clock's epoch, not an elapsed time.
std::string EventLine(const tunnel::Event& e) {
  auto ap = [](const netaddr::AddrPort& a) { return a.IsValid() ? a.String() : std::string(); };
  json j = {
      {"state", tunnel::String(e.State)},
      {"offline", e.NetworkStabilityInfo.Offline},
      {"unstable", e.NetworkStabilityInfo.Unstable},
      {"private", ap(e.LocalWANDetails.PrivateAddrPort)},
      {"public", ap(e.LocalWANDetails.PublicAddrPort)},
      {"interface", e.LocalWANDetails.InterfaceName},
      {"gateway", e.PAGDetails.DeviceUID},
      {"esp", ap(e.PAGDetails.ESPAddressPort)},
      {"tunnel_ip", e.SessionDetails.TunnelIP.IsValid() ? e.SessionDetails.TunnelIP.String() : ""},
      {"full_tunnel", e.SessionDetails.FullTunnelEnabled},
      {"up_time", std::chrono::duration_cast<std::chrono::seconds>(
                      e.SessionDetails.TunnelUpTime.time_since_epoch())
                      .count()}};
  // The indent of -1 keeps the output on one line. Invalid UTF-8, in an interface name for
  // instance, is replaced with U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tunnelharness
