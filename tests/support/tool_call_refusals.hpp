// Tool calls outside the catalogue and the invalid-params error (-32602)
// each gets, word for word: the one table that both servers' tests run, so
// that the worker and the standalone server are held to the same answer.
#pragma once

#include <string>
#include <vector>

#include "kit/json.hpp"

namespace zn::testing {

// Builds a fresh table on each call, pairing the params of a tool call with the whole refusal text
// expected for them. The first rows fail on the name or the shape of the arguments, the later ones
// on single values, and the last on several values at once. The tests compare messages for
// equality, so a new wording, bound or order of failures in the checker has to be carried over
// here.
struct RefusedToolCall {
  std::string what;
  kit::Json params;  // of "tools/call"
  std::string message;
};

// Rows may lack "name" or "arguments", so a reader has to look for each before using it.
inline std::vector<RefusedToolCall> refused_tool_calls() {
  using kit::Json;
  std::string many_lines;
  // Every line ends in a newline, so the text counts as 2001 lines, one above the bound of 2000.
  for (int i = 0; i < 2001; ++i) many_lines += "  File \"a.py\", line 1, in alpha\n";
  // 65 is one above the bound of 64. The items are all the same word, so repeats count towards the
  // bound too.
  const Json kinds = Json(std::vector<std::string>(65, "function"));
  // Only rows with a known tool and an object of arguments carry this prefix; the earlier failures
  // have texts of their own.
  const std::string tool = "Invalid arguments for tool ";
  // The numbers in the messages follow from the values: 10 << 20 is 10485760 characters, and a
  // name of 100 letters is quoted by its first 64 and "...".
  return {
      {"no name", {{"arguments", Json::object()}}, "Invalid params: tools/call needs the tool's name as a string"},
      {"a name that is no text", {{"name", 3}}, "Invalid params: tools/call needs the tool's name as a string"},
      {"an unknown tool", {{"name", "nosuch"}, {"arguments", Json::object()}}, "Unknown tool: nosuch"},
      {"a long unknown name, quoted by its start",
       {{"name", std::string(100, 'x')}},
       "Unknown tool: " + std::string(64, 'x') + "..."},
      {"arguments that are no object",
       {{"name", "search"}, {"arguments", Json::array({1})}},
       "Invalid params: tools/call arguments must be an object"},
      {"no action",
       {{"name", "status"}, {"arguments", Json::object()}},
       tool + "'status': Missing required argument 'action'"},
      {"an action of another case",
       {{"name", "status"}, {"arguments", {{"action", "CHECK"}}}},
       tool + "'status': Invalid value for 'action': expected one of check, reindex, perf_stats, report, got 'CHECK'"},
      {"a limit above the maximum",
       {{"name", "search"}, {"arguments", {{"action", "symbols"}, {"query", "%"}, {"limit", 1000000000}}}},
       tool + "'search': Invalid value for 'limit': expected at most 200, got 1000000000"},
      {"a limit below the minimum",
       {{"name", "search"}, {"arguments", {{"action", "symbols"}, {"query", "%"}, {"limit", -5}}}},
       tool + "'search': Invalid value for 'limit': expected at least 1, got -5"},
      {"a 10 MB symbol pattern",
       {{"name", "search"}, {"arguments", {{"action", "symbols"}, {"query", std::string(10 << 20, 'a')}}}},
       tool + "'search': Invalid value for 'query': expected at most 1000 characters, got 10485760"},
      {"a trace of too many lines",
       {{"name", "context"}, {"arguments", {{"action", "trace"}, {"trace", many_lines}}}},
       tool + "'context': Invalid value for 'trace': expected at most 2000 lines, got 2001"},
      {"too many kinds",
       {{"name", "file"}, {"arguments", {{"action", "symbols"}, {"path", "a.py"}, {"kinds", kinds}}}},
       tool + "'file': Invalid value for 'kinds': expected at most 64 items, got 65"},
      {"a threshold above its maximum",
       {{"name", "symbol"}, {"arguments", {{"action", "similar"}, {"fqn", "a.alpha"}, {"similarity_threshold", 1.5}}}},
       tool + "'symbol': Invalid value for 'similarity_threshold': expected at most 1.0, got 1.5"},
      {"every failure at once",
       {{"name", "search"}, {"arguments", {{"query", 5}, {"limit", 0}}}},
       tool + "'search': Missing required argument 'action'; Invalid value for 'query': expected string, got "
              "integer; Invalid value for 'limit': expected at least 1, got 0"},
  };
}

}  // namespace zn::testing
