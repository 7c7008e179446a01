#include "pkg/dhcp/dhcp.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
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

// dhclient's "expire" value: "<weekday> YYYY/MM/DD HH:MM:SS" (UTC) or "epoch <seconds>"; "never"
// has no end.
std::optional<Clock::time_point> ParseDhclientTime(std::string_view v) {
  if (v.starts_with("epoch ")) {
    auto secs = ParseInt(Trim(v.substr(6)));
    if (!secs) return std::nullopt;
    return Clock::time_point(std::chrono::seconds(*secs));
  }
  std::tm tm{};
  int weekday = 0;
  std::string s(v);
  if (std::sscanf(s.c_str(), "%d %d/%d/%d %d:%d:%d", &weekday, &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Clock::from_time_t(timegm(&tm));
}

// Every lease block of a dhclient lease file that names `ip`, with its end.
void ScanDhclient(std::string_view text, const std::string& ip,
                  std::optional<Clock::time_point>& best) {
  bool in_lease = false;
  std::optional<std::string> address;
  std::optional<Clock::time_point> expire;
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
                  std::optional<Clock::time_point>& best) {
  std::optional<std::string> address;
  std::optional<int64_t> lifetime;
  for (std::string_view line : Lines(text)) {
    if (line.starts_with("ADDRESS=")) address = Canonical(line.substr(8));
    if (line.starts_with("LIFETIME=")) lifetime = ParseInt(line.substr(9));
  }
  if (!address || *address != ip || !lifetime) return;
  const Clock::time_point end = written + std::chrono::seconds(*lifetime);
  if (!best || end > *best) best = end;
}

std::string FormatUTC(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return "";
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
  std::optional<Clock::time_point> best;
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
