// Dates and times (see datetime.hpp).
#include "kit/datetime.hpp"

#include <time.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/repr.hpp"

namespace zn::kit {

namespace {

namespace chr = std::chrono;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMicrosPerSecond = 1000000;

chr::sys_days to_sys_days(int year, int month, int day) {
  return chr::sys_days(chr::year_month_day(chr::year(year), chr::month(static_cast<unsigned>(month)),
                                           chr::day(static_cast<unsigned>(day))));
}

// Whole seconds and microseconds of a timestamp, the microseconds rounded half
// to even (1767323045.0000005 gives ...:05, not ...:05.000001).
void split_timestamp(double t, int64_t& secs, int& micros) {
  double whole = 0;
  const double frac = std::modf(t, &whole);
  double us = std::nearbyint(frac * 1e6);
  // The carry keeps micros below one million: 1.9999997 rounds to 1000000 microseconds and leaves
  // as second 2, microsecond 0.
  if (us >= 1e6) {
    us -= 1e6;
    whole += 1;
  } else if (us < 0) {
    // Before the epoch both parts from modf are negative. -1.25 splits into -1 and -250000, and
    // the borrow makes it -2 and 750000, the same instant with a microsecond field that DateTime
    // can hold.
    us += 1e6;
    whole -= 1;
  }
  secs = static_cast<int64_t>(whole);
  micros = static_cast<int>(us);
}

// Leaves microsecond at 0 and the offset absent; now_local and from_timestamp fill in the
// microseconds themselves.
DateTime local_reading(time_t secs) {
  struct tm tm {};
  localtime_r(&secs, &tm);
  DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  // A leap second reads as :60; the value's range stops at :59.
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  return t;
}

// A cursor over the text; every reader fails the whole parse by returning
// false.
class IsoCursor {
 public:
  // The cursor only views the text, which must outlive it; read_into keeps it as a local for the
  // length of one call.
  explicit IsoCursor(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool peek_digit() const { return i_ < s_.size() && is_digit(s_[i_]); }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // Exactly `width` ASCII digits.
  bool digits(int width, int& out) {
    // i_ never passes the end of the text, so this unsigned subtraction cannot wrap. On failure
    // neither i_ nor out has changed, because both are set only after every digit has been
    // checked.
    if (s_.size() - i_ < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = s_[i_ + static_cast<size_t>(k)];
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<size_t>(width);
    out = v;
    return true;
  }
  // One or more digits as microseconds: padded to six, cut after six.
  bool fraction(int& out) {
    const size_t start = i_;
    int v = 0;
    int taken = 0;
    // Every digit is consumed but only the first six count, which also keeps v from overflowing on
    // a long fraction: "1234567" gives 123456, and "5" is padded below to 500000.
    for (; peek_digit(); ++i_) {
      if (taken < 6) {
        v = v * 10 + (s_[i_] - '0');
        ++taken;
      }
    }
    if (i_ == start) return false;
    for (; taken < 6; ++taken) v *= 10;
    out = v;
    return true;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view s_;
  size_t i_ = 0;
};

// Fills t as it goes, so after a false return t may hold a partial or out-of-range reading and
// must be discarded, as read_iso does. Parts the text omits keep the defaults of t: midnight, and
// no offset.
bool read_into(std::string_view text, bool basic, DateTime& t) {
  IsoCursor c(text);
  // Date: YYYY-MM-DD, or YYYYMMDD in the basic form.
  if (!c.digits(4, t.year)) return false;
  // The first dash settles the form for the whole date: "2025-0304" fails at the second dash, and
  // "20250304" passes only when basic is set.
  if (c.eat('-')) {
    if (!c.digits(2, t.month) || !c.eat('-') || !c.digits(2, t.day)) return false;
  } else if (!basic || !c.digits(2, t.month) || !c.digits(2, t.day)) {
    return false;
  }
  // The month is checked before days_in_month is called with it; the order of these tests matters.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return false;
  if (c.at_end()) return true;

  // Time: HH[:MM[:SS[.f]]], or HHMM[SS[.f]] in the basic form.
  if (!c.eat('T') && !c.eat(' ')) return false;
  if (!c.digits(2, t.hour)) return false;
  const bool extended_time = c.eat(':');
  // Without a colon or a basic digit the time is the hour alone. In the extended forms "T0304"
  // therefore stops after "03", and the leftover "04" is refused below because it does not start
  // an offset.
  if (extended_time || (basic && c.peek_digit())) {
    if (!c.digits(2, t.minute)) return false;
    // Seconds must use the same style as the minutes. "03:0405" leaves "05" unread, which then
    // fails as an offset.
    if (extended_time ? c.eat(':') : c.peek_digit()) {
      if (!c.digits(2, t.second)) return false;
      if ((c.eat('.') || c.eat(',')) && !c.fraction(t.microsecond)) return false;
    }
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  if (c.at_end()) return true;

  // Offset: Z, or a sign and HH:MM[:SS[.f]] or HHMM (basic: also HH alone and
  // HHMMSS[.f]).
  if (c.eat('Z')) {
    t.utc_offset_us = 0;
    return c.at_end();
  }
  const int sign = c.eat('+') ? 1 : (c.eat('-') ? -1 : 0);
  if (sign == 0) return false;
  int oh = 0, om = 0, os = 0, ous = 0;
  if (!c.digits(2, oh)) return false;
  // An hour-only offset such as "+05" is accepted just in the basic form; otherwise the minutes
  // are required and the next read fails.
  if (!(basic && c.at_end())) {
    const bool extended_offset = c.eat(':');
    if (!c.digits(2, om)) return false;
    // "+0530" passes in both forms, but seconds without colons are read only in the basic one. For
    // the extended forms the extra digits of "+053015" stay unread and the end check below refuses
    // them.
    if (extended_offset ? c.eat(':') : (basic && !c.at_end())) {
      if (!c.digits(2, os)) return false;
      if (c.eat('.') && !c.fraction(ous)) return false;
    }
  }
  if (!c.at_end() || oh > 23 || om > 59 || os > 59) return false;
  // The sign covers the whole sum, fraction included: "-05:30" gives -(330 * 60) seconds, or
  // -19800000000 microseconds. That exceeds 32 bits, hence the 60LL, which makes the arithmetic
  // 64-bit from the start.
  t.utc_offset_us = sign * ((((oh * 60LL) + om) * 60 + os) * kMicrosPerSecond + ous);
  return true;
}

}  // namespace

// ---- calendar ------------------------------------------------------------------

bool is_leap_year(int year) { return chr::year(year).is_leap(); }

int days_in_month(int year, int month) {
  const chr::year_month_day_last last(chr::year(year), chr::month_day_last(chr::month(static_cast<unsigned>(month))));
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

// ---- the date-time value -----------------------------------------------------------

DateTime DateTime::now_local() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  DateTime t = local_reading(ts.tv_sec);
  // Cut rather than rounded, so the result stays at most 999999 and never needs a carry into the
  // seconds.
  t.microsecond = static_cast<int>(ts.tv_nsec / 1000);
  return t;
}

DateTime DateTime::from_timestamp(double unix_seconds, bool utc) {
  int64_t secs = 0;
  int micros = 0;
  split_timestamp(unix_seconds, secs, micros);
  // For UTC the epoch seconds are the civil seconds, so plain calendar arithmetic is enough; only
  // the local branch consults the time zone.
  DateTime t = utc ? from_civil_seconds(secs) : local_reading(static_cast<time_t>(secs));
  t.microsecond = micros;
  if (utc) t.utc_offset_us = 0;
  return t;
}

DateTime DateTime::parse_iso(std::string_view text) {
  if (auto t = read_iso(text, IsoForms::extended)) return *t;
  throw InvalidValueError("Invalid isoformat string: " + repr_str(text));
}

std::string DateTime::isoformat() const {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
  if (microsecond != 0) out += fmt::format(".{:06d}", microsecond);
  // Tests whether an offset is present, not its value: an offset of zero is still written, as
  // "+00:00".
  if (utc_offset_us) {
    int64_t off = *utc_offset_us;
    const char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing, since / and % on a negative value would give negative
    // parts. -19800000000 prints as "-05:30".
    if (off < 0) off = -off;
    const int64_t us = off % kMicrosPerSecond;
    const int64_t secs = off / kMicrosPerSecond;
    out += fmt::format("{}{:02d}:{:02d}", sign, secs / 3600, secs / 60 % 60);
    // The seconds are also written when only the fraction is nonzero, because the fraction has to
    // follow them: an offset of 500000 microseconds prints as "+00:00:00.500000".
    if (secs % 60 != 0 || us != 0) out += fmt::format(":{:02d}", secs % 60);
    if (us != 0) out += fmt::format(".{:06d}", us);
  }
  return out;
}

std::string DateTime::text() const {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
}

// ---- the reader ---------------------------------------------------------------------

std::optional<DateTime> read_iso(std::string_view text, IsoForms forms) {
  DateTime t;
  if (!read_into(text, forms == IsoForms::extended_or_basic, t)) return std::nullopt;
  return t;
}

// ---- wall-time arithmetic ---------------------------------------------------------

int64_t civil_seconds(const DateTime& t) {
  // The day count is negative before 1970, while the time of day is still added:
  // 1969-12-31T23:59:59 is -86400 + 86399 = -1.
  const int64_t days = to_sys_days(t.year, t.month, t.day).time_since_epoch().count();
  return days * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

DateTime from_civil_seconds(int64_t seconds) {
  const chr::sys_seconds point{chr::seconds(seconds)};
  // Flooring to the day keeps the time of day non-negative. Second -1 falls on day -1 and leaves
  // 86399 seconds, read as 1969-12-31T23:59:59; truncation would pick day 0 with a negative
  // remainder.
  const chr::sys_days day = chr::floor<chr::days>(point);
  const chr::year_month_day ymd(day);
  const chr::hh_mm_ss<chr::seconds> hms(point - day);
  DateTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.hour = static_cast<int>(hms.hours().count());
  t.minute = static_cast<int>(hms.minutes().count());
  t.second = static_cast<int>(hms.seconds().count());
  return t;
}

// ---- the wall clock and timestamp texts ---------------------------------------------

double unix_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string isoformat(double unix_seconds, bool utc, bool with_offset) {
  DateTime t = DateTime::from_timestamp(unix_seconds, utc);
  // Dropping the offset changes only the suffix; the clock fields stay in UTC when utc is set.
  if (!with_offset) t.utc_offset_us.reset();
  return t.isoformat();
}

std::string utc_now_iso() { return isoformat(unix_now(), true, true); }

std::string local_time_text(double unix_seconds) {
  // Floored so that a fraction before the epoch belongs to the second it lies in: -0.5 reads as
  // second -1.
  return local_reading(static_cast<time_t>(std::floor(unix_seconds))).text();
}

}  // namespace zn::kit
