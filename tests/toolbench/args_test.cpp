// Reading a call's arguments: the catalogue's defaults, nulls as absent,
// integral floats as integers, and the accessors' guard against reading a
// parameter the tool does not have or as another type.
#include <gtest/gtest.h>

#include <stdexcept>

#include "toolbench/args.hpp"

namespace zn {
namespace {

using kit::Json;

ToolArgs read(const std::string& tool, const Json& arguments) {
  const ToolSchema& schema = TOOLSHAPE.at(tool);
  EXPECT_FALSE(ToolArgs::check(schema, arguments)) << arguments.dump();
  return ToolArgs(schema, arguments);
}

TEST(ToolArguments, DefaultsNullsAndValues) {
  const Json none = Json::object();
  const Json nulls = {{"limit", nullptr}, {"query", nullptr}, {"source_only", nullptr}, {"kind", nullptr}};
  for (const Json* arguments : {&none, &nulls}) {
    SCOPED_TRACE(arguments->dump());
    const ToolArgs args = read("search", *arguments);
    EXPECT_EQ(args.integer("limit"), 20);
    EXPECT_EQ(args.integer("offset"), 0);
    EXPECT_EQ(args.text("query"), "");  // required, absent: the empty text
    EXPECT_EQ(args.opt_text("kind"), std::nullopt);
    EXPECT_EQ(args.opt_flag("source_only"), std::nullopt);
    EXPECT_TRUE(args.flag("case_sensitive"));
    EXPECT_FALSE(args.has("limit"));
    EXPECT_EQ(args.action(), "symbols");
  }

  const Json given = {{"action", "code"}, {"query", "x"}, {"limit", 7.0}, {"source_only", false}};
  const ToolArgs args = read("search", given);
  EXPECT_EQ(args.action(), "code");
  EXPECT_EQ(args.integer("limit"), 7);
  EXPECT_EQ(args.opt_flag("source_only"), false);
  EXPECT_TRUE(args.has("query"));

  EXPECT_EQ(read("symbol", Json::object()).number("similarity_threshold"), 0.5);
  EXPECT_EQ(read("quality", {{"similarity_threshold", 1}}).number("similarity_threshold"), 1.0);
  EXPECT_EQ(read("wiki", Json::object()).opt_integer("top_k"), std::nullopt);
  EXPECT_EQ(read("file", {{"kinds", Json::array({"class", "function"})}}).list("kinds"),
            (std::vector<std::string>{"class", "function"}));
  EXPECT_EQ(read("file", Json::object()).list("kinds"), std::nullopt);
  EXPECT_EQ(read("explore", Json::object()).text("depth"), "standard");
  EXPECT_EQ(read("explore", Json::object()).action(), nullptr);
  EXPECT_EQ(read("remember", Json::object()).action(), "");
  // A present action is handed on as it is, null included.
  EXPECT_EQ(read("status", {{"action", nullptr}}).action(), nullptr);
}

TEST(ToolArguments, Refusals) {
  const ToolSchema& search = TOOLSHAPE.at("search");
  EXPECT_EQ(ToolArgs::check(search, {{"limit", 1e300}}),
            Json({{"error", "Invalid value for 'limit': expected integer, got number"}}));
  EXPECT_EQ(ToolArgs::check(search, {{"limit", 18446744073709551615ull}}),
            Json({{"error", "Invalid value for 'limit': expected integer, got integer"}}));
  EXPECT_EQ(ToolArgs::check(search, {{"query", 3}, {"limit", "x"}}),
            Json({{"error", "Invalid value for 'query': expected string, got integer"}}));
  EXPECT_FALSE(ToolArgs::check(search, {{"action", 3}}));  // the dispatcher answers for the action
  EXPECT_FALSE(ToolArgs::check(search, nullptr));
  EXPECT_FALSE(ToolArgs::check(search, {{"limit", -5}}));  // bounds are the handlers' business
}

TEST(ToolArguments, AccessorsGuardAgainstHandlerBugs) {
  const Json arguments = Json::object();
  const ToolArgs args = read("search", arguments);
  EXPECT_THROW(args.integer("depth"), std::logic_error);  // no such parameter
  EXPECT_THROW(args.text("limit"), std::logic_error);     // read as another type
  EXPECT_THROW(args.integer("nope"), std::logic_error);
  EXPECT_THROW(read("wiki", arguments).integer("top_k"), std::logic_error);  // no default
}

}  // namespace
}  // namespace zn
