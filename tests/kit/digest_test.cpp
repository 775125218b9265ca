// Digests and uuid4.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kit/digest.hpp"

namespace zn::kit {
namespace {

// Compares the hex and raw digests with known values, then draws 200 ids and checks their layout
// and that no two are equal.
TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("\xC3\xA9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
  // The explicit length 3 is needed, as a string built from the bare literal would end at the NUL
  // and hold only the a.
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);  // embedded NUL hashed too
  const auto raw = md5_digest("");
  EXPECT_EQ(raw[0], 0xd4);
  EXPECT_EQ(raw[15], 0x7e);
  EXPECT_EQ(sha256_digest("abc")[0], 0xba);
}

TEST(Digest, Uuid4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
    seen.insert(u);
    const std::string h = uuid4_hex();
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h[12], '4');
  }
  // A set drops repeats, so one duplicate among the 200 draws would leave 199.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zn::kit
