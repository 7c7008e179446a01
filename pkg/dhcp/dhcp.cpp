#include "pkg/dhcp/dhcp.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace dhcp {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::array<const char*, 3> kLeaseDirs = {"/var/lib/dhcp", "/var/lib/dhclient",
                                                   "/var/lib/NetworkManager"};

// The canonical text of an address, IPv4-mapped IPv6 shown as IPv4; nullopt when not an address.
std::optional<std::string> Canonical(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      char buf[INET_ADDRSTRLEN];
      return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
    }
    char buf[INET6_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof buf));
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(Trim(text.substr(0, nl)));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lease ends are kept as seconds since the Unix epoch and only those that the "YYYY-MM-DD
// HH:MM:SS" form can show count: anything else in a lease file is damage, not a date, and must
// neither overflow the arithmetic nor come out as some other time.
constexpr int64_t kLastSecondOfYear9999 = 253402300799;

std::optional<int64_t> InRange(std::optional<int64_t> secs) {
  if (!secs || *secs < 0 || *secs > kLastSecondOfYear9999) return std::nullopt;
  return secs;
}

// One "N<sep>N<sep>N" group whose numbers lie within the given bounds.
bool ParseGroup(std::string_view s, char sep, std::array<std::pair<int, int>, 3> bounds,
                std::array<int, 3>& out) {
  for (size_t i = 0; i < 3; ++i) {
    const size_t stop = i < 2 ? s.find(sep) : s.size();
    if (stop == std::string_view::npos) return false;
    auto v = ParseInt(s.substr(0, stop));
    if (!v || *v < bounds[i].first || *v > bounds[i].second) return false;
    out[i] = static_cast<int>(*v);
    s = i < 2 ? s.substr(stop + 1) : std::string_view();
  }
  return true;
}

// dhclient's "expire" value: "<weekday> YYYY/MM/DD HH:MM:SS" (UTC) or "epoch <seconds>"; "never"
// has no end.
std::optional<int64_t> ParseDhclientTime(std::string_view v) {
  if (v.starts_with("epoch ")) return InRange(ParseInt(Trim(v.substr(6))));
  const size_t date_at = v.find(' ');
  if (date_at == std::string_view::npos || !ParseInt(v.substr(0, date_at))) return std::nullopt;
  v = v.substr(date_at + 1);
  const size_t time_at = v.find(' ');
  if (time_at == std::string_view::npos) return std::nullopt;
  std::array<int, 3> ymd{};
  std::array<int, 3> hms{};
  if (!ParseGroup(v.substr(0, time_at), '/', {{{1970, 9999}, {1, 12}, {1, 31}}}, ymd) ||
      !ParseGroup(v.substr(time_at + 1), ':', {{{0, 23}, {0, 59}, {0, 59}}}, hms)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(ymd[0]),
                                         std::chrono::month(static_cast<unsigned>(ymd[1])),
                                         std::chrono::day(static_cast<unsigned>(ymd[2]))};
  if (!date.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return InRange(days * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2]);
}

// Every lease block of a dhclient lease file that names `ip`, with its end.
void ScanDhclient(std::string_view text, const std::string& ip, std::optional<int64_t>& best) {
  bool in_lease = false;
  std::optional<std::string> address;
  std::optional<int64_t> expire;
  for (std::string_view line : Lines(text)) {
    if (line.starts_with("lease") && line.ends_with("{")) {
      in_lease = true;
      address.reset();
      expire.reset();
      continue;
    }
    if (!in_lease) continue;
    if (line == "}") {
      in_lease = false;
      if (address && *address == ip && expire && (!best || *expire > *best)) best = expire;
      continue;
    }
    // "key value;" possibly followed by a comment.
    const size_t semi = line.find(';');
    if (semi == std::string_view::npos) continue;
    line = line.substr(0, semi);
    if (line.starts_with("fixed-address ")) {
      address = Canonical(Trim(line.substr(14)));
    } else if (line.starts_with("expire ")) {
      expire = ParseDhclientTime(Trim(line.substr(7)));
    }
  }
}

// NetworkManager's internal client: KEY=VALUE lines; the lease was written when it was obtained.
void ScanKeyValue(std::string_view text, Clock::time_point written, const std::string& ip,
                  std::optional<int64_t>& best) {
  std::optional<std::string> address;
  std::optional<int64_t> lifetime;
  for (std::string_view line : Lines(text)) {
    if (line.starts_with("ADDRESS=")) address = Canonical(line.substr(8));
    if (line.starts_with("LIFETIME=")) lifetime = InRange(ParseInt(line.substr(9)));
  }
  if (!address || *address != ip || !lifetime) return;
  // Both terms are at most the last second of year 9999, so the sum cannot overflow.
  const std::optional<int64_t> since =
      InRange(std::chrono::floor<std::chrono::seconds>(written.time_since_epoch()).count());
  if (!since) return;
  const std::optional<int64_t> end = InRange(*since + *lifetime);
  if (end && (!best || *end > *best)) best = end;
}

std::string FormatUTC(int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "";
  return buf;
}

}  // namespace

std::string getPlatformDhcpLeaseExpiry(std::string_view ip, std::string_view unused) {
  return getPlatformDhcpLeaseExpiry(wrapper::SystemPlatform(), ip, unused);
}

std::string getPlatformDhcpLeaseExpiry(wrapper::Platform& p, std::string_view ip_text,
                                       std::string_view) {
  std::optional<std::string> ip = Canonical(ip_text);
  if (!ip) return "";
  std::optional<int64_t> best;
  for (const char* dir : kLeaseDirs) {
    auto names = p.ListDir(dir);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!name.ends_with(".lease") && !name.ends_with(".leases")) continue;
      const std::string path = std::string(dir) + "/" + name;
      auto text = p.ReadFile(path);
      if (!text) continue;
      if (text->find("lease {") != std::string::npos) {
        ScanDhclient(*text, *ip, best);
      } else if (auto written = p.ModTime(path)) {
        ScanKeyValue(*text, *written, *ip, best);
      }
    }
  }
  return best ? FormatUTC(*best) : "";
}

}  // namespace dhcp
