// Component detection from directory names and the most specific lookup.
#include <gtest/gtest.h>

#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "workers/indexer/fixture.hpp"
#include "workers/indexer/pipeline_detail.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;

// "name|layer|pattern" of every stored component, in id order.
std::vector<std::string> stored(IndexerFixture& fx) {
  std::vector<std::string> out;
  for (const auto& row : fx.db().fetchall("SELECT name, layer, path_pattern FROM components ORDER BY id")) {
    out.push_back(as_text(row[0]) + "|" + as_text(row[1]) + "|" + as_text(row[2]));
  }
  return out;
}

TEST(ComponentDetectionTest, NamesLayersAndPatterns) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> components;
  } cases[] = {
      {{"src/controllers/user.py"}, {"controllers|presentation|src/controllers/**"}},
      {{"app/Domain/Entities/Order.cs"},
       {"Domain|domain|app/Domain/**", "Domain/Entities|domain|app/Domain/Entities/**"}},
      {{"MyApp.Infrastructure/Persistence/Db.cs"},
       {"MyApp.Infrastructure.Persistence|infrastructure|MyApp.Infrastructure/Persistence/**"}},
      {{"lib/utils/strings.js"}, {"lib|shared|lib/**", "utils|shared|lib/utils/**"}},
      {{"src/api/controllers/user.py"},
       {"api|presentation|src/api/**", "api/controllers|presentation|src/api/controllers/**"}},
      {{"Tests/MODELS/x.py"}, {"Tests|test|Tests/**", "Tests/MODELS|domain|Tests/MODELS/**"}},
      // Two folders of one short name each get a component: the first seen
      // among equally deep ones keeps the short name.
      {{"src/api/x.py", "lib/api/y.py"},
       {"api|presentation|src/api/**", "lib|shared|lib/**", "lib/api|presentation|lib/api/**"}},
      // A deeper folder never takes the short name of a shallower one with
      // the same tail, whichever is seen first.
      {{"django/contrib/gis/db/models/fields.py", "django/db/models/base.py"},
       {"gis/db/models|domain|django/contrib/gis/db/models/**", "db/models|domain|django/db/models/**"}},
      {{"a/x/utils/u.py", "b/utils/v.py", "utils/w.py"},
       {"x/utils|shared|a/x/utils/**", "b/utils|shared|b/utils/**", "utils|shared|utils/**"}},
      {{"deploy/config"}, {"deploy/config|infrastructure|deploy/config/**"}},
      {{"spec/testing/__tests__/a.py", "plain/file.py"}, {}},
  };
  for (const auto& c : cases) {
    IndexerFixture fx;
    std::vector<std::filesystem::path> paths;
    for (const auto& p : c.paths) paths.push_back(fx.path(p));
    paths.push_back("/elsewhere/services/x.py");  // not below the root: skipped
    log::ScopedCapture capture(log::DEBUG);
    IndexerTestAccess::_detect_components(fx.indexer(), paths);
    EXPECT_EQ(stored(fx), c.components) << c.paths.front();
    size_t detected = 0;
    for (const auto& m : capture.messages(log::DEBUG)) detected += m.starts_with("Detected component: ") ? 1 : 0;
    EXPECT_EQ(detected, c.components.size());
  }
}

TEST(ComponentDetectionTest, ExistingComponentsAreNeverChanged) {
  IndexerFixture fx;
  fx.repository().insert_component(Component(std::nullopt, "api", Layer::SERVICE, "old/api/**"));
  fx.repository().insert_component(Component(std::nullopt, "kept", Layer::SERVICE, "src/models/**"));
  IndexerTestAccess::_detect_components(fx.indexer(),
                                        {fx.path("src/api/x.py"), fx.path("src/api/y.py"), fx.path("src/models/m.py")});
  // A stored folder keeps its component; another folder of a stored name
  // gets a longer one of its own.
  EXPECT_EQ(stored(fx), (std::vector<std::string>{"api|service|old/api/**", "kept|service|src/models/**",
                                                  "src/api|presentation|src/api/**"}));
  // A later pass over the same folders stores nothing new.
  IndexerTestAccess::_detect_components(fx.indexer(), {fx.path("src/api/z.py"), fx.path("src/models/n.py")});
  EXPECT_EQ(stored(fx).size(), 3u);
}

