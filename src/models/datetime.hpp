// A calendar date and wall-clock time to the microsecond, with or without a
// UTC offset, and its ISO-8601 text form. The index writes file indexing times
// and manifest times in this form and reads them back.
//
// Plain value; equality and hashing are field by field (a time with an offset
// never equals one without, and two offsets are not normalised to UTC).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zn {

struct DateTime {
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
  // The local wall-clock time of a moment given as seconds and nanoseconds
  // since the epoch (a file time, for instance), without an offset.
  static DateTime from_unix_local(int64_t seconds, int64_t nanoseconds = 0);

  // Reads "YYYY-MM-DD", optionally followed by "T" or a blank and a time
  // "HH[:MM[:SS[.f...]]]" (a fraction of 1-6 digits, longer ones cut to
  // microseconds), optionally followed by "Z" or an offset "+HH:MM[:SS[.ffffff]]"
  // or "+HHMM". Throws InvalidValueError ("Invalid isoformat string: '...'").
  static DateTime parse_iso(std::string_view text);

  // "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when the microseconds are not
  // zero, then the offset "+HH:MM" (with ":SS" / ".ffffff" only when it has
  // them) only when there is one.
  std::string isoformat() const;

  bool operator==(const DateTime&) const = default;
};

}  // namespace zn

template <>
struct std::hash<zn::DateTime> {
  size_t operator()(const zn::DateTime& t) const noexcept;
};
