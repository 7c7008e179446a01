/*
 * Checks expression parsing, activation times, duration texts and zone look-up with tables of
 * literal cases. Instants are written as RFC 3339 texts: At turns one into a time point by its own
 * calendar arithmetic, NextText hands it to a parsed schedule and writes the answer in the
 * schedule's zone, and the test compares strings. The tests share no state, but cases with named
 * zones need those zones in the system's zone database.
 */
#include "pkg/common/cron/expression.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace cron {
namespace {

using namespace std::chrono_literals;

// "2025-03-09T01:59:00-05:00", optionally with a fraction of a second before the offset.
rt::SysTime At(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, n = 0;
  // %n stores how many characters were read and does not count towards the result, hence 6 for
  // seven arguments. The fraction or offset starts at that position.
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &n), 6)
      << text;
  std::string rest = text.substr(static_cast<size_t>(n));
  std::chrono::nanoseconds frac(0);
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    // The first digit counts 100,000,000 ns and each later one a tenth of the one before: .25
    // gives 200,000,000 + 50,000,000 ns. From the tenth digit on the scale is 0 and digits add
    // nothing.
    int64_t scale = 100'000'000;
    for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i, scale /= 10) {
      frac += std::chrono::nanoseconds((rest[i] - '0') * scale);
    }
    rest = rest.substr(i);
  }
  std::chrono::minutes off(0);
  if (rest != "Z") {
    int oh = 0, om = 0;
    // The sign is stepped over and applied to hours and minutes together. Read with the hours it
    // would leave the minutes positive: -03:30 would become -180 + 30 = -150 minutes instead of
    // -210.
    EXPECT_EQ(std::sscanf(rest.c_str() + 1, "%d:%d", &oh, &om), 2) << text;
    off = std::chrono::minutes(oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  }
  const date::sys_days day =
      date::year(y) / date::month(static_cast<unsigned>(mo)) / date::day(static_cast<unsigned>(d));
  // A wall time is UTC plus the offset, so the offset is taken off again: 01:59 at -05:00 is 06:59
  // UTC.
  return rt::SysTime(day.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(sec) - off + frac);
}

std::string NextText(const Schedule& s, const std::string& from) {
  auto next = s.Next(At(from));
  return next ? FormatRFC3339(*next, s.location()) : "never";
}

// The offset in `from` is free, since only the instant counts, whereas `want` is compared as text
// and must carry the offset that holds in the schedule's zone at that moment.
struct NextCase {
  const char* name;
  const char* expr;
  const char* from;
  const char* want;  // in the schedule's zone, or "never"
};

