// The secret scanner on real files: links, the size limit, decoding, and
// what it logs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "security/scanner.hpp"
#include "utils/temp_dir.hpp"

namespace fs = std::filesystem;

namespace zn {
namespace {

const std::string kFileAwsKey = std::string("AKIA") + "IOSFODNN7EXAMPLE";

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool any_contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

class ScannerFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  SecretScanner scanner_{{.enable_entropy = false}};
};

TEST_F(ScannerFileTest, ReadsDecodedTextAndCountsEveryCharacter) {
  const fs::path file = dir_ / "conf.env";
  // A byte-order mark stays as U+FEFF and counts; an invalid byte becomes
  // U+FFFD; CR LF is not translated.
  write_bytes(file, "\xEF\xBB\xBFkey\xff=" + kFileAwsKey + "\r\nnext\n");
  log::ScopedCapture capture;
  const auto found = scanner_.scan_file(file);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, 6);
  EXPECT_EQ(found[0].end, 26);
  EXPECT_EQ(found[0].line, 1);
  EXPECT_EQ(scanner_._read_file_no_follow(file), "\xEF\xBB\xBFkey\xEF\xBF\xBD=" + kFileAwsKey + "\r\nnext\n");
  EXPECT_TRUE(
      any_contains(capture.handler().messages(log::DEBUG), "Scanned file " + file.string() + ": 1 secret(s) found"));

  const fs::path empty = dir_ / "empty";
  write_bytes(empty, "");
  EXPECT_TRUE(scanner_.scan_file(empty).empty());
  EXPECT_TRUE(
      any_contains(capture.handler().messages(log::DEBUG), "Scanned file " + empty.string() + ": 0 secret(s) found"));
}

TEST_F(ScannerFileTest, RefusesALinkButFollowsLinkedDirectories) {
  const fs::path real_dir = dir_ / "real";
  fs::create_directories(real_dir);
  write_bytes(real_dir / "keys.txt", kFileAwsKey);
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(real_dir / "keys.txt", link);
  fs::create_directory_symlink(real_dir, dir_ / "via");

  log::ScopedCapture capture;
  try {
    scanner_.scan_file(link);
    FAIL() << "no error";
  } catch (const SymlinkError& e) {
    EXPECT_EQ(std::string(e.what()), "Path is a symlink (not allowed): " + link.string());
    EXPECT_EQ(e.code().value(), ELOOP);
    // Chained to the operating system's own error.
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const std::system_error& cause) {
      EXPECT_EQ(cause.code().value(), ELOOP);
    }
  }
  EXPECT_EQ(capture.handler().messages(log::WARNING),
            std::vector<std::string>{"Rejecting symlink during scan (not allowed): " + link.string()});
  EXPECT_TRUE(capture.handler().messages(log::ERROR).empty());

  EXPECT_EQ(scanner_.scan_file(dir_ / "via" / "keys.txt").size(), 1u);
}

TEST_F(ScannerFileTest, SizeLimitIsExact) {
  const fs::path at_limit = dir_ / "big";
  std::string bytes(SCANNER_MAX_FILE_SIZE, 'x');
  bytes.replace(100, kFileAwsKey.size(), kFileAwsKey);
  write_bytes(at_limit, bytes);
  EXPECT_EQ(scanner_.scan_file(at_limit).size(), 1u);

  const fs::path over = dir_ / "bigger";
  write_bytes(over, bytes + "y");
  log::ScopedCapture capture;
  try {
    scanner_.scan_file(over);
    FAIL() << "no error";
  } catch (const kit::FileTooLargeError& e) {
    EXPECT_EQ(std::string(e.what()), "File too large (10485761 bytes): " + over.string());
  }
  EXPECT_EQ(capture.handler().messages(log::WARNING),
            std::vector<std::string>{"Rejecting file " + over.string() + ": too large (10485761 bytes > 10485760)"});
}

TEST_F(ScannerFileTest, OtherFailuresAreLoggedAndPassedOn) {
  struct Case {
    fs::path path;
    int errno_value;
  };
  const fs::path directory = dir_ / "a-dir";
  fs::create_directories(directory);
  const std::vector<Case> cases = {{dir_ / "missing.txt", ENOENT}, {directory, EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    log::ScopedCapture capture;
    try {
      scanner_.scan_file(c.path);
      FAIL() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.errno_value);
    }
    const auto records = capture.handler().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::ERROR);
    EXPECT_EQ(records[0].message.rfind("Failed to read file " + c.path.string() + " for scanning: ", 0), 0u);
    EXPECT_FALSE(records[0].exc_text.empty());
  }
}

}  // namespace
}  // namespace zn