TEST(ComponentLookupTest, MostSpecificMatchWins) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  IndexerTestAccess::_detect_components(
      ix, {fx.path("src/api/controllers/user.py"), fx.path("app/Domain/Entities/Order.cs"), fx.path("lib/api/z.py"),
           fx.path("x[1]/models/m.py")});
  auto id_of = [&](const std::string& name) { return fx.repository().get_component_by_name(name)->id(); };
  struct Case {
    std::string path;
    std::optional<std::string> component;
  } cases[] = {
      {"src/api/controllers/user.py", "api/controllers"},
      {"src/api/auth.py", "api"},
      {"src\\api\\auth.py", "api"},
      {"app/Domain/Entities/Order.cs", "Domain/Entities"},
      {"app/Domain/Order.cs", "Domain"},
      {"lib/api/z.py", "lib/api"},  // its own, "api" being src/api's
      {"SRC/api/auth.py", std::nullopt},
      {"other/file.py", std::nullopt},
      // "[1]" is a character class in the pattern, so the literal directory
      // does not match its own component.
      {"x[1]/models/m.py", std::nullopt},
      {"x1/models/m.py", "x[1]/models"},
  };
  for (const auto& c : cases) {
    auto got = IndexerTestAccess::_find_component_for_path(ix, c.path);
    if (c.component) {
      EXPECT_EQ(got, id_of(*c.component)) << c.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.path;
    }
  }
}

// A folder whose last file goes loses its component, on every road a
// removal takes, as a clean index of the tree that is left has none there;
// a folder that keeps a file keeps its component.
TEST(ComponentDetectionTest, AFolderWhoseLastFileWentHasNoComponent) {
  const std::vector<std::string> left{"pkg/api|presentation|pkg/api/**"};
  for (const std::string road : {"delete_file", "events", "delta"}) {
    SCOPED_TRACE(road);
    IndexerFixture fx;
    fx.write("pkg/tests/t.py", "def t():\n    return 1\n");
    fx.write("pkg/api/a.py", "def a():\n    return 1\n");
    fx.write("pkg/api/b.py", "def b():\n    return 1\n");
    fx.run(fx.indexer().full_index());
    ASSERT_EQ(stored(fx).size(), 2u) << ::testing::PrintToString(stored(fx));
    const std::vector<std::filesystem::path> gone{fx.path("pkg/tests/t.py"), fx.path("pkg/api/a.py")};
    for (const auto& path : gone) std::filesystem::remove(path);
    if (road == "delete_file") {
      for (const auto& path : gone) fx.run(fx.indexer().delete_file(path));
    } else if (road == "events") {
      std::vector<FileEvent> events;
      for (const auto& path : gone) events.push_back({FileEventType::DELETED, path});
      fx.run(fx.indexer().handle_events(std::move(events)));
    } else {
      fx.run(fx.indexer().delta_index());
    }
    EXPECT_EQ(stored(fx), left);
    ASSERT_TRUE(fx.repository().get_component_by_name("pkg/api").has_value());
    EXPECT_EQ(fx.repository().get_file_by_path("pkg/api/b.py")->component_id(),
              fx.repository().get_component_by_name("pkg/api")->id());
  }
}

// A write group reads the components once for all its files; the next
// group reads them again, so a component added in between counts.
TEST(ComponentLookupTest, EachWriteGroupReadsTheComponentsAfresh) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.repository().insert_component(Component(std::nullopt, "api", Layer::SERVICE, "api/**"));
  auto parsed = [&](const std::string& path) {
    return IndexerTestAccess::_parse_file_only(ix, fx.write(path, "def f():\n    return 1\n"));
  };
  auto component_of = [&](const std::string& path) { return fx.repository().get_file_by_path(path)->component_id(); };
  const auto api = fx.repository().get_component_by_name("api")->id();

  std::vector<ParsedFileResult> first{parsed("api/a.py"), parsed("api/b.py"), parsed("web/c.py")};
  pipeline_detail::BatchJournal first_journal;
  IndexerTestAccess::_write_batch(ix, first, false, first_journal);
  EXPECT_EQ(component_of("api/a.py"), api);
  EXPECT_EQ(component_of("api/b.py"), api);
  EXPECT_EQ(component_of("web/c.py"), std::nullopt);

  fx.repository().insert_component(Component(std::nullopt, "web", Layer::PRESENTATION, "web/**"));
  std::vector<ParsedFileResult> second{parsed("web/d.py"), parsed("api/e.py")};
  pipeline_detail::BatchJournal second_journal;
  IndexerTestAccess::_write_batch_moving(ix, second, false, second_journal);
  EXPECT_EQ(component_of("web/d.py"), fx.repository().get_component_by_name("web")->id());
  EXPECT_EQ(component_of("api/e.py"), api);
  // Outside a group every lookup reads the table.
  fx.repository().insert_component(Component(std::nullopt, "docs", Layer::PRESENTATION, "docs/**"));
  EXPECT_EQ(IndexerTestAccess::_find_component_for_path(ix, "docs/x.py"),
            fx.repository().get_component_by_name("docs")->id());
}

}  // namespace
}  // namespace zn