TEST(CronNext, ActivationTable) {
  const NextCase cases[] = {
      {"every 15 minutes", "*/15 * * * *", "2024-05-01T10:07:30Z", "2024-05-01T10:15:00Z"},
      {"every 15 minutes at the month end", "*/15 * * * *", "2024-01-31T23:50:00Z",
       "2024-02-01T00:00:00Z"},
      {"strictly after an activation", "*/15 * * * *", "2024-05-01T10:15:00Z",
       "2024-05-01T10:30:00Z"},
      {"a fraction past an activation", "*/15 * * * *", "2024-05-01T10:15:00.5Z",
       "2024-05-01T10:30:00Z"},
      {"weekdays across spring-forward", "TZ=America/New_York 0 9 * * MON-FRI",
       "2025-03-07T09:00:00-05:00", "2025-03-10T09:00:00-04:00"},
      {"weekdays across fall-back", "TZ=Europe/Berlin 30 8 * * 1-5", "2024-10-25T08:30:00+02:00",
       "2024-10-28T08:30:00+01:00"},
      {"day of month or day of week: the weekday", "0 0 1 * MON", "2024-09-02T00:00:00Z",
       "2024-09-09T00:00:00Z"},
      {"day of month or day of week: the date", "0 0 1 * MON", "2024-09-30T00:00:00Z",
       "2024-10-01T00:00:00Z"},
      {"a starred day of month joins with and", "0 0 */2 * MON", "2024-09-01T00:00:00Z",
       "2024-09-09T00:00:00Z"},
      {"29 February waits for a leap year", "0 12 29 2 *", "2024-03-01T00:00:00Z",
       "2028-02-29T12:00:00Z"},
      {"the 31st skips short months", "0 0 31 * *", "2024-01-31T00:00:00Z", "2024-03-31T00:00:00Z"},
      {"year end", "59 23 31 12 *", "2024-12-31T23:59:00Z", "2025-12-31T23:59:00Z"},
      {"30 February never comes", "0 0 30 2 *", "2024-01-01T00:00:00Z", "never"},
      {"31 April never comes", "0 0 31 APR *", "2024-01-01T00:00:00Z", "never"},
      {"a wall time in the spring-forward gap is skipped", "TZ=America/New_York 30 2 * * *",
       "2025-03-08T03:00:00-05:00", "2025-03-10T02:30:00-04:00"},
      {"hourly passes over the gap", "TZ=America/New_York 0 * * * *", "2025-03-09T01:00:00-05:00",
       "2025-03-09T03:00:00-04:00"},
      {"a repeated wall time fires at its first instant", "TZ=America/New_York 30 1 * * *",
       "2025-11-02T00:00:00-04:00", "2025-11-02T01:30:00-04:00"},
      {"a repeated wall time fires once", "TZ=America/New_York 30 1 * * *",
       "2025-11-02T01:30:00-04:00", "2025-11-03T01:30:00-05:00"},
      {"every 15 minutes leaves the repeated hour out", "TZ=America/New_York */15 * * * *",
       "2025-11-02T01:45:00-04:00", "2025-11-02T02:00:00-05:00"},
      {"a search from inside the repeat", "TZ=America/New_York */15 * * * *",
       "2025-11-02T01:05:00-05:00", "2025-11-02T02:00:00-05:00"},
      {"a zone with a half-hour offset", "TZ=Asia/Kolkata 0 9 * * *", "2024-01-01T04:00:00Z",
       "2024-01-02T09:00:00+05:30"},
      {"month and day names", "0 0 1 jan,Jul *", "2024-02-01T00:00:00Z", "2024-07-01T00:00:00Z"},
      {"a value with a step runs to the maximum", "50/5 * * * *", "2024-05-01T10:56:00Z",
       "2024-05-01T11:50:00Z"},
      {"lists and ranges with steps", "0 1-10/3,20 * * *", "2024-05-01T07:00:00Z",
       "2024-05-01T10:00:00Z"},
      {"@hourly", "@hourly", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"},
      {"@daily in a zone", "TZ=Europe/Berlin @daily", "2024-05-01T10:00:00Z",
       "2024-05-02T00:00:00+02:00"},
      {"@weekly falls on Sunday", "@weekly", "2024-05-01T10:00:00Z", "2024-05-05T00:00:00Z"},
      {"@monthly", "@monthly", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
      {"@yearly", "@yearly", "2024-05-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"@every from a sub-second start", "@every 90s", "2024-05-01T10:00:00.7Z",
       "2024-05-01T10:01:30Z"},
      {"@every below a second is one second", "@every 300ms", "2024-05-01T10:00:00.25Z",
       "2024-05-01T10:00:01Z"},
      {"@every cut to whole seconds", "@every 2.9s", "2024-05-01T10:00:00Z",
       "2024-05-01T10:00:02Z"},
      {"@every ignores daylight saving", "TZ=America/New_York @every 1h",
       "2025-03-09T01:30:00-05:00", "2025-03-09T03:30:00-04:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Parse(c.expr);
    // ASSERT leaves the whole test when an expression does not parse, because there is no schedule
    // to ask; a wrong activation is recorded by EXPECT and the table goes on.
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(NextText(**s, c.from), c.want);
  }
}

// Messages are compared in full, so a change of wording in the parser shows up here. Some tell how
// the text is split: "-1" is taken as a range without a start, hence the empty value rather than a
// negative number.
TEST(CronParse, ErrorTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty spec"},
      {"   ", "empty spec"},
      {"* * * *", "expected exactly 5 fields, found 4: \"* * * *\""},
      {"* * * * * *", "expected exactly 5 fields, found 6: \"* * * * * *\""},
      {"60 * * * *", "minute: 60 is out of range 0-59"},
      {"* 24 * * *", "hour: 24 is out of range 0-23"},
      {"* * 0 * *", "day of month: 0 is out of range 1-31"},
      {"* * * 13 *", "month: 13 is out of range 1-12"},
      {"* * * * 7", "day of week: 7 is out of range 0-6"},
      {"* * * * 5-7", "day of week: 7 is out of range 0-6"},
      {"* * * FOO *", "month: unknown name \"FOO\""},
      {"* * * * SUNDAY", "day of week: unknown name \"SUNDAY\""},
      {"* * JAN * *", "day of month: \"JAN\" is not a number"},
      {"-1 * * * *", "minute: empty value"},
      {"*/0 * * * *", "minute: bad step \"0\""},
      {"1/x * * * *", "minute: bad step \"x\""},
      {"5-3 * * * *", "minute: range \"5-3\" runs backwards"},
      {"1,,2 * * * *", "minute: empty item in \"1,,2\""},
      {"@every", "unknown descriptor \"@every\""},
      {"@fortnightly", "unknown descriptor \"@fortnightly\""},
      {"@every 0s", "@every: the period must be positive, got \"0s\""},
      {"@every -5m", "@every: the period must be positive, got \"-5m\""},
      {"@every 5x", "@every: unknown unit \"x\" in duration \"5x\""},
      {"@every 5", "@every: missing unit in duration \"5\""},
      {"TZ=Mars/Olympus * * * * *", "unknown time zone \"Mars/Olympus\""},
      {"TZ=../../etc/passwd * * * * *", "unknown time zone \"../../etc/passwd\""},
      {"TZ= * * * * *", "TZ= without a zone name"},
      {"TZ=UTC", "empty spec after TZ=UTC"},
  };
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(expr);
    auto s = Parse(expr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), want);
  }
}

