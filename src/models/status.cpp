#include "models/status.hpp"

#include <cstdlib>

#include "kit/repr.hpp"

namespace zn {
namespace {

struct Thresholds {
  double degraded;
  double unhealthy;
};

// Read at first use; a function-local static is initialised exactly once even
// when several threads evaluate at the same time.
const Thresholds& thresholds() {
  static const Thresholds t{_get_threshold("ZELTO_HEALTH_DEGRADED_THRESHOLD", 0.05),
                            _get_threshold("ZELTO_HEALTH_UNHEALTHY_THRESHOLD", 0.2)};
  return t;
}

}  // namespace

std::string_view to_string(HealthStatus status) {
  switch (status) {
    case HealthStatus::HEALTHY:
      return "healthy";
    case HealthStatus::DEGRADED:
      return "degraded";
    case HealthStatus::UNHEALTHY:
      return "unhealthy";
  }
  return "healthy";
}

double _get_threshold(const char* env_var, double fallback) {
  const char* raw = std::getenv(env_var);
  if (raw == nullptr) return fallback;
  return kit::parse_float(raw).value_or(fallback);
}

std::string damaged_index_error(std::string_view reason) {
  return "The index database is damaged (" + std::string(reason) +
         "); it is moved aside and rebuilt when the index is next opened (restart the worker or server)";
}

double degraded_threshold() { return thresholds().degraded; }
double unhealthy_threshold() { return thresholds().unhealthy; }

HealthStatus grade_health(int64_t total_files, int64_t error_count, double degraded, double unhealthy) {
  if (total_files == 0) return HealthStatus::HEALTHY;
  double rate = static_cast<double>(error_count) / static_cast<double>(total_files);
  // Comparisons with a NaN threshold are false, so such a threshold never matches.
  if (rate > unhealthy) return HealthStatus::UNHEALTHY;
  if (rate > degraded) return HealthStatus::DEGRADED;
  return HealthStatus::HEALTHY;
}

HealthStatus calculate_health_status(int64_t total_files, int64_t error_count) {
  const Thresholds& t = thresholds();
  return grade_health(total_files, error_count, t.degraded, t.unhealthy);
}

}  // namespace zn
