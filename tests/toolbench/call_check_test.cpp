// The one check of a tool call against the catalogue, which both servers run
// before a tool does: the shared table of refused calls, calls that keep the
// catalogue, and every bound the input schemas publish held at its edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_call_refusals.hpp"
#include "toolbench/args.hpp"

namespace zn {
namespace {

using kit::Json;

TEST(ToolCallCheck, CallsOutsideTheCatalogueAreRefused) {
  for (const testing::RefusedToolCall& row : testing::refused_tool_calls()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(tool_call_refusal(row.params), row.message);
    // A direct tool method carries the arguments as its params.
    const Json* name = row.params.contains("name") ? &row.params["name"] : nullptr;
    const Json* arguments = row.params.contains("arguments") ? &row.params["arguments"] : nullptr;
    if (name && name->is_string() && find_tool_schema(name->get<std::string>()) && arguments &&
        arguments->is_object()) {
      EXPECT_EQ(tool_arguments_refusal(name->get<std::string>(), *arguments), row.message);
    }
  }
  EXPECT_EQ(tool_call_refusal(Json::array()), "Invalid params: params must be an object");
  EXPECT_EQ(tool_arguments_refusal("files", Json::array({1})),
            "Invalid arguments for tool 'files': expected an object, got array");
}

TEST(ToolCallCheck, CallsThatKeepTheCatalogueRunAsTheyAre) {
  const struct {
    const char* what;
    Json params;
  } rows[] = {
      {"no arguments for a tool without required ones", {{"name", "files"}}},
      {"null params and null arguments", {{"name", "files"}, {"arguments", nullptr}}},
      {"null for an optional value reads as absent",
       {{"name", "search"},
        {"arguments", {{"action", "code"}, {"query", "x"}, {"limit", nullptr}, {"kind", nullptr}}}}},
      {"a float with an integral value is that integer",
       {{"name", "search"}, {"arguments", {{"action", "symbols"}, {"query", "x"}, {"limit", 200.0}}}}},
      {"members that are no parameter are ignored",
       {{"name", "status"}, {"arguments", {{"action", "check"}, {"x", std::string(5000, 'y')}}}}},
      {"the bounds themselves",
       {{"name", "symbol"},
        {"arguments", {{"action", "similar"}, {"fqn", "a"}, {"limit", 1}, {"similarity_threshold", 0}}}}},
      {"the empty text where a text is required", {{"name", "explore"}, {"arguments", {{"query", ""}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(tool_call_refusal(row.params), std::nullopt);
  }
  EXPECT_EQ(tool_call_refusal(nullptr), "Invalid params: tools/call needs the tool's name as a string");
}

// The arguments of a call that keeps the catalogue, with one value replaced.
Json call_with(const ToolSchema& schema, const std::string& name, const Json& value) {
  Json arguments = Json::object();
  for (const Param& p : schema.params) {
    if (!p.required) continue;
    arguments[p.name] = p.enum_ ? Json(p.enum_->front()) : Json("x");
  }
  arguments[name] = value;
  return arguments;
}

TEST(ToolCallCheck, EveryPublishedBoundIsHeldAtItsEdge) {
  for (const auto& [tool, schema] : TOOLSHAPE) {
    const Json properties = get_mcp_schema(tool)["properties"];
    for (const Param& p : schema.params) {
      SCOPED_TRACE(tool + "." + p.name);
      const Json& published = properties[p.name];
      auto passes = [&](const Json& value) { return !tool_arguments_refusal(tool, call_with(schema, p.name, value)); };
      if (p.type == "string" && p.enum_) {
        for (const std::string& allowed : *p.enum_) EXPECT_TRUE(passes(allowed)) << allowed;
        EXPECT_FALSE(passes(p.enum_->front() + "x"));
        EXPECT_FALSE(p.max_length);
      } else if (p.type == "string") {
        // Every other text has its length, published as maxLength.
        ASSERT_TRUE(p.max_length);
        EXPECT_EQ(published["maxLength"], *p.max_length);
        // A character is a code point, not a byte.
        std::string longest;
        for (int64_t i = 0; i < *p.max_length; ++i) longest += i % 2 ? "a" : "\u00e9";
        EXPECT_TRUE(passes(longest));
        EXPECT_FALSE(passes(longest + "a"));
      } else if (p.type == "array") {
        ASSERT_TRUE(p.max_items && p.max_length);
        EXPECT_EQ(published["maxItems"], *p.max_items);
        EXPECT_EQ(published["items"], (Json{{"type", "string"}, {"maxLength", *p.max_length}}));
        EXPECT_TRUE(passes(Json(std::vector<std::string>(static_cast<size_t>(*p.max_items), "k"))));
        EXPECT_FALSE(passes(Json(std::vector<std::string>(static_cast<size_t>(*p.max_items) + 1, "k"))));
        EXPECT_TRUE(passes(Json::array({std::string(static_cast<size_t>(*p.max_length), 'k')})));
        EXPECT_FALSE(passes(Json::array({"k", std::string(static_cast<size_t>(*p.max_length) + 1, 'k')})));
      } else if (p.type == "integer" || p.type == "number") {
        // Every number has a lower bound; a step past it is refused.
        ASSERT_TRUE(p.minimum);
        const double step = p.type == "integer" ? 1.0 : 0.01;
        EXPECT_TRUE(passes(*p.minimum));
        EXPECT_FALSE(passes(p.minimum->get<double>() - step));
        if (p.maximum) {
          EXPECT_TRUE(passes(*p.maximum));
          EXPECT_FALSE(passes(p.maximum->get<double>() + step));
        }
      } else {
        EXPECT_EQ(p.type, "boolean");  // the one type without bounds
      }
      if (p.max_lines) {
        const std::string line = "x\n";
        std::string text;
        for (int64_t i = 0; i < *p.max_lines; ++i) text += line;
        EXPECT_TRUE(passes(text));
        EXPECT_FALSE(passes(text + "x"));
      }
    }
  }
}

TEST(ToolCallCheck, TheDispatcherChecksTypesOnly) {
  // Its callers are not guarded by the servers' check: bounds and actions
  // reach the handlers, which answer for them.
  const ToolSchema& search = TOOLSHAPE.at("search");
  EXPECT_FALSE(ToolArgs::check(search, {{"limit", -5}, {"query", std::string(5000, 'q')}}));
  EXPECT_FALSE(ToolArgs::check(search, {{"action", "Symbols"}}));
  EXPECT_EQ(ToolArgs::check(search, {{"limit", "5"}}),
            Json({{"error", "Invalid value for 'limit': expected integer, got string"}}));
}

}  // namespace
}  // namespace zn
