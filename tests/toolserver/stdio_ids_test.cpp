// Request ids in our MCP stdio facility, as raw lines: every form is answered
// under the same id, or refused under a null one where no exact echo exists.
#include <gtest/gtest.h>

#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "support/request_ids.hpp"
#include "toolserver/mcp.hpp"

namespace zn::mcp {
namespace {

using kit::Json;

TEST(StdioIds, RequestIdsAreEchoedExactlyOrTheRequestRefused) {
  rt::Loop loop;
  StdioServer server("test");
  const InitializationOptions options = server.create_initialization_options();
  for (const testing::RequestIdCase& c : testing::request_id_cases()) {
    SCOPED_TRACE(c.name);
    std::optional<Json> reply = loop.run_until_complete(server.handle_line(testing::ping_with_id(c.literal), options));
    ASSERT_TRUE(reply);
    if (c.echo != nullptr) {
      EXPECT_EQ(kit::json_dumps((*reply)["id"]), c.echo) << reply->dump();
      EXPECT_EQ((*reply)["result"], Json::object()) << reply->dump();
    } else {
      EXPECT_TRUE((*reply)["id"].is_null()) << reply->dump();
      EXPECT_EQ((*reply)["error"]["code"], -32600) << reply->dump();
    }
  }
}

}  // namespace
}  // namespace zn::mcp
