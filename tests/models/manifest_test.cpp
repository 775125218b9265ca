/*
 * Checks the manifest as it lives on disk: its exact JSON text, the trip through save and load,
 * and the errors for documents or files that cannot be used. Each test gets its own temporary
 * directory from the fixture, and sample() supplies a manifest with an awkward value in several
 * fields. Loading is also tested against links, devices and oversized files, each of which must
 * end in its own exception type.
 */
#include "models/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/files.hpp"
#include "models/record.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;

// Makes a fresh directory before each test and removes it afterwards, so saved files never reach
// the next test.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zn_manifest_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links made to
  // /dev/zero go without touching their target.
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes as they are, which the exact-text comparison relies on.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next line reads the file.
  static void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path dir_;
};

Manifest sample() {
  Manifest m;
  m.version = "1.0.0";
  m.branch = "feature/caf\xc3\xa9";
  m.git_sha = "abc123";
  m.created_at = DateTime{2025, 1, 2, 3, 4, 5, 0, std::nullopt};
  // Unlike created_at, this has a fraction and an offset: 789 microseconds is written as .000789
  // and 3600000000 microseconds as +01:00.
  m.updated_at = DateTime{2025, 1, 2, 3, 4, 6, 789, 3600LL * 1000000};
  m.file_count = 12;
  m.symbol_count = 340;
  m.error_count = 1;
  // The insertion order matters for the file text, where python must come before go, but not for
  // equality.
  m.languages["python"] = 10;
  m.languages["go"] = 2;
  return m;
}

TEST_F(ManifestTest, CreateNew) {
  Manifest m = Manifest::create_new("main", "deadbeef");
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_EQ(m.branch, "main");
  EXPECT_EQ(m.git_sha, "deadbeef");
  // Both times must come from a single clock reading; two readings could differ by microseconds.
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_FALSE(m.created_at.utc_offset_us);
  EXPECT_EQ(m.file_count + m.symbol_count + m.error_count, 0);
  EXPECT_TRUE(m.languages.empty());
}

TEST_F(ManifestTest, FileTextIsExact) {
  fs::path path = dir_ / "a" / "b" / "manifest.json";  // parents created
  sample().save(path);
  // Fixes the member order, the two-space indent, the ASCII escapes and the absence of a final
  // newline, so any change to the written layout shows here.
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"branch\": \"feature/caf\\u00e9\",\n"
            "  \"git_sha\": \"abc123\",\n"
            "  \"created_at\": \"2025-01-02T03:04:05\",\n"
            "  \"updated_at\": \"2025-01-02T03:04:06.000789+01:00\",\n"
            "  \"file_count\": 12,\n"
            "  \"symbol_count\": 340,\n"
            "  \"error_count\": 1,\n"
            "  \"languages\": {\n"
            "    \"python\": 10,\n"
            "    \"go\": 2\n"
            "  }\n"
            "}");
  std::string first = slurp(path);
  // Saving over an existing file must replace it with identical bytes, neither appending nor
  // changing the order.
  sample().save(path);
  EXPECT_EQ(slurp(path), first);
}

TEST_F(ManifestTest, EmptyLanguagesOnOneLine) {
  fs::path path = dir_ / "manifest.json";
  Manifest::create_new("main", "x").save(path);
  std::string text = slurp(path);
  // The match includes the closing brace, so it also shows that languages is the last member.
  EXPECT_NE(text.find("\"languages\": {}\n}"), std::string::npos) << text;
}

TEST_F(ManifestTest, RoundTrips) {
  Manifest m = sample();
  EXPECT_EQ(Manifest::from_dict(m.to_dict()), m);
  fs::path path = dir_ / "manifest.json";
  m.save(path);
  Manifest back = Manifest::load(path);
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.branch, "feature/caf\xc3\xa9");
  EXPECT_EQ(back.updated_at.utc_offset_us, 3600LL * 1000000);
  EXPECT_FALSE(back.created_at.utc_offset_us);

  Manifest fresh = Manifest::create_new("main", "x");
  fresh.save(path);
  EXPECT_EQ(Manifest::load(path), fresh);  // microseconds included
}

