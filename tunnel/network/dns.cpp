#include "tunnel/network/dns.h"

#include <algorithm>
#include <string_view>

namespace tunnel::network {
namespace {

constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxLabel = 63;

// The domain as it may be shown in an error: quoted, with every byte outside printable ASCII
// written as \xNN, so that the message cannot itself carry a line end or terminal control.
std::string Quoted(std::string_view d) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : d) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Why `d` is not a host name, or "" when it is one.
std::string_view NotAHostName(std::string_view d) {
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);  // a fully qualified name
  if (d.empty()) return "empty";
  if (d.size() > kMaxDomain) return "longer than 253 characters";
  size_t start = 0;
  while (start <= d.size()) {
    size_t end = d.find('.', start);
    if (end == std::string_view::npos) end = d.size();
    const std::string_view label = d.substr(start, end - start);
    if (label.empty()) return "empty label";
    if (label.size() > kMaxLabel) return "label longer than 63 characters";
    for (unsigned char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return "character not allowed in a host name";
    }
    if (label.front() == '-' || label.back() == '-') return "label begins or ends with '-'";
    start = end + 1;
  }
  return "";
}

}  // namespace

rt::Error CheckDNSDomains(const DNSConfig& cfg) {
  for (const auto* list : {&cfg.SearchDomains, &cfg.MatchDomains}) {
    for (const std::string& d : *list) {
      if (std::string_view why = NotAHostName(d); !why.empty()) {
        return rt::Errorf("invalid DNS domain %s: %s", Quoted(d), why);
      }
    }
  }
  return {};
}

std::vector<std::string> DNSDomainList(const DNSConfig& cfg) {
  std::vector<std::string> out = cfg.SearchDomains;
  if (cfg.RouteAllDomains) {
    out.push_back(".");
    return out;
  }
  for (const std::string& d : cfg.MatchDomains) {
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

std::vector<std::string> DNSServerList(const DNSConfig& cfg) {
  std::vector<std::string> out;
  for (const netaddr::Addr& a : cfg.Servers) {
    const netaddr::Addr v4 = a.Unmap();
    if (v4.Is4()) out.push_back(v4.String());
  }
  return out;
}

std::unique_ptr<platformDNSHandler> NewPlatformDNSHandler(ResolvConfOptions opts) {
  if (auto resolved = NewResolvedDNSHandler()) return std::move(*resolved);
  return NewResolvConfDNSHandler(std::move(opts));
}

}  // namespace tunnel::network
