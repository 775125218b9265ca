// The entry of every test binary. Before any test runs, the XDG folders for
// state, configuration, cache and data point into a temporary folder of this
// run, so that no test, nor any program or daemon it starts (they inherit
// the environment), writes into the user's own: the service and daemon logs
// under the state folder, the global configuration and the daemon's state
// file, a browser's profile. A test that needs folders of its own sets its
// own over these. The folder is removed when the tests end.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "zn-tests-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("zn tests: mkdtemp");
    return 2;
  }
  const std::filesystem::path own(tmpl);
  for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    const std::filesystem::path dir = own / name;
    std::filesystem::create_directories(dir);
    ::setenv(name, dir.c_str(), 1);
  }
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(own, ignored);
  return status;
}
