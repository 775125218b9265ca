// Wall-clock times in the textual forms the system writes. Thread-safe.
#pragma once

#include <string>

namespace zn::kit {

// Seconds since the epoch, with sub-second precision.
double unix_now();
// ISO-8601 as the reference system writes datetimes: "2026-01-02T03:04:05"
// with ".ffffff" only when the microseconds are not zero (rounded half to
// even), followed by "+00:00" when utc and with_offset (aware UTC time),
// nothing otherwise. utc = false gives local time without an offset.
std::string isoformat(double unix_seconds, bool utc = true, bool with_offset = true);
std::string utc_now_iso();
// Local time "YYYY-MM-DD HH:MM:SS" (log lines).
std::string local_time_text(double unix_seconds);

}  // namespace zn::kit
