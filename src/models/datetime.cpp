/*
 * Hashes a date-time by folding its calendar and clock fields, then its UTC offset, into one seed.
 */
#include "models/datetime.hpp"

#include "models/record.hpp"

size_t std::hash<zn::kit::DateTime>::operator()(const zn::kit::DateTime& t) const noexcept {
  size_t seed = 0;
  for (int v : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond}) {
    zn::detail::hash_mix(seed, v);
  }
  zn::detail::hash_mix(seed, t.utc_offset_us);
  return seed;
}
