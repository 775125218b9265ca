// Wall-clock times in the system's textual forms (see clock.hpp).
#include "kit/clock.hpp"

#include <time.h>

#include <cmath>
#include <cstdio>

namespace zn::kit {

namespace {

// Whole seconds and microseconds of a timestamp, the microseconds rounded
// half to even as the reference datetime conversion does.
void split_timestamp(double t, time_t& secs, long& micros) {
  double whole = 0;
  double frac = std::modf(t, &whole);
  double us = std::nearbyint(frac * 1e6);
  // Rounding can reach a full million: a fraction of 0.9999997 becomes 1000000 microseconds, which
  // is carried as 0 and one more second, so the six-digit field in isoformat never overflows.
  if (us >= 1e6) {
    us -= 1e6;
    whole += 1;
  } else if (us < 0) {
    // modf gives both parts the sign of t, so -0.25 arrives as 0 and -250000; borrowing a second
    // turns that into -1 and 750000, keeping micros within 0 to 999999.
    us += 1e6;
    whole -= 1;
  }
  secs = static_cast<time_t>(whole);
  micros = static_cast<long>(us);
}

}  // namespace

double unix_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string isoformat(double unix_seconds, bool utc, bool with_offset) {
  time_t secs;
  long micros;
  split_timestamp(unix_seconds, secs, micros);
  struct tm tm;
  if (utc)
    gmtime_r(&secs, &tm);
  else
    localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (micros != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out.append(buf, static_cast<size_t>(n));
  }
  if (utc && with_offset) out += "+00:00";
  return out;
}

std::string utc_now_iso() { return isoformat(unix_now(), true, true); }

std::string local_time_text(double unix_seconds) {
  // floor, not a plain cast, which would round towards zero: -0.5 must fall in second -1, not in
  // second 0.
  const time_t secs = static_cast<time_t>(std::floor(unix_seconds));
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace zn::kit
