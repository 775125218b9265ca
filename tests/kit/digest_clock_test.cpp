// Digests, uuid4 and the ISO time forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "kit/clock.hpp"
#include "kit/digest.hpp"

namespace zn::kit {
namespace {

// Checks the digests against published values, the shape of random ids over many draws, and the
// time texts against fixed instants. The digest tests keep no state, while the local-time test
// changes TZ for the whole process and relies on a scoped object to restore it.
TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("\xC3\xA9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);  // embedded NUL hashed too
  // The raw form holds the same bytes as the hex text: d4 is its first pair and 7e its sixteenth
  // and last.
  const auto raw = md5_digest("");
  EXPECT_EQ(raw[0], 0xd4);
  EXPECT_EQ(raw[15], 0x7e);
  EXPECT_EQ(sha256_digest("abc")[0], 0xba);
}

TEST(Digest, Uuid4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid4();
    // The length is asserted, not just expected, because the indexing below would run past a
    // shorter text.
    ASSERT_EQ(u.size(), 36u);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    // The two top bits of this digit's byte are fixed at 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
    seen.insert(u);
    const std::string h = uuid4_hex();
    EXPECT_EQ(h.size(), 32u);
    // The version digit moves from 14 to 12, as two dashes stood before it.
    EXPECT_EQ(h[12], '4');
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Clock, IsoformatUtc) {
  struct Case {
    double t;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1767323045.5, "2026-01-02T03:04:05.500000+00:00"},
      {1767323045.0000005, "2026-01-02T03:04:05+00:00"},  // rounds half to even
      {1767323045.0000014, "2026-01-02T03:04:05.000001+00:00"},
      {1767323045.9999995, "2026-01-02T03:04:06+00:00"},  // carries into the seconds
      {-1.5, "1969-12-31T23:59:58.500000+00:00"},
      {1000000000.123456, "2001-09-09T01:46:40.123456+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoformat(c.t), c.text) << c.t;
  EXPECT_EQ(isoformat(1767323045.5, true, false), "2026-01-02T03:04:05.500000");
}

// Restores TZ even when a test returns early; tzset is called after both changes so that the C
// library takes up the new value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(Clock, LocalForms) {
  ScopedTz tz("XST-3");  // three hours east of UTC, no tz database needed
  EXPECT_EQ(isoformat(1767323045.25, false), "2026-01-02T06:04:05.250000");
  EXPECT_EQ(isoformat(1767323045.0, false), "2026-01-02T06:04:05");
  EXPECT_EQ(local_time_text(1767323045.9), "2026-01-02 06:04:05");
}

TEST(Clock, Now) {
  const double before = static_cast<double>(std::time(nullptr));
  const double now = unix_now();
  EXPECT_GE(now, before);
  // The upper bound is loose, so a busy machine does not fail the test.
  EXPECT_LT(now, before + 5);
  const std::string iso = utc_now_iso();
  EXPECT_TRUE(iso.size() == 25 || iso.size() == 32) << iso;
  EXPECT_EQ(iso.substr(iso.size() - 6), "+00:00");
  EXPECT_EQ(iso[10], 'T');
}

}  // namespace
}  // namespace zn::kit
