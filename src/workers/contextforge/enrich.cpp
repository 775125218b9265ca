// What a pack entry carries beyond the symbol itself: the parameters its
// docstring documents, classes and functions of the same file, one line
// showing where it is used, and whether tests exercise its file.
#include <exception>

#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "storage/repository/packreads.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {

namespace {

// Works out the optional extras of a pack entry from the docstring text, the index and the test
// look-up. Docstring parsing is pure text work, while the neighbour, usage and test queries read
// through the repository and keep nothing between calls, so they can run in any order. A missing
// extra comes back as an absent value, or as false for the test flag. Only the test check swallows
// exceptions; an error from the other queries reaches the caller.
log::Logger& contextforge_enrich_log() { return log::get_logger("zelto_norvak.workers.contextforge"); }

// The three docstring styles, compiled once. Sphinx and JSDoc descriptions
// may run over several lines (dot-all); the Google block is line based.
const kit::Regex& sphinx_type() {
  // The look-ahead also stops at a line break, so a type is read from one line even though the dot
  // may cross lines.
  static const kit::Regex re =
      kit::Regex::compile(R"(:type\s+(\w+):\s*(.+?)(?=\n|:param|:type|:return|$))", kit::kDotAll);
  return re;
}
const kit::Regex& google_block() {
  // Each line needs indentation, a word and a colon followed by text. A wrapped description line
  // without a colon therefore ends the block, and parameters listed after it are not found.
  static const kit::Regex re = kit::Regex::compile(R"(Args:\s*\n((?:\s+\w+.*:.+\n?)+))", kit::kIgnoreCase);
  return re;
}
const kit::Regex& google_line() {
  // "limit (int): most rows" gives limit, int and "most rows"; without the parentheses group 2
  // stays unmatched.
  static const kit::Regex re = kit::Regex::compile(R"(\s*(\w+)(?:\s*\(([^)]+)\))?:\s*(.+))");
  return re;
}
const kit::Regex& sphinx_param() {
  static const kit::Regex re =
      kit::Regex::compile(R"(:param\s+(\w+):\s*(.+?)(?=:param|:type|:return|$))", kit::kDotAll);
  return re;
}
const kit::Regex& jsdoc_param() {
  // The braces are optional, and any @ ends the description, even one in the middle of a sentence.
  static const kit::Regex re = kit::Regex::compile(R"(@param\s+(?:\{([^}]+)\}\s+)?(\w+)\s+(.+?)(?=@|$))", kit::kDotAll);
  return re;
}

kit::Json _parameter(const std::string& name, const std::string& description, const std::optional<std::string>& type) {
  kit::Json parameter = kit::Json::object();
  parameter["name"] = name;
  parameter["description"] = description;
  // The key is left out, not set to null, when the docstring gives no type.
  if (type) parameter["type"] = *type;
  return parameter;
}

// The text of a JSON member when it is a non-empty string.
std::string _text(const kit::Json& object, const char* key) {
  // A missing key, a non-string value and a non-object all give the empty string, so callers need
  // a single test.
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

std::optional<std::vector<kit::Json>> ContextBuilder::_extract_parameters(const std::optional<std::string>& docstring) {
  if (!docstring || docstring->empty()) return std::nullopt;
  const std::string& doc = *docstring;
  std::vector<kit::Json> parameters;
  std::unordered_set<std::string> seen;
  std::map<std::string, std::string> types;

  // Collected before any :param is read, because a :type line may stand after the parameter it
  // describes. A repeated :type for one name overwrites the earlier one.
  for (const kit::RegexMatch& m : sphinx_type().find_all(doc)) types[m.group(1)] = kit::strip(m.group(2));

  // All three styles run and share the seen names: the first description of
  // a name wins, whichever style it came from.
  if (auto block = google_block().search(doc)) {
    for (const std::string& piece : kit::split(kit::strip(block->group(1)), "\n")) {
      auto line = google_line().match(piece);
      // The name is recorded only once the line has matched, so an unparsable line does not block
      // a later style.
      if (!line || !seen.insert(line->group(1)).second) continue;
      std::optional<std::string> type;
      if (line->matched(2) && !line->group(2).empty()) type = kit::strip(line->group(2));
      parameters.push_back(_parameter(line->group(1), kit::strip(line->group(3)), type));
    }
  }
  for (const kit::RegexMatch& m : sphinx_param().find_all(doc)) {
    if (!seen.insert(m.group(1)).second) continue;
    std::optional<std::string> type;
    if (auto it = types.find(m.group(1)); it != types.end()) type = it->second;
    parameters.push_back(_parameter(m.group(1), kit::strip(m.group(2)), type));
  }
  for (const kit::RegexMatch& m : jsdoc_param().find_all(doc)) {
    // Here the type is group 1 and the name group 2, the reverse of the Google pattern.
    if (!seen.insert(m.group(2)).second) continue;
    std::optional<std::string> type;
    if (m.matched(1) && !m.group(1).empty()) type = kit::strip(m.group(1));
    parameters.push_back(_parameter(m.group(2), kit::strip(m.group(3)), type));
  }
  if (parameters.empty()) return std::nullopt;
  return parameters;
}

std::optional<std::vector<kit::Json>> ContextBuilder::_get_related_symbols(const Symbol& symbol,
                                                                           const std::optional<std::string>& file_path,
                                                                           int64_t limit) {
  // The path only decides whether to look at all; the query itself goes by file id, where 0 counts
  // as no file.
  if (!file_path || file_path->empty() || symbol.file_id() == 0) return std::nullopt;
  static const std::vector<std::string> kinds{"class", "function", "method"};
  std::vector<kit::Json> related;
  for (auto& [fqn, kind] : file_symbols_of_kinds(repository_.db(), symbol.file_id(), kinds, symbol.fqn(), limit)) {
    kit::Json entry = kit::Json::object();
    entry["fqn"] = std::move(fqn);
    entry["kind"] = std::move(kind);
    related.push_back(std::move(entry));
  }
  if (related.empty()) return std::nullopt;
  return related;
}

std::optional<std::string> ContextBuilder::_get_usage_example(const Symbol& symbol) {
  if (!symbol.id() || *symbol.id() == 0) return std::nullopt;
  const std::optional<Reference> usage = repository_.get_usage_reference(symbol.fqn());
  if (!usage) return std::nullopt;
  const Reference* chosen = &*usage;

  // An empty caller object counts as no caller, which leaves the reference's own context as the
  // only hint.
  const bool has_caller =
      chosen->caller_symbol && chosen->caller_symbol->is_object() && !chosen->caller_symbol->empty();
  if (!has_caller) {
    std::string context = kit::strip(chosen->context);
    if (chosen->context.empty()) return std::nullopt;
    return context;
  }
  const kit::Json& caller = *chosen->caller_symbol;
  // The caller's signature is the preferred hint. A caller the index cannot find, or one without a
  // signature, falls through to the kind and name stored with the reference.
  if (const std::string caller_fqn = _text(caller, "fqn"); !caller_fqn.empty()) {
    const std::optional<Symbol> found = repository_.get_symbol_by_fqn(caller_fqn);
    if (found && found->signature() && !found->signature()->empty()) return "Used in: " + *found->signature();
  }
  const std::string kind = _text(caller, "kind");
  std::string name = _text(caller, "name");
  if (name.empty()) name = chosen->context;
  // A caller of kind "function" named "main" gives: Called by function `main`.
  if (!kind.empty()) return "Called by " + kind + " `" + name + "`";
  if (!name.empty()) return name;
  return std::nullopt;
}

bool ContextBuilder::_has_tests(const std::optional<std::string>& file_path) {
  if (!file_path || file_path->empty()) return false;
  // A test file never gets the flag itself, and this is settled before any look-up runs.
  if (_is_test_file(*file_path)) return false;
  try {
    if (!tests_lookup_) {
      // Only the flag is shown: whether one test uses the file, not which.
      const std::optional<File> file = repository_.get_file_by_path(*file_path);
      // A path the index does not know, or a record without an id, reads as untested.
      return file && file->id() && file_has_test_uses(repository_.db(), *file->id());
    }
    const kit::Json result = tests_lookup_(*file_path);
    auto it = result.find("tests");
    return it != result.end() && it->is_array() && !it->empty();
  } catch (const std::exception&) {
    // A failed look-up only costs the flag; the pack is still built.
    contextforge_enrich_log().log(log::DEBUG, "Failed to check tests for " + *file_path, log::current_exception_text());
    return false;
  }
}

}  // namespace zn
