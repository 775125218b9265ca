// Runs a test where file mode bits bind, as they bind a user. Root writes
// whatever the mode bits say (CAP_DAC_OVERRIDE), so a `chmod 0444` shows
// nothing to it; run as root, such a test runs again alone, in a child of
// this test binary whose bounding set lacks the capabilities that override
// mode bits (root's set after exec is then without them too), and the parent
// takes its result:
//
//   if (ModeBits::overridden()) return ModeBits::rerun_current_test_where_they_bind();
//
// The child inherits the environment and the standard output, so its
// failures show in the parent's output. For tests only.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace zn::testing {

class ModeBits {
 public:
  // Whether this process writes files whatever their mode bits say.
  static bool overridden() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    return (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
  }

  // Runs the current test alone in a child of this binary without the
  // override: its exit status (0 when it passed or skipped), -signal when
  // killed, absent when it could not be started.
  static std::optional<int> rerun_current_test() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return std::nullopt;
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      // Only system calls between fork and exec: the parent has threads.
      if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
          ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
        ::_exit(126);
      char* const argv[] = {const_cast<char*>("mode-bits-bind"), const_cast<char*>(filter.c_str()), nullptr};
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    if (code == 126 || code == 127) return std::nullopt;
    return code;
  }

  // The test's outcome as that run's: a failure when it failed, skipped
  // when it could not be started.
  static void rerun_current_test_where_they_bind() {
    const std::optional<int> status = rerun_current_test();
    if (!status) GTEST_SKIP() << "the capabilities that override mode bits cannot be dropped here";
    EXPECT_EQ(*status, 0) << "the run where mode bits bind failed (its output is above)";
  }
};

}  // namespace zn::testing
