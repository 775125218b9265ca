// Index health: healthy, degraded or unhealthy, graded by the share of files
// that failed to index.
//
// The two thresholds come from ZELTO_HEALTH_DEGRADED_THRESHOLD (default 0.05)
// and ZELTO_HEALTH_UNHEALTHY_THRESHOLD (default 0.2). They are read once per
// process, at the first evaluation, and never again. Any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zn {

enum class HealthStatus { HEALTHY, DEGRADED, UNHEALTHY };

// "healthy", "degraded", "unhealthy": the text written wherever a status goes.
std::string_view to_string(HealthStatus status);
// A status compares equal to its text.
inline bool operator==(HealthStatus status, std::string_view text) { return to_string(status) == text; }

// The process-wide thresholds (fractions: 0.05 is five per cent). No relation
// between them is enforced; either may be negative, infinite or NaN.
double degraded_threshold();
double unhealthy_threshold();

// HEALTHY for a total of exactly 0; otherwise the rate error_count/total_files
// is UNHEALTHY when strictly above the unhealthy threshold, else DEGRADED when
// strictly above the degraded threshold, else HEALTHY.
HealthStatus calculate_health_status(int64_t total_files, int64_t error_count);

// The same grading with explicit thresholds.
HealthStatus grade_health(int64_t total_files, int64_t error_count, double degraded, double unhealthy);

// The `error` of an index status over an index file that SQLite reads as
// damaged (`reason` is SQLite's message): what is wrong and what mends it.
std::string damaged_index_error(std::string_view reason);

// The threshold named by env_var: the variable's value read as a float
// (surrounding white space, inf/nan allowed, no range check), or `fallback`
// when it is unset or does not parse.
double _get_threshold(const char* env_var, double fallback);

}  // namespace zn
