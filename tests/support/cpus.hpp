// The first CPUs of this process's affinity mask, for tests that run a child
// on fewer CPUs than the machine has. For tests only.
#pragma once

#include <sched.h>

namespace zn::testing {

// Fills `out` with the first `count` CPUs this process may use; false when it
// may use fewer (or the mask cannot be read).
inline bool first_allowed_cpus(int count, cpu_set_t& out) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  CPU_ZERO(&out);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &out);
      ++taken;
    }
  }
  return taken == count;
}

}  // namespace zn::testing
