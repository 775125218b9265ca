// Dates and times: the calendar, the ISO-8601 reader in its two form sets, the
// civil-seconds arithmetic and the timestamp texts.
#include "kit/datetime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "exceptions/exceptions.hpp"

namespace zn::kit {
namespace {

// Runs tables of inputs through the date and time functions and compares the results with fixed
// values, printing the input so that a failing row can be found. The reader's rows run twice, once
// for each form set, and the civil-seconds rows are converted there and back. The local-time test
// swaps the process-wide TZ variable through a scoped object, so no other thread should read or
// change the environment meanwhile.
constexpr int64_t HOUR_US = 3600LL * 1000000;

TEST(Calendar, LeapYearsAndMonthLengths) {
  struct Case {
    int year, month, days;
  } cases[] = {{2024, 2, 29}, {2023, 2, 28},  {1900, 2, 28}, {2000, 2, 29}, {2025, 1, 31},
               {2025, 4, 30}, {2025, 12, 31}, {1, 2, 28},    {9999, 12, 31}};
  for (const auto& c : cases) EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
}

// Which texts each form set takes, and what they read as. The extended set is
// what the index stores; the wider set is what a person types for a period.
TEST(IsoReader, FormSets) {
  struct Case {
    const char* text;
    std::optional<DateTime> extended;  // absent: refused
    bool basic_too;                    // the wider set reads it the same
  };
  const std::optional<DateTime> no;
  // A fraction beyond six digits is cut, not rounded: .1234567 reads as 123456 microseconds.
  // Offsets are held in microseconds with their sign, so -0130 is minus 90 minutes, or
  // -5400000000.
  const Case cases[] = {
      {"2025-03-04", DateTime{2025, 3, 4}, true},
      {"2025-03-04T05", DateTime{2025, 3, 4, 5}, true},
      {"2025-03-04 05:06", DateTime{2025, 3, 4, 5, 6}, true},
      {"2025-03-04T05:06:07,25", DateTime{2025, 3, 4, 5, 6, 7, 250000}, true},
      {"2025-03-04T05:06:07.1234567", DateTime{2025, 3, 4, 5, 6, 7, 123456}, true},
      {"2025-03-04T05:06:07Z", DateTime{2025, 3, 4, 5, 6, 7, 0, 0}, true},
      {"2025-03-04T05:06:07-0130", DateTime{2025, 3, 4, 5, 6, 7, 0, -90 * 60 * 1000000LL}, true},
      {"2025-03-04T05:06:07+01:00:30.5", DateTime{2025, 3, 4, 5, 6, 7, 0, HOUR_US + 30500000}, true},
      {"20250304", no, true},
      {"20250304T0506", no, true},
      {"20250304T050607.5", no, true},
      {"2025-03-04T0506", no, true},
      {"2025-03-04T05:06:07+05", no, true},
      {"2025-03-04T05:06:07+053015", no, true},
      // Refused by both.
      {"", no, false},
      {"2025-0304", no, false},
      {"202503-04", no, false},
      {"2025-03-04T05:0607", no, false},
      {"2025-03-04T0506:07", no, false},
      {"2025-03-04T05:06:07+5", no, false},
      {"2025-03-04T05:06:07+05:3000", no, false},
      {"2025-03-04T05:06:07+0530:00", no, false},
      {"2025-03-04T05:06:07Z ", no, false},
      {"2025-03-04T05:06:07.", no, false},
      {"2025-03-04T24:00", no, false},
      {"2023-02-29", no, false},
      {"0000-01-01", no, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_iso(c.text), c.extended);
    const std::optional<DateTime> wide = read_iso(c.text, IsoForms::extended_or_basic);
    // For a text that only the wider set takes, the table fixes just that it is taken, not what it
    // reads as; the check after the loop compares one such value in full.
    if (c.extended) {
      EXPECT_EQ(wide, c.extended);
    } else {
      EXPECT_EQ(wide.has_value(), c.basic_too);
    }
  }
  const DateTime basic{2025, 3, 4, 5, 6, 7, 500000, 5 * HOUR_US};
  EXPECT_EQ(read_iso("20250304T050607.5+05", IsoForms::extended_or_basic), basic);
}

TEST(IsoReader, ParseIsoRaisesTheValueError) {
  EXPECT_EQ(DateTime::parse_iso("2024-02-29T23:59:59"), (DateTime{2024, 2, 29, 23, 59, 59}));
  try {
    // The wider set takes this compact shape, but parse_iso must refuse it. Without the FAIL
    // below, a call that returned normally would pass unnoticed.
    DateTime::parse_iso("20240229");
    FAIL() << "the stored form is the extended one";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid isoformat string: '20240229'");
  }
}

TEST(CivilSeconds, RoundTripsAcrossTheCalendar) {
  struct Case {
    DateTime t;
    int64_t seconds;
  } cases[] = {
      {DateTime{1970, 1, 1}, 0},
      {DateTime{1969, 12, 31, 23, 59, 59}, -1},
      {DateTime{2024, 2, 29, 12, 0, 0}, 1709208000},
      {DateTime{1, 1, 1}, -62135596800},
      {DateTime{9999, 12, 31, 23, 59, 59}, 253402300799},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(civil_seconds(c.t), c.seconds) << c.t.isoformat();
    // Counts below zero must round down to the earlier day: -1 is 23:59:59 on 1969-12-31, while a
    // division that truncates would land on day 0.
    EXPECT_EQ(from_civil_seconds(c.seconds), c.t) << c.seconds;
  }
  // The offset and the microseconds play no part.
  EXPECT_EQ(civil_seconds(DateTime{1970, 1, 1, 0, 0, 1, 999999, HOUR_US}), 1);
  EXPECT_EQ((DateTime{2024, 3, 1, 9, 5, 0}).text(), "2024-03-01 09:05:00");
}

TEST(Clock, IsoformatUtc) {
  struct Case {
    double t;
    const char* text;
  };
  // The fraction is left out when it rounds to zero microseconds. For -1.5 the whole part must go
  // down to -2 with .5 left over, which gives 23:59:58.500000.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1767323045.5, "2026-01-02T03:04:05.500000+00:00"},
      {1767323045.0000005, "2026-01-02T03:04:05+00:00"},  // rounds half to even
      {1767323045.0000014, "2026-01-02T03:04:05.000001+00:00"},
      {1767323045.9999995, "2026-01-02T03:04:06+00:00"},  // carries into the seconds
      {-1.5, "1969-12-31T23:59:58.500000+00:00"},
      {1000000000.123456, "2001-09-09T01:46:40.123456+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoformat(c.t), c.text) << c.t;
  // The last argument drops the +00:00 suffix and leaves the UTC time itself as it was.
  EXPECT_EQ(isoformat(1767323045.5, true, false), "2026-01-02T03:04:05.500000");
}

// Sets TZ for the life of the object and then puts the earlier state back, so later tests in the
// process see their own zone.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // flag tells an unset variable from one set to an empty text.
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(Clock, LocalForms) {
  // POSIX counts the offset westwards, so -3 lies east of UTC and 03:04:05 becomes 06:04:05.
  ScopedTz tz("XST-3");  // three hours east of UTC, no tz database needed
  EXPECT_EQ(isoformat(1767323045.25, false), "2026-01-02T06:04:05.250000");
  EXPECT_EQ(isoformat(1767323045.0, false), "2026-01-02T06:04:05");
  // This form cuts the fraction: .9 stays in second 05 and does not round up to 06.
  EXPECT_EQ(local_time_text(1767323045.9), "2026-01-02 06:04:05");
}

TEST(Clock, Now) {
  // Whole seconds taken first give a lower bound; the five seconds above it leave room for a slow
  // run.
  const double before = static_cast<double>(std::time(nullptr));
  const double now = unix_now();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 5);
  const std::string iso = utc_now_iso();
  // Date, T and time take 19 characters and the offset 6, making 25; a fraction adds 7 more. Both
  // lengths are right, as the fraction is absent when the microseconds are zero.
  EXPECT_TRUE(iso.size() == 25 || iso.size() == 32) << iso;
  EXPECT_EQ(iso.substr(iso.size() - 6), "+00:00");
  EXPECT_EQ(iso[10], 'T');
}

}  // namespace
}  // namespace zn::kit
