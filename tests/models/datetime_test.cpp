/*
 * Exercises DateTime as text: ISO strings are parsed into calendar fields plus an optional UTC
 * offset in microseconds, then written back in one normal form. The tests also fix which strings
 * are refused, and that a local "now" carries no offset.
 */
#include "models/datetime.hpp"

#include <gtest/gtest.h>

#include "models/record.hpp"

namespace zn {
namespace {

constexpr int64_t HOUR_US = 3600LL * 1000000;

TEST(DateTimeTest, ParseAndFormat) {
  struct Case {
    const char* text;
    // The last member is the offset: nullopt means the text named no zone, while 0 means it named
    // UTC, so the two must not be merged.
    DateTime value;
    const char* written;
  };
  // Several spellings share one written form: a space becomes T, Z becomes +00:00, and .5 becomes
  // .500000 because the fraction counts as 500000 microseconds. An offset of -05:30 is -(5 * 3600
  // + 30 * 60) seconds, or -19800000000 microseconds.
  const Case cases[] = {
      {"2025-03-04T05:06:07", {2025, 3, 4, 5, 6, 7, 0, std::nullopt}, "2025-03-04T05:06:07"},
      {"2025-03-04T05:06:07.000123", {2025, 3, 4, 5, 6, 7, 123, std::nullopt}, "2025-03-04T05:06:07.000123"},
      {"2025-03-04 05:06:07", {2025, 3, 4, 5, 6, 7, 0, std::nullopt}, "2025-03-04T05:06:07"},
      {"2025-03-04T05:06:07.5", {2025, 3, 4, 5, 6, 7, 500000, std::nullopt}, "2025-03-04T05:06:07.500000"},
      {"2025-03-04", {2025, 3, 4, 0, 0, 0, 0, std::nullopt}, "2025-03-04T00:00:00"},
      {"2025-03-04T05:06", {2025, 3, 4, 5, 6, 0, 0, std::nullopt}, "2025-03-04T05:06:00"},
      {"2025-03-04T05:06:07+00:00", {2025, 3, 4, 5, 6, 7, 0, 0}, "2025-03-04T05:06:07+00:00"},
      {"2025-03-04T05:06:07Z", {2025, 3, 4, 5, 6, 7, 0, 0}, "2025-03-04T05:06:07+00:00"},
      {"2025-03-04T05:06:07.000001-05:30",
       {2025, 3, 4, 5, 6, 7, 1, -(5 * HOUR_US + 30 * 60000000LL)},
       "2025-03-04T05:06:07.000001-05:30"},
      {"2025-03-04T05:06:07+0200", {2025, 3, 4, 5, 6, 7, 0, 2 * HOUR_US}, "2025-03-04T05:06:07+02:00"},
      {"2025-03-04T05:06:07+01:00:30", {2025, 3, 4, 5, 6, 7, 0, HOUR_US + 30000000}, "2025-03-04T05:06:07+01:00:30"},
      {"2024-02-29T23:59:59", {2024, 2, 29, 23, 59, 59, 0, std::nullopt}, "2024-02-29T23:59:59"},
  };
  for (const auto& c : cases) {
    DateTime t = DateTime::parse_iso(c.text);
    EXPECT_EQ(t, c.value) << c.text;
    EXPECT_EQ(t.isoformat(), c.written) << c.text;
    // Parsing the written form must give the same value, even where the input was spelled
    // differently.
    EXPECT_EQ(DateTime::parse_iso(t.isoformat()), t) << c.text;
  }
}

TEST(DateTimeTest, RefusesOtherText) {
  // Field ranges follow the calendar: 2023-02-29 is refused although 2024-02-29 parses above. A
  // trailing space or a bare fraction point also fails the whole text.
  for (const char* text : {"", "yesterday", "2025-3-04", "2025-02-30", "2023-02-29", "2025-13-01",
                           "2025-03-04T24:00:00", "2025-03-04T05:60", "2025-03-04T05:06:07.", "2025-03-04T05:06:07+5",
                           "2025-03-04X05:06:07", "2025-03-04T05:06:07 ", "0000-01-01"}) {
    EXPECT_THROW(DateTime::parse_iso(text), InvalidValueError) << text;
  }
  try {
    DateTime::parse_iso("soon");
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid isoformat string: 'soon'");
  }
}

TEST(DateTimeTest, NowLocalHasNoOffset) {
  DateTime t = DateTime::now_local();
  EXPECT_FALSE(t.utc_offset_us);
  EXPECT_GE(t.year, 2024);
  EXPECT_EQ(DateTime::parse_iso(t.isoformat()), t);
}

}  // namespace
}  // namespace zn
