/*
 * Converts names, times, addresses and texts, and matches errors against lists, without keeping
 * state. Results are returned as values of their own, so they do not depend on the buffers behind
 * the views passed in. GetBinaryName applies the rule of BinaryNameFromPath to argv[0] first and
 * to the executable's link in /proc when that leaves nothing.
 */
#include "pkg/common/utils/helpers.h"

#include <unistd.h>

#include <cerrno>  // program_invocation_name

namespace utils {

// Trailing slashes go first, or "/usr/bin/zeltd/" would end up empty; a lone "/" is kept. The
// ending is removed once, so "zeltd.exe.exe" becomes "zeltd.exe", and ".exe" alone becomes "".
std::string BinaryNameFromPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  constexpr std::string_view kExe = ".exe";
  if (path.size() >= kExe.size() && path.substr(path.size() - kExe.size()) == kExe) {
    path.remove_suffix(kExe.size());
  }
  return std::string(path);
}

std::string GetBinaryName() {
  // glibc keeps argv[0] as given at start.
  std::string name =
      BinaryNameFromPath(program_invocation_name != nullptr ? program_invocation_name : "");
  if (!name.empty()) return name;
  // Started with an empty argv[0]: the executable's own name is the next best thing.
  char exe[4096];
  // readlink does not add a NUL, so the length comes from its result. If it fails, the empty name
  // is returned.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? BinaryNameFromPath(std::string_view(exe, static_cast<size_t>(n))) : name;
}

int64_t UnixNano(rt::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string IPAddrString(const netaddr::Addr& addr) {
  if (!addr.IsValid()) return "";
  if (addr.Is4In6()) return addr.Unmap().String();
  return addr.String();
}

bool ErrorsIsAny(const rt::Error& err, std::span<const rt::Error> targets) {
  if (!err && targets.empty()) return true;
  for (const auto& t : targets) {
    if (rt::Is(err, t)) return true;
  }
  return false;
}

bool ErrorsIsAny(const rt::Error& err, std::initializer_list<rt::Error> targets) {
  return ErrorsIsAny(err, std::span<const rt::Error>(targets.begin(), targets.size()));
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  // The last position exists because a first one was found. For " ab " they are 1 and 2, which
  // gives a length of 2.
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: as a negative char, 0xC3 would index outside the digit table. Here
  // it gives 12 and 3, so "%C3". A literal plus becomes "%2B" and cannot be mistaken for a blank.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

}  // namespace utils
