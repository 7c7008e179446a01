// The tunnel's two getters (gateway information and connection profile) and the conversions of
// the controller's replies into the tunnel's records. A conversion never fails: an entry that does
// not parse is logged and left out, so one bad route cannot cost the device its tunnel.

#include <algorithm>
#include <ctime>

#include "pkg/common/controller_error.h"
#include "pkg/log/log.h"
#include "pkg/zeltagent/secconn.h"
#include "pkg/zeltagent/texts.h"
#include "tunnel/esp/coder.h"

namespace zeltagent {

namespace {

using Algo = oac::TunnelEncryptionAlgorithm;
using TAlgo = tunnel::esp::EncryptionAlgorithm;

// Tunnel algorithm and the controller's number for it, in the tunnel's order.
constexpr std::pair<TAlgo, Algo> kAlgoTable[] = {
    {TAlgo::AEAD_AES_GCM256, Algo::AEAD_AES_GCM256},
    {TAlgo::AEAD_AES_GCM128, Algo::AEAD_AES_GCM128},
    {TAlgo::AES_CBC256_SHA256, Algo::AES_CBC256_SHA256},
    {TAlgo::AES_CBC128_SHA256, Algo::AES_CBC128_SHA256},
    {TAlgo::NULL_SHA256, Algo::NULL_SHA256},
    {TAlgo::NULL_, Algo::NULL_},
};

// Renders a list as space-separated items in brackets, so {"a", "b"} gives "[a b]" and an empty
// list gives "[]". The separator goes in front of every item but the first.
std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string replyText(const oac::PagInfoResponseV3& r) {
  return rt::Sprintf("{PAGID:%s PagDiscoveryInfo:{%s} RuPAGAddress:%s}", r.PAGID,
                     oac::ToString(r.PagDiscoveryInfo), r.RuPAGAddress);
}

// The arguments are matched to the format purely by position, so a field added to the text needs
// its argument at the same place in the list below.
std::string replyText(const oac::ProfileResponseV3& r) {
  const auto& p = r.PAGInfo;
  const auto& a = r.AgentInfo;
  const auto& ri = r.RoutingInfo;
  return rt::Sprintf(
      "{PAGInfo:{ID:%s DiscoveryInfo:{%s} Seed:{%s} Heartbeat:{%s} DisplayName:%s "
      "TryMeAddress:%s} AgentInfo:{TunnelAddress:%s Seed:{%s} MTU:%d} RoutingInfo:{FullTunnel:%t "
      "DNS:{RouteAllDomains:%t Servers:%s MatchDomains:%s SearchDomains:%s} "
      "RouteInfo:{AddConflicting:%t ForcedInclusion:%s Inclusion:%s Exclusion:%s "
      "InclusionDomains:%s ExclusionDomains:%s}} Algo:%s CreateTunnel:%t IsRestricted:%t}",
      p.ID, oac::ToString(p.DiscoveryInfo), oac::ToString(p.Seed), oac::ToString(p.Heartbeat),
      p.DisplayName, p.TryMeAddress, a.TunnelAddress, oac::ToString(a.Seed), a.MTU, ri.FullTunnel,
      ri.DNS.RouteAllDomains, listText(ri.DNS.Servers), listText(ri.DNS.MatchDomains),
      listText(ri.DNS.SearchDomains), ri.RouteInfo.AddConflicting,
      listText(ri.RouteInfo.ForcedInclusion), listText(ri.RouteInfo.Inclusion),
      listText(ri.RouteInfo.Exclusion), listText(ri.RouteInfo.InclusionDomains),
      listText(ri.RouteInfo.ExclusionDomains), oac::ToString(r.Algo), r.CreateTunnel,
      r.IsRestricted);
}

// An empty IP is a normal case, meaning the reply has no such address: it gives a default Addr
// with no log line. A malformed IP gives the same default, but is logged with the field's name in
// `what`. The port is carried over in both cases, so callers must look at the address, not the
// port, to know whether the endpoint is usable.
netaddr::AddrPort parseIPPort(const std::string& label, const char* what, const oac::IPPort& p) {
  netaddr::Addr addr;
  if (!p.IP.empty()) {
    auto parsed = netaddr::ParseAddr(p.IP);
    if (parsed) {
      addr = *parsed;
    } else {
      logging::Errorf(text::kParseDiscoveryFailed, label, what, p.IP, parsed.error());
    }
  }
  return netaddr::AddrPort(addr, static_cast<uint16_t>(p.Port));
}

// Turns the controller's route entries into prefixes, keeping their order. `list` only names the
// route list in the log. The result can be shorter than the input, so indexes of the two don't
// correspond.
std::vector<netaddr::Prefix> parseNets(const std::string& label, const char* list,
                                       const std::vector<std::string>& entries) {
  std::vector<netaddr::Prefix> out;
  for (const std::string& e : entries) {
    std::string net = e;
    if (net.find('/') == std::string::npos) {
      // A bare entry is one host: /128 for an IPv6 address, else /32 (a /32 of IPv6 would route a
      // whole provider block into the tunnel).
      auto addr = netaddr::ParseAddr(net);
      net += (addr && addr->Is6() && !addr->Is4In6()) ? "/128" : "/32";
    }
    auto p = netaddr::ParsePrefix(net);
    if (!p) {
      logging::Errorf(text::kParseNetFailed, label, list, net, p.error());
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

// Controller text for a log line: control bytes escaped, cut short.
std::string logText(const std::string& s) {
  std::string out;
  // The limit of 128 counts input bytes, so the result can be longer: a newline, for one, turns
  // into the four characters \x0a. The unsigned type matters, because with a signed char bytes
  // from 0x80 up would be negative, pass the `< 0x20` test and be escaped; as it is, UTF-8 text
  // goes through unchanged.
  for (unsigned char c : s.substr(0, 128)) {
    if (c < 0x20 || c == 0x7f) {
      out += rt::Sprintf("\\x%02x", static_cast<int>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return s.size() > 128 ? out + "..." : out;
}

// Keeps the names isValidDomainName accepts, in their order and spelling; a trailing dot is
// accepted and stays. Refused names go through logText, since text that failed the check may hold
// control bytes that would break up the log.
std::vector<std::string> validDomains(const std::string& label, const char* list,
                                      const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& d : domains) {
    if (!isValidDomainName(d)) {
      logging::Errorf(text::kBadDomain, label, list, logText(d));
      continue;
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace

// The list offered to the controller with both requests. Its order is that of GetSupportedAlgos,
// not of the table, and an algorithm without a table row is silently left out, so a new tunnel
// algorithm needs a row in kAlgoTable before it is ever offered.
std::vector<oac::TunnelEncryptionAlgorithm> getSupportedTunnelAlgos() {
  std::vector<Algo> out;
  for (TAlgo t : tunnel::esp::GetSupportedAlgos()) {
    for (const auto& [ta, ca] : kAlgoTable) {
      if (ta == t) out.push_back(ca);
    }
  }
  return out;
}

tunnel::esp::EncryptionAlgorithm toTunnelAlgo(oac::TunnelEncryptionAlgorithm a) {
  for (const auto& [ta, ca] : kAlgoTable) {
    if (ca == a) return ta;
  }
  // A number with no table row falls back to AES-GCM-256 without a log line.
  return TAlgo::AEAD_AES_GCM256;
}

// The ID is always copied, but the type only if it is one of the three accepted words. With any
// other word, Type keeps its default value while the ID is still sent.
oac::PAG toControllerPAG(const UserPAGPreference& pref) {
  oac::PAG p;
  p.ID = pref.ID;
  if (pref.Type == "edge" || pref.Type == "edgeGroup" || pref.Type == "creCluster") {
    p.Type = pref.Type;
  }
  return p;
}

tunnel::SeedData parseSeedData(const oac::Seed& s) {
  tunnel::SeedData d;
  d.ID = s.ID;
  d.PublicSeedHex.assign(s.Seed.begin(), s.Seed.end());
  d.Hash = tunnel::common::ToSecret(s.Hash);
  d.SPIBase = s.SPIDBase;
  d.SPIBufferSize = s.SPIDDelta;
  d.IDInEndpoint = s.IDinEP;
  // The controller sends times as whole seconds since the Unix epoch. A zero therefore becomes the
  // epoch itself, not a special "unset" value.
  auto at = [](uint64_t sec) {
    return rt::SysTime(std::chrono::seconds(static_cast<int64_t>(sec)));
  };
  d.CreationTime = at(s.CreationTime);
  d.ActivationTime = at(s.ActivationTime);
  d.ExpiryTime = at(s.ExpiryTime);
  // The range check comes before the cast, so that a number outside 1 to 4 becomes
  // SEEDSTATUS_INVALID and not an enum value without a name.
  d.Status = (s.Status >= 1 && s.Status <= 4) ? static_cast<tunnel::proto::SeedStatus>(s.Status)
                                              : tunnel::proto::SeedStatus::SEEDSTATUS_INVALID;
  return d;
}

// Returns IPv4 first and IPv6 second; callers unpack the pair with std::tie in that order, and as
// both halves have the same type, a swap would compile unnoticed. The WAN endpoint becomes the
// private address and the external one the public address. Each of the four is parsed on its own,
// so one bad address leaves the others intact.
std::pair<tunnel::ProtocolAddrPort, tunnel::ProtocolAddrPort> parseDiscoveryAddr(
    const std::string& label, const oac::DiscoveryInfo& info) {
  tunnel::ProtocolAddrPort v4, v6;
  v4.PrivateAddrPort = parseIPPort(label, "WanIPV4", info.V4DiscoveryInfo.WanIPPort);
  v4.PublicAddrPort = parseIPPort(label, "ExternalIPV4", info.V4DiscoveryInfo.ExternalIPPort);
  v6.PrivateAddrPort = parseIPPort(label, "WanIPV6", info.V6DiscoveryInfo.WanIPPort);
  v6.PublicAddrPort = parseIPPort(label, "ExternalIPV6", info.V6DiscoveryInfo.ExternalIPPort);
  return {v4, v6};
}

tunnel::RoutesInfo parseRoutesInfo(const std::string& label, bool fullTunnel, bool addConflicting,
                                   const oac::RouteInfo& r) {
  tunnel::RoutesInfo out;
  out.EnableFullTunnel = fullTunnel;
  out.AllowLocalRouteConflict = addConflicting;
  out.InclusionSubnets = parseNets(label, "inclusion", r.Inclusion);
  out.ExclusionSubnets = parseNets(label, "exclusion", r.Exclusion);
  out.ForcedInclusionSubnets = parseNets(label, "forced-inclusion", r.ForcedInclusion);
  out.InclusionFQDNs = r.InclusionDomains;
  out.ExclusionFQDNs = r.ExclusionDomains;
  return out;
}

// Checks the length and characters of a name, one label at a time. Underscores are allowed, as in
// "_sip._tcp.example.com"; a wildcard such as "*.example.com" is refused because of the asterisk.
bool isValidDomainName(std::string_view s) {
  // Only one trailing dot is dropped, and before the length check, so it doesn't count towards the
  // 253. "example.com." passes, "." becomes empty and fails, and "a.." becomes "a." and fails at
  // the last return.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t labelLen = 0;
  for (char c : s) {
    if (c == '.') {
      // A dot with no characters before it means an empty label, as in ".com" or "a..b".
      if (labelLen == 0) return false;
      labelLen = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++labelLen > 63) return false;
  }
  return labelLen > 0;
}

tunnel::DNSInfo parseDNSInfo(const std::string& label, const oac::DNSInfo& dns) {
  tunnel::DNSInfo out;
  for (const std::string& s : dns.Servers) {
    auto a = netaddr::ParseAddr(s);
    if (!a) {
      logging::Errorf(text::kParseDNSServerFailed, label, s, a.error());
      continue;
    }
    out.DNSServers.push_back(*a);
  }
  out.RouteAllDomains = dns.RouteAllDomains;
  out.MatchDomains = validDomains(label, "match", dns.MatchDomains);
  out.SearchDomains = validDomains(label, "search", dns.SearchDomains);
  return out;
}

// Builds the whole tunnel profile from one reply. Parts that fail to parse keep their default
// values and are logged under `label`, so the caller always gets a profile back.
tunnel::Profile toTunnelProfile(const std::string& label, const profileSource& src,
                                const oac::ProfileResponseV3& reply) {
  tunnel::Profile p;
  p.LocalInfo.TunnelIntfInfo.Name = src.productTag + text::kTunnelIntfSuffix;
  p.LocalInfo.DeviceUID = src.deviceUID;
  const std::string& tunAddr = reply.AgentInfo.TunnelAddress;
  // No address in the reply is accepted silently; only text that doesn't parse is logged. In both
  // cases the interface address keeps its default.
  if (!tunAddr.empty()) {
    auto addr = netaddr::ParsePrefix(tunAddr);
    if (addr) {
      p.LocalInfo.TunnelIntfInfo.Address = *addr;
    } else {
      logging::Errorf(text::kParseTunnelAddrFailed, label, tunAddr, addr.error());
    }
  }
  p.LocalInfo.TunnelIntfInfo.MTU = static_cast<int64_t>(reply.AgentInfo.MTU);

  // Both seeds come from the reply: the agent's part holds the local one, the gateway's part the
  // peer's. The seed that GetProfile sent is not used here directly.
  p.SeedInfo.LocalSeed = parseSeedData(reply.AgentInfo.Seed);
  p.SeedInfo.PeerSeed = parseSeedData(reply.PAGInfo.Seed);
  p.SeedInfo.EncryptionAlgorithm = toTunnelAlgo(reply.Algo);

  const auto& pag = reply.PAGInfo;
  p.PAGInfo.DeviceUID = pag.ID;
  p.PAGInfo.DisplayName = pag.DisplayName;
  std::tie(p.PAGInfo.IPv4AddrPort, p.PAGInfo.IPv6AddrPort) =
      parseDiscoveryAddr(label, pag.DiscoveryInfo);
  {
    netaddr::Addr hb;
    auto parsed = netaddr::ParseAddr(pag.Heartbeat.IP);
    if (parsed) {
      hb = *parsed;
    } else {
      // Unlike parseIPPort, this logs a missing address as well, with an error of its own in place
      // of the parser's.
      logging::Errorf(
          text::kParseHeartbeatFailed, label, pag.Heartbeat.IP, pag.Heartbeat.Port,
          pag.Heartbeat.IP.empty() ? rt::NewError(text::kNoHeartbeatAddress) : parsed.error());
    }
    p.PAGInfo.HBAddrPort = netaddr::AddrPort(hb, static_cast<uint16_t>(pag.Heartbeat.Port));
  }
  p.PAGInfo.TryMeURL = pag.TryMeAddress;

  const auto& ri = reply.RoutingInfo;
  p.RoutingInfo.RoutesInfo =
      parseRoutesInfo(label, ri.FullTunnel, ri.RouteInfo.AddConflicting, ri.RouteInfo);
  p.RoutingInfo.DNSInfo = parseDNSInfo(label, ri.DNS);
  // The controller's flag counts only if the gateway was reachable. With `reachable` false the
  // result is true, even if the reply says CreateTunnel false.
  p.CreateTunnel = src.reachable ? reply.CreateTunnel : true;
  return p;
}

tunnel::InitialPAGInfo toInitialTunnelPagInfo(const std::string& label,
                                              const std::string& deviceUID,
                                              const oac::PagInfoResponseV3& reply) {
  tunnel::InitialPAGInfo out;
  std::tie(out.PAGInfo.IPv4AddrPort, out.PAGInfo.IPv6AddrPort) =
      parseDiscoveryAddr(label, reply.PagDiscoveryInfo);
  out.PAGInfo.DeviceUID = deviceUID;
  out.RUPagURL = reply.RuPAGAddress;
  return out;
}

// Formats the time as wall-clock time at the given offset. The offset is added to the seconds
// first, so that the UTC conversion of gmtime_r yields local digits; the suffix then states the
// offset.
std::string rfc3339(rt::SysTime t, int64_t offsetSec) {
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() + offsetSec;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (offsetSec == 0) return std::string(buf) + "Z";
  const char sign = offsetSec < 0 ? '-' : '+';
  const int64_t off = offsetSec < 0 ? -offsetSec : offsetSec;
  // The sign is split off above so that the divisions work on a positive number: -12600 gives '-',
  // 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  return rt::Sprintf("%s%c%02d:%02d", buf, sign, off / 3600, (off % 3600) / 60);
}

// ---- The getters ----

rt::Context secConn::managerCtx(const rt::Context& labelled) const {
  // Moves the message label onto the manager's root context, so that later log lines can still be
  // matched to the request while the lifetime is the manager's. Without a label the root is
  // returned as it is.
  auto label = common::GetMsgCtx(labelled);
  return label ? common::WithMsgCtx(m_->root, label) : m_->root;
}

void secConn::goCheckControllerError(const rt::Context& ctx, const rt::Error& err) {
  // Under the manager's context: the tunnel's attempt may end at once, and a device that the
  // controller no longer knows must be deactivated all the same.
  const rt::Context mctx = managerCtx(ctx);
  // The test of shut_ and the start of the task share one lock, so a shutdown that sets shut_
  // under tasksMu_ can't fall between them and miss a task.
  std::lock_guard lk(tasksMu_);
  if (shut_) return;
  tasks_.Go([this, mctx, err] { m_->checkAndHandleControllerError(mctx, err); });
}

// Runs the status update as a background task, so the getter returns its error to the tunnel
// without waiting for it.
void secConn::goRefuseTunnel() {
  std::lock_guard lk(tasksMu_);
  if (shut_) return;
  tasks_.Go([this] { UpdateStatusSync(m_->root, false, cloudActionTrigger, {}); });
}

rt::Result<tunnel::InitialPAGInfo> secConn::GetPAGInfo(const rt::Context& ctx,
                                                       tunnel::discovery::CombinedInfo info) {
  const auto msg = common::NewMsgCtx();
  const std::string label = rt::Sprintf(text::kPAGInfoLabel, msg->MsgLabel);
  const rt::Context lctx = common::WithMsgCtx(ctx, msg);
  const Data d = m_->getData(lctx);
  agentctl::GetPAGInfoOpts o;
  o.UserEmail = d.UserID;
  o.DiscInfo = std::move(info);
  o.PreferredPAG = toControllerPAG(d.PAGPreference);
  o.SupportedAlgos = getSupportedTunnelAlgos();
  // Without a getter no request was made, so neither background task is started.
  if (!m_->opts.pagInfoGetter) return rt::Errorf(text::kGetPagInfo, rt::NewError("no controller"));
  auto r = m_->opts.pagInfoGetter->GetPAGInfo(lctx, o);
  if (!r) {
    const common::ControllerError* ce = common::AsControllerError(r.error());
    // This code is the controller's decision, not a failure: it is logged as information and turns
    // the tunnel off. Other errors, including those that aren't controller errors (`ce` is null),
    // go to the manager's check instead. The tunnel gets an error either way.
    if (ce != nullptr && ce->Code == oac::kErrRestrictedTunnelNotAllowed) {
      logging::Infof(text::kTunnelNotAllowed, label);
      goRefuseTunnel();
    } else {
      logging::Errorf(text::kGetPAGInfoFailed, msg->MsgLabel, r.error());
      goCheckControllerError(lctx, r.error());
    }
    return rt::Errorf(text::kGetPagInfo, r.error());
  }
  // The result is dropped on purpose: a token update that fails doesn't make the reply unusable.
  if (!r->AToken.empty()) (void)m_->handleATokenUpdate(lctx, label, r->AToken);
  logging::Infof(text::kLabelRecord, label, replyText(r->Info));
  // The device UID is read afresh, not taken from `d`, which was read before the request and the
  // token update.
  return toInitialTunnelPagInfo(label, m_->getData(lctx).DeviceUID, r->Info);
}

// Follows the same steps as GetPAGInfo. `reachable` is used twice: it is reported to the
// controller, and it later decides whether the reply's CreateTunnel flag is obeyed.
rt::Result<tunnel::Profile> secConn::GetProfile(const rt::Context& ctx,
                                                tunnel::discovery::CombinedInfo info,
                                                tunnel::SeedData localSeed, bool reachable,
                                                bool directlyConnectedToPAG) {
  const auto msg = common::NewMsgCtx();
  const std::string label = rt::Sprintf(text::kSecConnProfileLabel, msg->MsgLabel);
  const rt::Context lctx = common::WithMsgCtx(ctx, msg);
  const Data d = m_->getData(lctx);
  agentctl::GetSecConnProfileOpts o;
  o.UserEmail = d.UserID;
  o.PreferredPAG = toControllerPAG(d.PAGPreference);
  o.DiscInfo = std::move(info);
  o.SupportedAlgos = getSupportedTunnelAlgos();
  o.SeedData = std::move(localSeed);
  o.RupagSuccess = reachable;
  o.DirectlyConnectedToPAG = directlyConnectedToPAG;
  if (!m_->opts.secconnProfileGetter) {
    return rt::Errorf(text::kGetSecConnProfile, rt::NewError("no controller"));
  }
  auto r = m_->opts.secconnProfileGetter->GetSecConnProfile(lctx, o);
  if (!r) {
    const common::ControllerError* ce = common::AsControllerError(r.error());
    if (ce != nullptr && ce->Code == oac::kErrRestrictedTunnelNotAllowed) {
      logging::Infof(text::kTunnelNotAllowed, label);
      goRefuseTunnel();
    } else {
      logging::Errorf(text::kGetProfileFailed, msg->MsgLabel, r.error());
      goCheckControllerError(lctx, r.error());
    }
    return rt::Errorf(text::kGetSecConnProfile, r.error());
  }
  if (!r->AToken.empty()) (void)m_->handleATokenUpdate(lctx, label, r->AToken);
  logging::Infof(text::kLabelRecord, label, replyText(r->Info));
  profileSource src{m_->opts.productTag, m_->getData(lctx).DeviceUID, reachable};
  return toTunnelProfile(label, src, r->Info);
}

}  // namespace zeltagent
