/*
 * Turns cron texts into Schedule objects that compute activation times, and converts durations and
 * timestamps to and from text. Parse strips an optional TZ= prefix, then builds either a
 * FieldSchedule from five fields (descriptors such as @daily are rewritten to those) or an
 * EverySchedule from a duration. A FieldSchedule searches on the zone's wall clock and maps each
 * candidate back to an instant through Location, which is where clock changes are dealt with; an
 * EverySchedule only adds whole seconds. Schedules don't change once built.
 */
#include "pkg/common/cron/expression.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace cron {

namespace chr = std::chrono;

// ---------------------------------------------------------------------------------------------
// Zones

LocalSeconds Location::ToLocal(Seconds t) const {
  // A null zone stands for UTC: wall clock and instant are then the same count, and no zone data
  // is consulted.
  if (tz_ == nullptr) return t.time_since_epoch();
  return tz_->to_local(t).time_since_epoch();
}

chr::seconds Location::Offset(Seconds t) const {
  if (tz_ == nullptr) return chr::seconds(0);
  return tz_->get_info(t).offset;
}

// Inverse of ToLocal where one exists. If the offset falls from +02:00 to +01:00, wall time 02:30
// occurs at 00:30 and 01:30 UTC, and the result is 02:30 - 2 h = 00:30.
std::optional<Seconds> Location::FromLocal(LocalSeconds local) const {
  if (tz_ == nullptr) return Seconds(local);
  const date::local_info info = tz_->get_info(date::local_seconds(local));
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      // `first` is the period before the change: for a repeated wall time, its earlier instant.
      return Seconds(local - info.first.offset);
    default:
      // The clock jumped over this wall time, as with 02:30 on a day that goes from 02:00 straight
      // to 03:00.
      return std::nullopt;
  }
}

rt::Result<Location> LoadLocation(std::string_view name) {
  Location loc;
  if (name.empty() || name == "UTC") return loc;
  // The zone library reports an unknown name by throwing; callers here expect an error value.
  try {
    loc.tz_ = date::locate_zone(name);
  } catch (const std::exception&) {
    return rt::Errorf("unknown time zone \"%s\"", std::string(name));
  }
  loc.name_ = std::string(name);
  return loc;
}

Location LocalLocation() {
  Location loc;
  try {
    loc.tz_ = date::current_zone();
    loc.name_ = std::string(loc.tz_->name());
  } catch (const std::exception&) {
    // Starts over from a default Location, since the zone pointer may already be set when a later
    // step throws.
    loc = Location();
  }
  // Brings a system zone named UTC to the same null-zone form that LoadLocation gives for that
  // name.
  if (loc.tz_ != nullptr && loc.name_ == "UTC") loc = Location();
  return loc;
}

// ---------------------------------------------------------------------------------------------
// Durations

