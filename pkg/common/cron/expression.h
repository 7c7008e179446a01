// Cron expressions, time zones and the time texts of the scheduled jobs.
//
// An expression is parsed once into a `Schedule` that answers one question: the first activation
// strictly after a given instant. Accepted forms:
//
//   [TZ=<zone> ]<minute> <hour> <day of month> <month> <day of week>
//   [TZ=<zone> ]@yearly | @annually | @monthly | @weekly | @daily | @midnight | @hourly
//   [TZ=<zone> ]@every <duration>
//
// Each field is a list of items separated by commas; an item is "*", a value or a range "a-b",
// optionally followed by a step "/n" ("a/n" runs from a to the field's maximum). Months take
// JAN-DEC and days of the week SUN-SAT (any letter case) beside their numbers. Days of the week
// run 0 (Sunday) to 6; 7 is refused rather than read as a second Sunday. When both the day of
// month and the day of week are restricted (neither begins with "*") a day matches when either
// does; otherwise both must.
//
// Five-field expressions are evaluated on the wall clock of their zone:
//   - a wall time that the zone skips (the hour lost when clocks go forward) never fires;
//   - a wall time that the zone shows twice (the hour repeated when clocks go back) fires once,
//     at its first occurrence.
// The search for the next activation starts at the next whole second after the given instant and
// gives up five years ahead (an impossible date such as 30 February never fires).
//
// "@every <duration>" takes Go's duration syntax ("90s", "1h30m", "500ms"); the period is cut to
// whole seconds and is at least one second; activations fall on whole seconds: the next one after
// t is t cut to its second plus the period. Zones do not affect it.
//
// Zones come from the system's zone database (/usr/share/zoneinfo); the empty name and "UTC" are
// UTC without a database look-up.
//
// Thread-safety: Location and Schedule are immutable and may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"

namespace date {
class time_zone;
}

namespace cron {

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
// A wall-clock reading of some zone, counted like a time point (seconds since 1970-01-01 00:00 on
// that wall clock).
using LocalSeconds = std::chrono::seconds;

// A time zone by name.
class Location {
 public:
  // UTC.
  Location() = default;

  // "UTC" for UTC, else the zone database's name.
  const std::string& name() const { return name_; }
  bool IsUTC() const { return tz_ == nullptr; }

  // The wall clock at instant t.
  LocalSeconds ToLocal(Seconds t) const;
  // The offset from UTC at instant t.
  std::chrono::seconds Offset(Seconds t) const;
  // The first instant at which the wall clock shows `local`, or nothing when the zone skips it.
  std::optional<Seconds> FromLocal(LocalSeconds local) const;

  bool operator==(const Location& o) const { return tz_ == o.tz_; }

 private:
  friend rt::Result<Location> LoadLocation(std::string_view name);
  friend Location LocalLocation();
  std::string name_ = "UTC";
  const date::time_zone* tz_ = nullptr;
};

// The zone of that name; "" and "UTC" give UTC. Fails with "unknown time zone \"%s\"".
rt::Result<Location> LoadLocation(std::string_view name);
// The system's own zone (/etc/localtime), UTC when it cannot be read.
Location LocalLocation();

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t; nothing when there is none within five years.
  virtual std::optional<rt::SysTime> Next(rt::SysTime t) const = 0;
  // The first activation not before `t` among those that stepping with Next from `activation`
  // reaches, found without the steps: "@every" keeps the phase of `activation`, five-field
  // expressions have none to keep. `activation` itself is never returned.
  virtual std::optional<rt::SysTime> NextNotBefore(rt::SysTime activation, rt::SysTime t) const = 0;
  // The zone the expression is evaluated in (UTC unless the text named one).
  virtual const Location& location() const = 0;
};

// Parses an expression (see the top of this file). Errors name the part that failed, e.g.
// "minute: 60 is out of range 0-59".
rt::Result<std::shared_ptr<const Schedule>> Parse(std::string_view expr);

// Go's duration syntax: a sequence of decimal numbers with optional fractions, each with a unit
// ("ns", "us", "µs", "ms", "s", "m", "h"), optionally signed; "0" alone is zero.
rt::Result<rt::Duration> ParseDuration(std::string_view text);
// The duration as Go writes it: "1h2m3.5s", "1.5ms", "0s".
std::string DurationString(rt::Duration d);

// RFC 3339 with seconds in the given zone: "2024-03-10T03:00:00-04:00", "Z" for a zero offset.
std::string FormatRFC3339(rt::SysTime t, const Location& loc);

}  // namespace cron
