// Dates and times for the whole system: the civil calendar (on <chrono>'s
// year_month_day and sys_days), the one reader of ISO-8601 text, the writers
// of the system's time texts (ISO-8601 in the index, the manifest and
// errors.jsonl; "YYYY-MM-DD HH:MM:SS" in log lines and git's --since), and the
// wall clock.
//
// Thread-safe: pure functions, apart from reading the clock and the local
// time zone (localtime_r, which reads TZ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zn::kit {

// ---- calendar ------------------------------------------------------------------

bool is_leap_year(int year);
// 28 to 31; month 1..12.
int days_in_month(int year, int month);

// ---- the date-time value -----------------------------------------------------------

// A calendar date and wall-clock time to the microsecond, with or without a
// UTC offset. A plain value: equality is field by field, so a time with an
// offset never equals one without, and two offsets are not normalised to UTC.
// The valid range is the years 1 to 9999.
struct DateTime {
  // Fields in order, as far as given: DateTime{2025, 3, 4, 5, 6} is
  // 2025-03-04T05:06:00 without an offset.
  constexpr DateTime(int y = 1970, int mo = 1, int d = 1, int h = 0, int mi = 0, int s = 0, int us = 0,
                     std::optional<int64_t> offset_us = std::nullopt)
      : year(y), month(mo), day(d), hour(h), minute(mi), second(s), microsecond(us), utc_offset_us(offset_us) {}

  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Offset east of UTC in microseconds; absent for a local ("naive") time.
  std::optional<int64_t> utc_offset_us;

  // The local wall-clock time now, without an offset.
  static DateTime now_local();

  // The reading of a timestamp (seconds since the epoch), its microseconds
  // rounded half to even: in UTC with the offset +00:00, or in local time
  // without an offset.
  static DateTime from_timestamp(double unix_seconds, bool utc);

  // The stored-text reader: read_iso with the extended forms only. Throws
  // zn::InvalidValueError ("Invalid isoformat string: '<text>'"), which the
  // index records pass on for a damaged time column.
  static DateTime parse_iso(std::string_view text);

  // "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when the microseconds are not
  // zero, then the offset "+HH:MM" (with ":SS" / ".ffffff" only when it has
  // them) only when there is one. The index and the manifest store this form
  // and read it back with parse_iso.
  std::string isoformat() const;

  // "YYYY-MM-DD HH:MM:SS": whole seconds, no offset (log lines; git reads it
  // as local time after --since=).
  std::string text() const;

  bool operator==(const DateTime&) const = default;
};

// ---- the reader ---------------------------------------------------------------------

enum class IsoForms {
  // "YYYY-MM-DD", optionally followed by "T" or a blank and a time
  // "HH[:MM[:SS[(.|,)f...]]]" (a fraction of any length, cut to
  // microseconds), optionally followed by "Z" or an offset
  // "(+|-)HH:MM[:SS[.f...]]" or "(+|-)HHMM".
  extended,
  // The extended forms, and besides them the basic ones: "YYYYMMDD",
  // "HHMM[SS[.f...]]" after the separator, "(+|-)HH" and
  // "(+|-)HHMMSS[.f...]" as offsets. For times that people type.
  extended_or_basic,
};

// The one ISO-8601 reader. Hours 00-23, minutes and seconds 00-59, a real
// calendar day of the years 1 to 9999; absent for anything else (trailing
// blanks included).
std::optional<DateTime> read_iso(std::string_view text, IsoForms forms = IsoForms::extended);

// ---- wall-time arithmetic ---------------------------------------------------------

// The wall-clock reading as seconds counted from 1970-01-01T00:00:00 of the
// same calendar, ignoring the offset and the microseconds.
int64_t civil_seconds(const DateTime& t);
// The inverse: the date and time (whole seconds, no offset) that many seconds
// from 1970-01-01T00:00:00. The caller keeps the result within the years 1 to
// 9999.
DateTime from_civil_seconds(int64_t seconds);

// ---- the wall clock and timestamp texts ---------------------------------------------

// Seconds since the epoch, with sub-second precision.
double unix_now();
// The ISO-8601 text of a timestamp: DateTime::from_timestamp(unix_seconds,
// utc).isoformat(), without the "+00:00" when with_offset is false. Local
// times never carry an offset.
std::string isoformat(double unix_seconds, bool utc = true, bool with_offset = true);
std::string utc_now_iso();
// The local time of a timestamp as "YYYY-MM-DD HH:MM:SS", the fraction of the
// second dropped (log lines).
std::string local_time_text(double unix_seconds);

}  // namespace zn::kit
