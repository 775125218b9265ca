// The descriptions of the 14 tools: for each tool the text that tells an agent
// what the tool does and how to call it, and the tool's tier, by which the
// profiles of the tools list admit it. The texts are published unchanged: the
// MCP tools list carries the whole text, the `query` command shows the first
// line as a command's help and the whole text as its description.
//
// Contract:
//  1. `TOOLBLURBS` and the 14 records are built once, during static
//     initialisation of this file, and never change; any thread reads them
//     without a lock. They are defined in this file's translation unit only,
//     so no static initialiser of another file may read them (none does).
//  2. The order of `TOOLBLURBS` is the order of the tool schemas (status
//     first, config last).
//  3. A name that is no tool is no error: `get_full_description` answers with
//     an empty text and a look-up in `TOOLBLURBS` finds nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kit/json.hpp"

namespace zn {

// One tool's description and tier ("core" or "extended").
struct ToolDescription {
  // Lines separated by one line feed, none after the last.
  std::string description;
  std::string tier = "core";

  // The first line: the text up to the first line feed, the whole text when
  // it has none ("short" itself is a keyword).
  std::string short_() const;
  const std::string& full() const { return description; }
  // A new, empty mapping on every read: no tool has annotations. It becomes
  // the "annotations" member of the tool's entry in the tools list.
  std::map<std::string, std::string> annotations() const { return {}; }
};

// The description records, one per tool, under their own names.
namespace toolblurbs {
extern const ToolDescription CONSOLIDATED_STATUS_DESC;
extern const ToolDescription CONSOLIDATED_SEARCH_DESC;
extern const ToolDescription CONSOLIDATED_SYMBOL_DESC;
extern const ToolDescription CONSOLIDATED_FILE_DESC;
extern const ToolDescription CONSOLIDATED_FILES_DESC;
extern const ToolDescription CONSOLIDATED_ARCHITECTURE_DESC;
extern const ToolDescription CONSOLIDATED_GIT_DESC;
extern const ToolDescription CONSOLIDATED_QUALITY_DESC;
extern const ToolDescription CONSOLIDATED_CONTEXT_DESC;
extern const ToolDescription CONSOLIDATED_TESTS_DESC;
extern const ToolDescription EXPLORE;
extern const ToolDescription REMEMBER;
extern const ToolDescription CONSOLIDATED_WIKI_DESC;
extern const ToolDescription CONSOLIDATED_CONFIG_DESC;
}  // namespace toolblurbs

// Tool name -> description, in catalogue order.
using ToolBlurbTable = nlohmann::ordered_map<std::string, ToolDescription>;
extern const ToolBlurbTable TOOLBLURBS;

// The whole description of the tool, or "" for a name without one.
std::string get_full_description(std::string_view tool_name);

}  // namespace zn
