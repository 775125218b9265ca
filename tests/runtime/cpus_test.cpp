// The CPUs a process may use: its affinity mask (as `taskset` narrows it, in
// a child process) and the cgroup quota texts, from which every pool is
// sized.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "runtime/pool.hpp"
#include "support/cpus.hpp"

namespace zn::rt {
namespace {

// Runs `count` in a child process whose affinity mask holds `cpus` of the
// CPUs this one may use, and gives back what it returned (or -1).
int in_narrowed_child(int cpus, unsigned (*count)()) {
  cpu_set_t narrowed;
  if (!zn::testing::first_allowed_cpus(cpus, narrowed)) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::sched_setaffinity(0, sizeof(narrowed), &narrowed) != 0) ::_exit(200);
    ::_exit(static_cast<int>(std::min(count(), 199u)));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(UsableCpus, FollowTheAffinityMaskNotTheMachine) {
  const unsigned here = read_usable_cpus();
  EXPECT_GE(here, 1u);
  EXPECT_LE(here, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(usable_cpus(), here);
  EXPECT_EQ(in_narrowed_child(1, &read_usable_cpus), 1);
  if (here >= 2) {
    EXPECT_EQ(in_narrowed_child(2, &read_usable_cpus), 2);
  }
}

TEST(UsableCpus, CgroupQuotaTexts) {
  struct Case {
    const char* text;
    std::optional<unsigned> cores;
  };
  const Case cases[] = {
      {"max 100000", std::nullopt},    // v2, no limit
      {"max 100000\n", std::nullopt},  //
      {"200000 100000", 2u},           // two whole CPUs
      {"200000 100000\n", 2u},         //
      {"150000 100000", 2u},           // one and a half: rounded up
      {"50000 100000", 1u},            // half a CPU still runs one thread
      {"-1 100000", std::nullopt},     // v1, no limit
      {"400000 100000", 4u},           // v1 quota and period joined
      {"", std::nullopt},              //
      {"100000", std::nullopt},        // no period
      {"abc 100000", std::nullopt},    //
      {"100000 0", std::nullopt},      //
      {"0 100000", std::nullopt},      //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpu_quota_cores(c.text), c.cores);
  }
}

}  // namespace
}  // namespace zn::rt
