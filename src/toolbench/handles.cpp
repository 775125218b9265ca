// Handles for the names an answer shows redacted (see handles.hpp).
#include "toolbench/handles.hpp"

#include <map>
#include <vector>

#include "kit/sqlvalue.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"

namespace zn {

using kit::Json;

namespace {

// A LIKE pattern (escape "\") that every name of the redacted form `shown`
// matches: each marker stands for any run of characters.
std::string handle_like_pattern(std::string_view shown) {
  std::string out;
  for (size_t i = 0; i < shown.size();) {
    if (shown.substr(i, REDACTED_PLACEHOLDER.size()) == REDACTED_PLACEHOLDER) {
      out += '%';
      i += REDACTED_PLACEHOLDER.size();
      continue;
    }
    if (shown[i] == '%' || shown[i] == '_' || shown[i] == '\\') out += '\\';
    out += shown[i++];
  }
  return out;
}

// Every name of the kind whose redacted form is `shown`, mapped to its
// handle.
std::map<std::string, std::string> handles_reading(Repository& repository, const std::string& shown, bool symbol) {
  // A form that is (nearly) all markers would read every name of the index:
  // such a name gets no handle and is handed out redacted as it is.
  std::string literal = shown;
  for (size_t at = literal.find(REDACTED_PLACEHOLDER); at != std::string::npos;
       at = literal.find(REDACTED_PLACEHOLDER, at)) {
    literal.erase(at, REDACTED_PLACEHOLDER.size());
  }
  if (literal.size() < 4) return {};
  const char* sql = symbol ? "SELECT fqn FROM symbols WHERE fqn LIKE ? ESCAPE '\\'"
                           : "SELECT path FROM files WHERE path LIKE ? ESCAPE '\\'";
  std::vector<std::string> names;
  for (const auto& row : repository.db().fetchall(sql, {handle_like_pattern(shown)})) {
    std::string name = as_text(row[0]);
    if (redact_secrets(name) == shown) names.push_back(std::move(name));
  }
  return redacted_names(names);
}

bool handle_names_symbol(std::string_view key) { return key == "fqn" || key.ends_with("_fqn"); }
bool handle_names_file(std::string_view key) {
  return key == "path" || key == "file" || key.ends_with("_path") || key.ends_with("_file");
}

// The handles of one answer, each set read once.
class HandleBook {
 public:
  explicit HandleBook(Repository& repository) : repository_(repository) {}

  // The handle of `name`, or absent when redaction leaves it as it is or it
  // is no name of the index of that kind.
  std::optional<std::string> handle(const std::string& name, bool symbol) {
    const std::string shown = redact_secrets(name);
    if (shown == name) return std::nullopt;
    auto [it, added] = sets_.try_emplace({shown, symbol});
    if (added) {
      try {
        it->second = handles_reading(repository_, shown, symbol);
      } catch (const std::exception&) {
        // An index that cannot be read now gives no handle: the name is
        // handed out redacted all the same.
      }
    }
    const auto found = it->second.find(name);
    if (found == it->second.end()) return std::nullopt;
    return found->second;
  }

  void walk(Json& value) {
    if (value.is_array()) {
      for (Json& item : value) walk(item);
      return;
    }
    if (!value.is_object()) return;
    // Keys name files too (an outline keyed by its file's path).
    std::vector<std::pair<std::string, std::string>> renamed;
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::optional<std::string> shown = handle(it.key(), false);
      if (!shown) shown = handle(it.key(), true);
      if (shown) renamed.emplace_back(it.key(), *shown);
    }
    if (!renamed.empty()) {
      const std::map<std::string, std::string> to(renamed.begin(), renamed.end());
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        const auto found = to.find(it.key());
        out[found == to.end() ? it.key() : found->second] = std::move(it.value());
      }
      value = std::move(out);
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      Json& member = it.value();
      if (!member.is_string()) {
        walk(member);
        continue;
      }
      const std::string& key = it.key();
      const bool symbol = handle_names_symbol(key);
      if (!symbol && !handle_names_file(key)) continue;
      const std::string text = member.get<std::string>();
      std::optional<std::string> shown = handle(text, symbol);
      // An example fqn of a hint may be a file's path.
      if (!shown && symbol) shown = handle(text, false);
      if (shown) member = *shown;
    }
  }

 private:
  Repository& repository_;
  std::map<std::pair<std::string, bool>, std::map<std::string, std::string>> sets_;
};

}  // namespace

void hand_out_name_handles(Repository& repository, Json& result) {
  HandleBook book(repository);
  book.walk(result);
}

std::optional<std::string> resolve_name_handle(Repository& repository, std::string_view handle, bool symbol) {
  if (handle.find(REDACTED_PLACEHOLDER) == std::string_view::npos) return std::nullopt;
  std::string shown(handle);
  // "<redacted>#<n>": the set is that of the redacted form before the mark.
  if (const size_t mark = shown.rfind('#'); mark != std::string::npos && mark + 1 < shown.size() &&
                                            shown.find_first_not_of("0123456789", mark + 1) == std::string::npos) {
    shown.resize(mark);
  }
  std::map<std::string, std::string> handles;
  try {
    handles = handles_reading(repository, shown, symbol);
  } catch (const std::exception&) {
    return std::nullopt;  // the tool then answers for the text as given
  }
  for (const auto& [name, given] : handles) {
    if (given == handle) return name;
  }
  return std::nullopt;
}

Json resolve_name_handles(Repository& repository, const Json& arguments) {
  if (!arguments.is_object()) return arguments;
  Json out = arguments;
  for (const auto& [key, symbol] : {std::pair<const char*, bool>{"fqn", true}, {"path", false}}) {
    auto it = out.find(key);
    if (it == out.end() || !it->is_string()) continue;
    const std::string given = it->get<std::string>();
    if (given.find(REDACTED_PLACEHOLDER) == std::string::npos) continue;
    // A name of the index that reads so itself is found as it is.
    try {
      const bool exists =
          symbol ? repository.get_symbol_by_fqn(given).has_value() : repository.get_file_by_path(given).has_value();
      if (exists) continue;
    } catch (const std::exception&) {
      continue;  // the tool meets the same failure and says it
    }
    if (std::optional<std::string> name = resolve_name_handle(repository, given, symbol)) *it = *name;
  }
  return out;
}

}  // namespace zn