TEST_F(ManifestTest, DefaultsAndIgnoredMembers) {
  fs::path path = dir_ / "manifest.json";
  // The counts and languages are left out and fall back to zero and empty. The unknown member is
  // accepted on load but dropped on the next save.
  spit(path,
       R"({"version": "1.0.0", "branch": "main", "git_sha": "x", "extra": [1],
           "created_at": "2025-01-02T03:04:05", "updated_at": "2025-01-02T03:04:05"})");
  Manifest m = Manifest::load(path);
  EXPECT_EQ(m.file_count, 0);
  EXPECT_EQ(m.symbol_count, 0);
  EXPECT_EQ(m.error_count, 0);
  EXPECT_TRUE(m.languages.empty());
  m.save(path);
  EXPECT_EQ(slurp(path).find("extra"), std::string::npos);
}

TEST_F(ManifestTest, Failures) {
  // Parses the text and runs from_dict on it. Malformed JSON would raise a different exception and
  // escape, so these documents are all valid JSON with unsuitable content.
  auto error_of = [](const char* doc) -> std::string {
    try {
      Manifest::from_dict(kit::json_loads(doc));
    } catch (const InvalidValueError& e) {
      return e.what();
    }
    return "";
  };
  // Both branch and created_at are absent here, and branch is the one reported.
  EXPECT_EQ(error_of(R"({"version": "1", "git_sha": "x", "updated_at": "2025-01-02"})"),
            "manifest is missing required key 'branch'");
  EXPECT_EQ(error_of("[1]"), "manifest document must be a JSON object");
  EXPECT_EQ(error_of(R"({"version": "1", "branch": "b", "git_sha": "x", "created_at": "later",
                         "updated_at": "2025-01-02"})"),
            "Invalid isoformat string: 'later'");
  // A number in quotes is refused, not converted.
  EXPECT_EQ(error_of(R"({"version": "1", "branch": "b", "git_sha": "x", "created_at": "2025-01-02",
                         "updated_at": "2025-01-02", "file_count": "3"})"),
            "manifest member 'file_count' must be an integer");

  EXPECT_THROW(Manifest::load(dir_ / "missing.json"), std::system_error);
  spit(dir_ / "bad.json", "{not json");
  EXPECT_THROW(Manifest::load(dir_ / "bad.json"), kit::JsonError);
}

// The wiki is committed, so its manifest is a planted file: a link or a
// device is refused, never followed or read for ever.
TEST_F(ManifestTest, LoadRefusesWhatAClonedWikiCanPlant) {
  sample().save(dir_ / "real.json");
  fs::create_symlink(dir_ / "real.json", dir_ / "link.json");
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  // Loading the target directly succeeds, so the refusal of link.json below is due to the link and
  // not to the content.
  EXPECT_EQ(Manifest::load(dir_ / "real.json"), sample());
  EXPECT_THROW(Manifest::load(dir_ / "link.json"), SymlinkError);
  EXPECT_THROW(Manifest::load(dir_ / "zero.json"), SymlinkError);
  // Without a link in the way, the device itself is refused for not being a regular file.
  EXPECT_THROW(Manifest::load("/dev/zero"), kit::NotRegularFileError);
  // One byte over the limit is enough. The content is only spaces, so the size error must come
  // before any JSON error.
  spit(dir_ / "huge.json", std::string(MAX_MANIFEST_BYTES + 1, ' '));
  EXPECT_THROW(Manifest::load(dir_ / "huge.json"), kit::FileTooLargeError);
}

TEST_F(ManifestTest, EqualityIgnoresLanguageOrder) {
  Manifest a = sample(), b = sample();
  // Clearing first is what reverses the order; assigning to the existing keys could leave them
  // where they were.
  b.languages.clear();
  b.languages["go"] = 2;
  b.languages["python"] = 10;
  EXPECT_EQ(a, b);
  b.languages["go"] = 3;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zn