rt::Result<rt::Duration> ParseDuration(std::string_view text) {
  // Reads an optional sign, then number and unit pairs that are summed. "1h30m" gives 1 * 3600e9 +
  // 30 * 60e9 = 5.4e12 ns; "1.5h" gives whole 1, frac 5, scale 10, so 1.5 * 3600e9, the same
  // total.
  const std::string orig(text);
  auto invalid = [&] { return rt::Errorf("invalid duration \"%s\"", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes too,
  // while a bare "-" fails on the next line.
  if (s == "0") return rt::Duration(0);
  if (s.empty()) return invalid();
  // Accumulated in long double nanoseconds, then checked against the 64-bit range.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!digits) return invalid();
    // The unit runs up to the next digit or point, which is what splits "1h30m". A sign inside the
    // text lands in the unit, so "1h-30m" fails with unknown unit "h-".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    const std::string_view unit = s.substr(i, u - i);
    long double mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else if (unit.empty()) {
      return rt::Errorf("missing unit in duration \"%s\"", orig);
    } else {
      return rt::Errorf("unknown unit \"%s\" in duration \"%s\"", std::string(unit), orig);
    }
    total += (whole + frac / scale) * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // The magnitude is rounded down before the sign is applied, so both signs round toward zero:
  // "1.5ns" gives 1 and "-1.5ns" gives -1.
  const auto ns = static_cast<int64_t>(std::floor(total));
  return rt::Duration(neg ? -ns : ns);
}

namespace {

// Go's fractional form: v / 10^prec with trailing zeros (and a bare point) removed.
std::string Frac(uint64_t v, int prec) {
  // Takes digits from the right and starts keeping them at the first non-zero one. Frac(1500, 3)
  // drops two zeros, keeps 5 and is left with v = 1, giving "1.5"; Frac(2000, 3) gives "2".
  std::string digits;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const auto d = static_cast<char>('0' + v % 10);
    printed = printed || d != '0';
    if (printed) digits.insert(digits.begin(), d);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) out += "." + digits;
  return out;
}

}  // namespace

std::string DurationString(rt::Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and given back
  // in unsigned arithmetic.
  const uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = Frac(u, 3) + "\xC2\xB5s";
    } else {
      out = Frac(u, 6) + "ms";
    }
  } else {
    const uint64_t secs_total = u / 1'000'000'000ULL;
    // Seconds within the minute, with nine decimals at most. For 90.5 s this is "30.5s" and
    // mins_total is 1, so the result is "1m30.5s".
    std::string secs = Frac(u % 60'000'000'000ULL, 9) + "s";
    const uint64_t mins_total = secs_total / 60;
    if (mins_total == 0) {
      out = secs;
    } else {
      const uint64_t hours = mins_total / 60;
      // Lower units stay even when zero: one hour is written "1h0m0s".
      out = std::to_string(mins_total % 60) + "m" + secs;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// ---------------------------------------------------------------------------------------------
// Time texts

std::string FormatRFC3339(rt::SysTime t, const Location& loc) {
  // Floor rather than a cast, so that a time before 1970 with a fraction goes to the earlier
  // second, as later times do. The fraction is not printed.
  const Seconds secs = chr::floor<chr::seconds>(t);
  const chr::seconds off = loc.Offset(secs);
  const date::local_seconds local(loc.ToLocal(secs));
  const date::local_days day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<chr::seconds> tod(local - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // Decided by the offset at this instant, not by the zone: a zone that is at +00:00 only in
  // winter gets "Z" only then. An offset of -12600 s is written "-03:30".
  if (off.count() == 0) return out + "Z";
  const int64_t abs = off.count() < 0 ? -off.count() : off.count();
  return out +
         fmt::format("{}{:02}:{:02}", off.count() < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
}

// ---------------------------------------------------------------------------------------------
// Expressions

namespace {

// Bounds the search in FieldSchedule::Next to 1830 days, so a date that never comes, such as 30
// February, ends with no result instead of looping forever. The usual four years between leap days
// fit within it.
constexpr int kSearchDays = 5 * 366;

// A names table must hold exactly max - min + 1 entries, because ParseValue indexes it over that
// whole range.
struct FieldDef {
  const char* name;
  int min;
  int max;
  const char* const* names;  // names[i] is the value min + i; nullptr when the field has none
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

constexpr FieldDef kMinute{"minute", 0, 59, nullptr};
constexpr FieldDef kHour{"hour", 0, 23, nullptr};
constexpr FieldDef kDayOfMonth{"day of month", 1, 31, nullptr};
constexpr FieldDef kMonth{"month", 1, 12, kMonthNames};
constexpr FieldDef kDayOfWeek{"day of week", 0, 6, kDayNames};

struct Field {
  // Bit v stands for the value v itself, not for v - min. The largest value of any field is 59, so
  // 64 bits suffice.
  uint64_t bits = 0;
  bool star = false;  // begins with "*": unrestricted for the day-of-month/day-of-week rule
  bool Has(int v) const { return (bits >> v) & 1U; }
};

// Reads one number or name. A name must match a whole table entry in any letter case, and a number
// must use up the text, so "5x" is refused. Sunday is 0 or SUN; 7 is out of range.
rt::Result<int> ParseValue(const FieldDef& f, std::string_view text) {
  if (text.empty()) return rt::Errorf("%s: empty value", f.name);
  if (f.names != nullptr && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::string upper;
    for (char c : text)
      upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    for (int i = 0; i <= f.max - f.min; ++i) {
      if (upper == f.names[i]) return f.min + i;
    }
    return rt::Errorf("%s: unknown name \"%s\"", f.name, std::string(text));
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return rt::Errorf("%s: \"%s\" is not a number", f.name, std::string(text));
  }
  if (v < f.min || v > f.max) {
    return rt::Errorf("%s: %d is out of range %d-%d", f.name, v, f.min, f.max);
  }
  return v;
}

rt::Result<Field> ParseField(const FieldDef& f, std::string_view text) {
  Field out;
  out.star = !text.empty() && text[0] == '*';
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Also catches a trailing comma: for "1," the second round starts at the end of the text and
    // finds an empty item.
    if (item.empty()) return rt::Errorf("%s: empty item in \"%s\"", f.name, std::string(text));

    std::string_view range = item;
    int step = 1;
    const size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view st = item.substr(slash + 1);
      auto [ptr, ec] = std::from_chars(st.data(), st.data() + st.size(), step);
      if (st.empty() || ec != std::errc() || ptr != st.data() + st.size() || step <= 0) {
        return rt::Errorf("%s: bad step \"%s\"", f.name, std::string(st));
      }
    }
    int lo = 0, hi = 0;
    if (range == "*") {
      lo = f.min;
      hi = f.max;
    } else {
      const size_t dash = range.find('-');
      auto first = ParseValue(f, range.substr(0, dash));
      if (!first) return first.error();
      lo = *first;
      if (dash != std::string_view::npos) {
        auto last = ParseValue(f, range.substr(dash + 1));
        if (!last) return last.error();
        hi = *last;
        if (hi < lo) {
          return rt::Errorf("%s: range \"%s\" runs backwards", f.name, std::string(range));
        }
      } else {
        // A single value with a step runs to the field's maximum: "5/15" in the minute field sets
        // 5, 20, 35 and 50, while a plain "5" sets only itself.
        hi = slash != std::string_view::npos ? f.max : lo;
      }
    }
    for (int v = lo; v <= hi; v += step) out.bits |= uint64_t{1} << v;

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

class FieldSchedule final : public Schedule {
 public:
  FieldSchedule(Location loc, Field minute, Field hour, Field dom, Field month, Field dow)
      : loc_(std::move(loc)), minute_(minute), hour_(hour), dom_(dom), month_(month), dow_(dow) {}

  const Location& location() const override { return loc_; }

  std::optional<rt::SysTime> Next(rt::SysTime t) const override {
    // Makes the result strictly later than t. From 12:00:00 this is 12:00:01, rounded up below to
    // 12:01; from 11:59:59.5 it is 12:00:00, which stays 12:00.
    const Seconds from = chr::floor<chr::seconds>(t) + chr::seconds(1);
    // First whole minute on the wall clock at or after `from`.
    const LocalSeconds local = chr::ceil<chr::minutes>(loc_.ToLocal(from));
    date::local_days day = date::floor<date::days>(date::local_seconds(local));
    int minute_of_day =
        static_cast<int>(chr::duration_cast<chr::minutes>(local - day.time_since_epoch()).count());
    const date::local_days last_day = day + date::days(kSearchDays);
    // Only the first day starts partway through; the loop step resets minute_of_day, also after a
    // continue, so later days are searched from midnight.
    for (; day <= last_day; day += date::days(1), minute_of_day = 0) {
      const date::year_month_day ymd(day);
      if (!month_.Has(static_cast<int>(static_cast<unsigned>(ymd.month())))) {
        // Skip to the last day of this month; the loop steps onto the next one.
        const date::year_month_day_last eom(ymd.year(), date::month_day_last(ymd.month()));
        day = date::local_days(eom);
        continue;
      }
      if (!DayMatches(ymd, date::weekday(day))) continue;
      for (int h = minute_of_day / 60; h < 24; ++h) {
        if (!hour_.Has(h)) continue;
        // The start minute applies to the first hour only. A search from 10:45 has minute_of_day
        // 645, so hour 10 begins at minute 45 and hour 11 at 0.
        for (int m = (h == minute_of_day / 60 ? minute_of_day % 60 : 0); m < 60; ++m) {
          if (!minute_.Has(m)) continue;
          const LocalSeconds wall = day.time_since_epoch() + chr::hours(h) + chr::minutes(m);
          const std::optional<Seconds> at = loc_.FromLocal(wall);
          // A skipped wall time never fires; a repeated one fires at its first instant only, so
          // a search that starts inside the repeat passes over it.
          if (at && *at > t) return rt::SysTime(*at);
        }
      }
    }
    return std::nullopt;
  }

  std::optional<rt::SysTime> NextNotBefore(rt::SysTime activation, rt::SysTime t) const override {
    // Next excludes its argument, so going back one tick lets an activation at exactly t count.
    // The maximum keeps the result after the given activation even when t is earlier.
    return Next(std::max(activation, t - rt::Duration(1)));
  }

 private:
  bool DayMatches(const date::year_month_day& ymd, date::weekday wd) const {
    const bool dom = dom_.Has(static_cast<int>(static_cast<unsigned>(ymd.day())));
    const bool dow = dow_.Has(static_cast<int>(wd.c_encoding()));
    if (dom_.star || dow_.star) return dom && dow;
    return dom || dow;
  }

  Location loc_;
  Field minute_, hour_, dom_, month_, dow_;
};

// Fires a fixed period after the time it is given, with no alignment to the clock; the zone is
// only carried along. The period must be positive, since NextNotBefore divides by it; Parse
// ensures at least one second.
class EverySchedule final : public Schedule {
 public:
  EverySchedule(Location loc, chr::seconds period) : loc_(std::move(loc)), period_(period) {}
  const Location& location() const override { return loc_; }
  std::optional<rt::SysTime> Next(rt::SysTime t) const override {
    return rt::SysTime(chr::floor<chr::seconds>(t) + period_);
  }
  std::optional<rt::SysTime> NextNotBefore(rt::SysTime activation, rt::SysTime t) const override {
    // With a 10 s period, activation 0 and t = 25 s, first is 10 s and two more periods are
    // needed, giving 30 s. For t = 30 s the result is also 30 s, as the missing tick keeps an
    // exact multiple from being rounded up.
    const rt::SysTime first = *Next(activation);
    if (first >= t) return first;
    // Whole periods after the first, rounded up: the series stays on the activation's phase.
    const auto periods = (t - first + period_ - rt::Duration(1)) / period_;
    return first + periods * period_;
  }

 private:
  Location loc_;
  chr::seconds period_;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Any run of whitespace separates once, and none at the ends yields an empty field. The pieces are
// views, so the text must outlive them.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

rt::Result<std::shared_ptr<const Schedule>> FromFields(Location loc, std::string_view expr) {
  const std::vector<std::string_view> parts = SplitFields(expr);
  if (parts.size() != 5) {
    return rt::Errorf("expected exactly 5 fields, found %d: \"%s\"", static_cast<int>(parts.size()),
                      std::string(expr));
  }
  // Same order as the fields in the text and the FieldSchedule constructor's parameters; all three
  // must change together.
  static constexpr std::array<const FieldDef*, 5> kDefs = {&kMinute, &kHour, &kDayOfMonth, &kMonth,
                                                           &kDayOfWeek};
  std::array<Field, 5> fields;
  for (size_t i = 0; i < 5; ++i) {
    auto f = ParseField(*kDefs[i], parts[i]);
    if (!f) return f.error();
    fields[i] = *f;
  }
  return std::shared_ptr<const Schedule>(std::make_shared<FieldSchedule>(
      std::move(loc), fields[0], fields[1], fields[2], fields[3], fields[4]));
}

}  // namespace

rt::Result<std::shared_ptr<const Schedule>> Parse(std::string_view expr) {
  std::string_view s = Trim(expr);
  if (s.empty()) return rt::Errorf("empty spec");

  Location loc;
  // For "TZ=Europe/Berlin 0 9 * * 1" the name ends at the first whitespace and "0 9 * * 1" is
  // parsed in that zone. The prefix works before descriptors too.
  if (s.substr(0, 3) == "TZ=") {
    size_t end = 3;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    const std::string_view zone = s.substr(3, end - 3);
    if (zone.empty()) return rt::Errorf("TZ= without a zone name");
    auto l = LoadLocation(zone);
    if (!l) return l.error();
    loc = *l;
    s = Trim(s.substr(end));
    if (s.empty()) return rt::Errorf("empty spec after TZ=%s", std::string(zone));
  }

  // Reading s[0] needs a non-empty text, which the two checks above guarantee.
  if (s[0] != '@') return FromFields(loc, s);

  static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  };
  // Whole, case-sensitive match: "@Daily" falls through to the unknown descriptor error.
  for (const auto& [name, fields] : kDescriptors) {
    if (s == name) return FromFields(loc, fields);
  }
  constexpr std::string_view kEvery = "@every";
  // Whitespace must follow the word, so "@every5m" and a bare "@every" end as unknown descriptors.
  if (s.substr(0, kEvery.size()) == kEvery && s.size() > kEvery.size() &&
      std::isspace(static_cast<unsigned char>(s[kEvery.size()]))) {
    const std::string_view text = Trim(s.substr(kEvery.size()));
    auto d = ParseDuration(text);
    if (!d) return rt::Errorf("@every: %w", d.error());
    // Tested before the rounding below; otherwise "0" or "-1s" would be raised to one second and
    // accepted.
    if (d->count() <= 0) {
      return rt::Errorf("@every: the period must be positive, got \"%s\"", std::string(text));
    }
    // Fractions of a second are cut and the result is at least 1 s: "1.5s" and "500ms" both give a
    // period of one second.
    const chr::seconds period = std::max(chr::seconds(1), chr::floor<chr::seconds>(*d));
    return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(loc, period));
  }
  return rt::Errorf("unknown descriptor \"%s\"", std::string(s));
}

}  // namespace cron
