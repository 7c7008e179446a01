// Small helpers shared across the agent: the program's own name, times as Unix nanoseconds,
// address texts, trimming and URL query escaping, and error classification.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"

namespace utils {

// The base name of the path by which the program was started (argv[0]) without a trailing
// ".exe" (that exact lower-case ending only). Log, data and pid file names derive from it.
// A program started with an empty argv[0] takes its executable's name instead.
std::string GetBinaryName();

// GetBinaryName's rule applied to any path: "/opt/x/zeltd.exe" gives "zeltd".
std::string BinaryNameFromPath(std::string_view path);

// Nanoseconds since the Unix epoch; the zero time (a default-constructed rt::SysTime) gives 0.
int64_t UnixNano(rt::SysTime t);

// "" for the invalid address; an IPv4-mapped IPv6 address in dotted decimal; any other address
// in its standard text form (an IPv6 zone after "%").
std::string IPAddrString(const netaddr::Addr& addr);

// `s` without leading and trailing ASCII white space (" \t\n\v\f\r"), as Go's strings.TrimSpace
// treats ASCII text.
std::string TrimSpace(std::string_view s);

// A URL query component, as Go's url.QueryEscape writes it: ASCII letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// True when `err` is one of `targets` or wraps one (by identity), and also when there is no
// error and no target; false otherwise.
bool ErrorsIsAny(const rt::Error& err, std::span<const rt::Error> targets);
bool ErrorsIsAny(const rt::Error& err, std::initializer_list<rt::Error> targets);

// A reporter that discards what it is given: for comparisons that would report differences
// when only their result counts.
struct dummyt {
  template <typename... Args>
  void Errorf(std::string_view /*format*/, const Args&... /*args*/) {}
};

}  // namespace utils
