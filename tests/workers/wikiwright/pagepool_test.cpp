// The page threads of one build: pages grounded side by side are those a
// build of one page at a time writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "kit/json.hpp"
#include "workers/wikiwright/spine_fixture.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;

namespace zn {
namespace {

using testing_support::slurp;
using testing_support::WikiShop;

TEST(WikiPagePool, PagesGroundedSideBySideAreThoseBuiltOneAtATime) {
  // Each page's file and stored row, for a build with `concurrency` page threads.
  auto pages_of = [](long long concurrency) {
    WikiShop shop;
    shop.wiki_.concurrency = Json(concurrency);
    const WikiBuildResult result = shop.build();
    EXPECT_EQ(result.pages_failed, 0) << concurrency;
    EXPECT_GT(result.pages_built, 4) << concurrency;
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(shop.wiki_dir() / "pages"))
      out[entry.path().filename().string()] = slurp(entry.path());
    for (Json& row : shop.repo().get_wiki_pages("main")) {
      out["row:" + row["page_id"].get<std::string>()] =
          row["content_hash"].dump() + row["source_files"].dump() + row["status"].dump();
    }
    return out;
  };
  const auto alone = pages_of(0);
  EXPECT_GT(alone.size(), 8u);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(pages_of(8), alone) << round;
}

TEST(WikiPagePool, AGeneratorDroppedWithItsHotspotsStillBeingReadWaitsForThem) {
  WikiShop shop;
  for (const bool asked : {false, true}) {
    auto generator = shop.generator();
    generator->_prefetch_hotspots();
    if (asked) {
      EXPECT_TRUE(generator->_hotspots().is_object());
    }
    generator.reset();
  }
}

}  // namespace
}  // namespace zn
