// The program's version as users and agents meet it: the `--version` line and
// the version stamped into the skills it installs name one release, and that
// release is one the skill texts can speak of as having shipped 2.0.0.
#include <gtest/gtest.h>

#include <vector>

#include "kit/text.hpp"
#include "kit/version.hpp"
#include "setup/skill/skill.hpp"
#include "support/daemon_sandbox.hpp"

namespace zn::cli {
namespace {

using testing::DaemonSandbox;

TEST(ProgramVersion, OneReleaseOfTwoPointZeroOrLaterEverywhere) {
  DaemonSandbox box;
  const CapturedRun version = box.program({"--version"});
  ASSERT_EQ(version.returncode, 0) << version.stderr_bytes;
  const std::string prefix = "zelto-norvak ";
  ASSERT_TRUE(version.stdout_bytes.starts_with(prefix)) << version.stdout_bytes;
  const std::string shown = kit::strip(version.stdout_bytes.substr(prefix.size()));
  EXPECT_EQ(shown, std::string(kVersion));

  // The form the skill version reader finds again and compares by number.
  const std::vector<unsigned long long> key = setup::_version_tuple(shown);
  EXPECT_GE(key, (std::vector<unsigned long long>{2, 0, 0})) << shown;
  EXPECT_EQ(kit::split(shown, ".").size(), 3u) << shown;

  // A skill printed by the program carries the same release.
  const CapturedRun skill = box.program({"skill", "show", "--skill", "norvak-wiki"});
  ASSERT_EQ(skill.returncode, 0) << skill.stderr_bytes;
  EXPECT_EQ(setup::_version_in_text(skill.stdout_bytes), shown);
}

}  // namespace
}  // namespace zn::cli