// The two directions have separate tables because a text need not come back unchanged: 3,600 s is
// written "1h0m0s", though "1h" is enough to parse. The micro sign is spelled as its two UTF-8
// bytes.
TEST(CronDuration, ParseAndText) {
  const std::pair<const char*, int64_t> parse[] = {
      {"0", 0},
      {"1s", 1'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5s", 1'500'000'000},
      {"500ms", 500'000'000},
      {"2us", 2'000},
      {"2\xC2\xB5s", 2'000},
      {"7ns", 7},
      {"-1m", -60'000'000'000},
      {"+.5h", 1'800'000'000'000},
  };
  for (const auto& [text, ns] : parse) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().text();
    EXPECT_EQ(d->count(), ns) << text;
  }
  // The failures are no text, no number, no unit (which "0" alone may omit), a stray point, an
  // unknown unit, and an overflow: 9999999999h is about 3.6e22 ns, beyond the 9.2e18 of a signed
  // 64-bit count.
  for (const char* bad : {"", "s", "1", "1.s.", "1d", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }

  const std::pair<int64_t, const char*> text[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5\xC2\xB5s"},
      {1'500'000, "1.5ms"},
      {1'000'000'000, "1s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {-2'000'000'000, "-2s"},
  };
  // From one second up the fraction stays with the seconds: 3,723.5 s is 3,600 + 120 + 3.5, hence
  // "1h2m3.5s".
  for (const auto& [ns, want] : text) {
    EXPECT_EQ(DurationString(rt::Duration(ns)), want);
  }
}

TEST(CronLocation, NamesAndTexts) {
  auto utc = LoadLocation("");
  ASSERT_TRUE(utc);
  EXPECT_TRUE(utc->IsUTC());
  EXPECT_EQ(utc->name(), "UTC");
  auto berlin = LoadLocation("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().text();
  EXPECT_EQ(berlin->name(), "Europe/Berlin");
  EXPECT_EQ(FormatRFC3339(At("2024-07-01T10:00:00Z"), *berlin), "2024-07-01T12:00:00+02:00");
  // The fraction is cut and not rounded: 10:00:00.9 is still written as second 00.
  EXPECT_EQ(FormatRFC3339(At("2024-07-01T10:00:00.9Z"), *utc), "2024-07-01T10:00:00Z");
  auto london = LoadLocation("Europe/London");
  ASSERT_TRUE(london);
  // London is at UTC in winter, so a named zone gets "Z" as well: the offset decides, not the
  // zone's name.
  EXPECT_EQ(FormatRFC3339(At("2024-01-01T10:00:00Z"), *london), "2024-01-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(At("2024-01-01T10:00:00Z"), *LoadLocation("America/St_Johns")),
            "2024-01-01T06:30:00-03:30");
}

}  // namespace
}  // namespace cron
