#include "models/datetime.hpp"

#include <fmt/format.h>
#include <sys/time.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "kit/repr.hpp"
#include "models/record.hpp"

namespace zn {
namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// A cursor over the text; every reader fails the whole parse by returning false.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly `width` ASCII digits.
  bool digits(int width, int& out) {
    if (s.size() - i < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    out = v;
    return true;
  }
  // One or more digits as microseconds: padded to six, cut after six.
  bool fraction(int& out) {
    size_t start = i;
    int v = 0;
    int taken = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (taken < 6) {
        v = v * 10 + (s[i] - '0');
        ++taken;
      }
      ++i;
    }
    if (i == start) return false;
    for (; taken < 6; ++taken) v *= 10;
    out = v;
    return true;
  }
};

bool parse_into(std::string_view text, DateTime& t) {
  Cursor c{text};
  if (!c.digits(4, t.year) || !c.eat('-') || !c.digits(2, t.month) || !c.eat('-') || !c.digits(2, t.day)) {
    return false;
  }
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) {
    return false;
  }
  if (c.at_end()) return true;
  if (!c.eat('T') && !c.eat(' ')) return false;
  if (!c.digits(2, t.hour)) return false;
  if (c.eat(':')) {
    if (!c.digits(2, t.minute)) return false;
    if (c.eat(':')) {
      if (!c.digits(2, t.second)) return false;
      if ((c.eat('.') || c.eat(',')) && !c.fraction(t.microsecond)) return false;
    }
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  if (c.at_end()) return true;
  if (c.eat('Z')) {
    t.utc_offset_us = 0;
    return c.at_end();
  }
  int sign = c.eat('+') ? 1 : (c.eat('-') ? -1 : 0);
  if (sign == 0) return false;
  int oh = 0, om = 0, os = 0, ous = 0;
  if (!c.digits(2, oh)) return false;
  if (c.eat(':')) {
    if (!c.digits(2, om)) return false;
    if (c.eat(':')) {
      if (!c.digits(2, os)) return false;
      if (c.eat('.') && !c.fraction(ous)) return false;
    }
  } else if (!c.digits(2, om)) {
    return false;
  }
  if (!c.at_end() || oh > 23 || om > 59 || os > 59) return false;
  t.utc_offset_us = sign * ((((oh * 60LL) + om) * 60 + os) * 1000000LL + ous);
  return true;
}

}  // namespace

DateTime DateTime::now_local() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix_local(ts.tv_sec, ts.tv_nsec);
}

DateTime DateTime::from_unix_local(int64_t seconds, int64_t nanoseconds) {
  const auto sec = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&sec, &tm);
  DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  // A leap second reads as :60; the record's range stops at :59.
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  t.microsecond = static_cast<int>(nanoseconds / 1000);
  return t;
}

DateTime DateTime::parse_iso(std::string_view text) {
  DateTime t;
  if (!parse_into(text, t)) {
    throw InvalidValueError("Invalid isoformat string: " + kit::repr_str(text));
  }
  return t;
}

std::string DateTime::isoformat() const {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
  if (microsecond != 0) out += fmt::format(".{:06d}", microsecond);
  if (utc_offset_us) {
    int64_t off = *utc_offset_us;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    int64_t us = off % 1000000;
    int64_t secs = off / 1000000;
    out += fmt::format("{}{:02d}:{:02d}", sign, secs / 3600, secs / 60 % 60);
    if (secs % 60 != 0 || us != 0) out += fmt::format(":{:02d}", secs % 60);
    if (us != 0) out += fmt::format(".{:06d}", us);
  }
  return out;
}

}  // namespace zn

size_t std::hash<zn::DateTime>::operator()(const zn::DateTime& t) const noexcept {
  size_t seed = 0;
  for (int v : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond}) {
    zn::detail::hash_mix(seed, v);
  }
  zn::detail::hash_mix(seed, t.utc_offset_us);
  return seed;
}
