// A trace frame under another project's folder (an installed package, a
// dependency's crate or gem, vendored code, a Go module other than the one
// go.mod declares) is foreign even when the end of its path is an indexed
// file's, unless the repository is that package; a frame matched on the
// file name alone says so. Over an index the real indexer built from
// tests/data/trace_frames (go.mod: github.com/acme/mux, composer.json:
// acme/mux).
#include <gtest/gtest.h>

#include <string>

#include "storage/analyses/fixture.hpp"
#include "toolbench/handlers.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::IndexedProject;

TEST(TraceFrames, FramesOfOtherProjectsAreForeign) {
  IndexedProject project(std::filesystem::path(ZN_TESTDATA_DIR) / "trace_frames");
  const std::string own = project.root().filename().string();
  struct Case {
    std::string frame;
    bool matched;
    bool foreign;
    bool by_name;  // matched on the file name alone
  };
  const Case cases[] = {
      {"/home/dev/go/src/github.com/acme/api/middleware.py:2", false, true, false},
      {"/home/dev/go/pkg/mod/github.com/acme/mux@v1.8.0/middleware.py:2", true, false, true},
      {"/app/node_modules/left-pad/lib/util.py:2", false, true, false},
      {"/app/node_modules/@scope/pkg/lib/util.py:2", false, true, false},
      {"/usr/lib/python3/site-packages/requests/lib/util.py:2", false, true, false},
      {"/home/u/.cargo/registry/src/index.crates.io-6f17d22bba15001f/memchr-2.5.0/lib/util.py:2", false, true, false},
      {"/var/lib/gems/3.1.0/gems/rack-2.2.8/lib/util.py:2", false, true, false},
      {"/srv/app/vendor/lib/util.py:2", false, true, false},
      {"/srv/app/vendor/acme/mux/lib/util.py:2", true, false, false},  // composer.json names it
      // the repository's own, wherever it was checked out or installed
      {"/usr/lib/python3/dist-packages/" + own + "/lib/util.py:2", true, false, false},
      {"/srv/checkout/lib/util.py:2", true, false, false},
      {"/tmp/build/middleware.py:2", true, false, true},
      // an ES module's frame names its file by URL
      {"    at handler (file:///app/node_modules/left-pad/lib/util.py:2:3)", false, true, false},
      {"    at handler (file:///C:/app/node_modules/left-pad/lib/util.py:2:3)", false, true, false},
      {"    at handler (file:///srv/checkout/lib/util.py:2:3)", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const Json result = handle_map_trace_to_symbols(project.repo(), c.frame, false, 4000, project.root());
    ASSERT_EQ(result["matches"].size(), 1u) << result.dump();
    const Json& match = result["matches"][0];
    EXPECT_EQ(match.value("matched", false), c.matched) << match.dump();
    EXPECT_EQ(match.value("foreign", false), c.foreign) << match.dump();
    EXPECT_EQ(match.contains("match_note"), c.by_name) << match.dump();
    // The path as the frame wrote it, without a URL's scheme (nor the tail
    // of one taken for a drive).
    if (!c.matched) {
      const std::string file = match["file"];
      EXPECT_EQ(file.find("file:"), std::string::npos) << match.dump();
      EXPECT_NE(file.rfind("e:", 0), 0u) << match.dump();
    }
  }
}

// The module cache holds modules by path and version: with no go.mod, the
// repository is none of them unless its folder is named as the module path's
// last part (a checkout of a module that predates go.mod). A frame matched
// on the file name alone says so even where no symbol encloses its line.
TEST(TraceFrames, ModuleCacheFramesOfARepositoryWithoutGoMod) {
  IndexedProject project(std::filesystem::path(ZN_TESTDATA_DIR) / "trace_frames");
  std::filesystem::remove(project.root() / "go.mod");
  const std::string own = project.root().filename().string();
  struct Case {
    std::string frame;
    bool matched;  // to a symbol
    bool foreign;
    bool by_name;
  };
  const Case cases[] = {
      {"\t/root/go/pkg/mod/golang.org/x/net@v0.17.0/http2/middleware.py:2 +0x1a2", false, true, false},
      {"\t/root/go/pkg/mod/github.com/acme/mux/v2@v2.1.0/middleware.py:2 +0x1a2", false, true, false},
      {"\t/root/go/pkg/mod/github.com/old/" + own + "@v0.9.1/middleware.py:2 +0x1a2", true, false, true},
      {"\t/root/go/pkg/mod/github.com/old/" + own + "/v3@v3.0.0/middleware.py:2 +0x1a2", true, false, true},
      // a GOPATH or GOROOT folder names no module: the name alone is said
      {"\t/usr/local/go/src/net/http/middleware.py:2 +0x1a2", true, false, true},
      {"\t/usr/local/go/src/net/http/middleware.py:40 +0x1a2", false, false, true},
      {"/tmp/build/middleware.py:40", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const Json result = handle_map_trace_to_symbols(project.repo(), c.frame, false, 4000, project.root());
    ASSERT_EQ(result["matches"].size(), 1u) << result.dump();
    const Json& match = result["matches"][0];
    EXPECT_EQ(match.value("matched", false), c.matched) << match.dump();
    EXPECT_EQ(match.value("foreign", false), c.foreign) << match.dump();
    EXPECT_EQ(match.contains("match_note"), c.by_name) << match.dump();
  }
}

}  // namespace
}  // namespace zn
