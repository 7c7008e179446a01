/*
 * Turns durations and wall-clock times into text. DurationString works on unsigned nanoseconds in
 * integer arithmetic, so no digit is lost to rounding, and leaves the fraction to Decimal.
 */
#include "tunnel/common/utils/duration.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdint>

namespace tunnel::common::utils {

namespace {

// "<whole>[.<fraction without trailing zeros>]" of v / 10^digits.
std::string Decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to the full width keeps the fraction's leading zeros: v = 1050000 with 6 digits
    // leaves 50000, padded to "050000", so the result is "1.05" and not "1.5".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding one before negating keeps the smallest int64 from overflowing; the one is added back in
  // unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + Decimal(u, 3) + "µs";
  if (u < 1000'000'000) return sign + Decimal(u, 6) + "ms";
  const uint64_t h = u / 3600'000'000'000ULL;
  u %= 3600'000'000'000ULL;
  const uint64_t m = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Decimal(u, 9) + "s";
}

std::string RFC3339UTC(rt::SysTime t) {
  // floor goes to the earlier second for times before 1970 too, where a cast would go towards
  // zero.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(secs)));
}

}  // namespace tunnel::common::utils
