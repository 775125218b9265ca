// Building blocks of the loopback port variant: derived ports, port files
// under LOCALAPPDATA or HOME, the ports a client tries, the identity line.
#include <gtest/gtest.h>

#include <fstream>

#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "transport/socket.hpp"
#include "utils/temp_dir.hpp"

namespace zn::transport {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Checks the loopback port helpers through plain values and small files: a port derived from the
// socket path, a file that records another port, and the candidate list built from both. Tests
// that touch port files first point LOCALAPPDATA or HOME at their own TempDir, because the helpers
// find the directory through the environment. Log captures tell quiet outcomes from warned ones.
TEST(LoopbackPort, DerivedPortStaysInItsRange) {
  EXPECT_EQ(_hash_to_port("abc"), 35736);
  for (int i = 0; i < 500; ++i) {
    const int64_t port = _hash_to_port("/tmp/zelto-norvak-0/zelto-norvak-u-" + std::to_string(i) + ".sock");
    EXPECT_GE(port, 30000);
    EXPECT_LE(port, 36999);
  }
}

TEST(LoopbackPort, PortFilePlaceAndContent) {
  TempDir tmp;
  ScopedEnv local("LOCALAPPDATA", tmp.path().string());
  const std::string id = "/tmp/zelto-norvak-0/zelto-norvak-u-daemon.sock";
  const fs::path file = _get_port_file_path(id);
  // The name is the first 16 hex digits of the id's SHA-256, so a path full of slashes becomes one
  // flat file name.
  EXPECT_EQ(file, tmp / ("zelto-norvak/ports/" + kit::sha256_hex(id).substr(0, 16) + ".port"));
  // Asking for the path has already created the directory, before any port is written.
  EXPECT_TRUE(fs::is_directory(file.parent_path()));

  EXPECT_EQ(_windows_ports_to_try(id), (std::vector<int64_t>{_hash_to_port(id)}));
  _write_port_file(id, 41234);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "41234");
  EXPECT_EQ(_read_port_file(id), 41234);
  // The derived port stays first and the recorded one is the fallback.
  EXPECT_EQ(_windows_ports_to_try(id), (std::vector<int64_t>{_hash_to_port(id), 41234}));

  // A recorded port equal to the derived one is listed once, not twice.
  _write_port_file(id, _hash_to_port(id));
  EXPECT_EQ(_windows_ports_to_try(id), (std::vector<int64_t>{_hash_to_port(id)}));

  log::ScopedCapture capture;
  _delete_port_file(id);
  EXPECT_FALSE(fs::exists(file));
  _delete_port_file(id);  // a missing file is fine
  EXPECT_TRUE(capture.messages(log::WARNING).empty());
  EXPECT_EQ(_read_port_file(id), std::nullopt);
}

TEST(LoopbackPort, PortFileContents) {
  TempDir tmp;
  ScopedEnv local("LOCALAPPDATA", tmp.path().string());
  // Blanks around the number are dropped, but "12x" is rejected as a whole and not read as 12.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {" 31000\n", 31000}, {"\t32000  ", 32000}, {"", std::nullopt}, {"word", std::nullopt}, {"12x", std::nullopt}};
  for (const auto& [content, expected] : cases) {
    std::ofstream(_get_port_file_path("id")) << content;
    EXPECT_EQ(_read_port_file("id"), expected) << content;
  }
}

TEST(LoopbackPort, HomeWhenLocalAppDataIsUnsetAndFailuresAreWarnings) {
  TempDir tmp;
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv home("HOME", tmp.path().string());
  EXPECT_EQ(_get_port_file_path("x").parent_path(), tmp / "zelto-norvak/ports");

  std::ofstream(tmp / "blocker") << "a file where a directory belongs";
  // HOME now names a regular file, so no directory can be made beneath it. The write gives the one
  // warning; the read that follows adds none.
  ScopedEnv blocked("HOME", (tmp / "blocker").string());
  log::ScopedCapture capture;
  _write_port_file("x", 30001);
  EXPECT_EQ(_read_port_file("x"), std::nullopt);
  const auto warnings = capture.messages(log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Could not write port file: ", 0), 0u) << warnings[0];
}

TEST(LoopbackPort, IdentityLine) {
  EXPECT_EQ(std::string(_HANDSHAKE_MAGIC).size(), 6u);
  EXPECT_EQ(_identity_line("/tmp/a.sock"), std::string(_HANDSHAKE_MAGIC) + " /tmp/a.sock\n");
  EXPECT_NE(_identity_line("/tmp/a.sock"), _identity_line("/tmp/b.sock"));
}

}  // namespace
}  // namespace zn::transport
