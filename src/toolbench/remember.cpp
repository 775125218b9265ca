// The remember tool: short project notes (key, value, category) kept in the
// index database's memories table, which re-indexing leaves alone.
#include "kit/text.hpp"
#include "security/names.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"

namespace zn {

using kit::Json;

namespace {

// Entries a list returns, and the characters of a value it shows.
constexpr int64_t MEMORY_LIST_LIMIT = 50;
constexpr size_t MEMORY_PREVIEW_CHARS = 100;

// Stripping serves the test only: a value of blanks counts as missing, but callers go on to use
// the unstripped text, so " a " and "a" are two different keys.
bool present(const std::optional<std::string>& value) { return value && !kit::strip(*value).empty(); }

}  // namespace

// The action is compared exactly, and the first branch that matches returns. Bad input comes back
// as an object with an "error" entry instead of an exception. The category matters to store and
// list alone; recall and forget go by key.
Json handle_remember(Repository& repository, const std::string& action, const std::optional<std::string>& key,
                     const std::optional<std::string>& value, const std::optional<std::string>& category) {
  Database& db = repository.db();
  if (action == "store") {
    if (!present(key) || !present(value)) {
      return Json{{"error", "Both 'key' and 'value' are required (non-empty) for store action"}};
    }
    // The default fills in only for an absent category; remember_action passes none on unless the
    // agent named one.
    const std::string cat = category.value_or("general");
    // This upsert needs a unique constraint on key. Storing an existing key replaces value and
    // category and renews updated_at, while created_at keeps its first time. A note stored under
    // "build" and stored again without a category therefore moves to "general".
    db.execute(
        "INSERT INTO memories (key, value, category, created_at, updated_at) "
        "VALUES (?, ?, ?, datetime('now'), datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, category = excluded.category, "
        "updated_at = datetime('now')",
        {*key, *value, cat});
    return Json{{"stored", true},
                {"key", *key},
                {"category", cat},
                {"hint", "Recall later with remember(action='recall', key='" + *key + "')"}};
  }
  if (action == "recall") {
    if (!present(key)) return Json{{"error", "'key' is required (non-empty) for recall action"}};
    // The reply below reads the columns by position, so a change to this order must be made there
    // too.
    const auto row =
        db.fetchone("SELECT key, value, category, created_at, updated_at FROM memories WHERE key = ?", {*key});
    // A missing key is a normal answer with found set to false, not an error.
    if (!row) {
      return Json{
          {"found", false}, {"key", *key}, {"hint", "No memory found. Use action='list' to see all stored memories."}};
    }
    return Json{{"found", true},
                {"key", as_text((*row)[0])},
                {"value", as_text((*row)[1])},
                {"category", as_text((*row)[2])},
                {"created_at", as_text((*row)[3])},
                {"updated_at", as_text((*row)[4])}};
  }
  if (action == "list") {
    // Without a category every memory is listed; a named one, "general"
    // included, lists that category only.
    const bool filtered = category && !category->empty();
    // Only fixed text is joined into the SQL; the category itself is bound as a parameter. Count
    // and page share this clause, so total_count speaks of the same set of rows as the page.
    const std::string where = filtered ? " WHERE category = ?" : "";
    Params params;
    if (filtered) params.push_back(*category);
    const auto count = db.fetchone("SELECT COUNT(*) FROM memories" + where, params);
    // The count query has no LIMIT placeholder, so the limit goes into a copy. It must come after
    // the category, because placeholders are filled from left to right.
    Params page_params = params;
    page_params.emplace_back(MEMORY_LIST_LIMIT);
    // SQLite's datetime('now') has whole seconds, so notes stored within the same second come in
    // no fixed order.
    const auto rows = db.fetchall(
        "SELECT key, value, category, updated_at FROM memories" + where + " ORDER BY updated_at DESC LIMIT ?",
        page_params);
    Json memories = Json::array();
    for (const auto& row : rows) {
      const std::string shown = redact_then_shorten(as_text(row[1]), MEMORY_PREVIEW_CHARS, MEMORY_PREVIEW_CHARS);
      memories.push_back(Json{
          {"key", as_text(row[0])}, {"value", shown}, {"category", as_text(row[2])}, {"updated_at", as_text(row[3])}});
    }
    // With 60 matching memories the total is 60, returned is 50 and truncated is true.
    const int64_t total = count ? as_int((*count)[0]) : 0;
    const auto returned = static_cast<int64_t>(memories.size());
    return Json{
        {"total_count", total}, {"returned", returned}, {"truncated", total > returned}, {"memories", memories}};
  }
  if (action == "forget") {
    if (!present(key)) return Json{{"error", "'key' is required (non-empty) for forget action"}};
    const ExecResult result = db.execute("DELETE FROM memories WHERE key = ?", {*key});
    // Forgetting a key that was never stored deletes no row and answers false.
    return Json{{"forgotten", result.rowcount > 0}, {"key", *key}};
  }
  return Json{{"error", "Unknown action: " + action + ". Must be one of: store, recall, list, forget"}};
}

// One handler serves all four remember routes and reads the action again from the arguments.
// Taking it as a string works because dispatch_tool has already matched it as text.
Json remember_action(ToolContext& context, const ToolArgs& args) {
  // The catalogue's default category stands for "every category" in a list;
  // only a category the agent names filters.
  const std::optional<std::string> category =
      args.has("category") ? args.opt_text("category") : std::optional<std::string>();
  return handle_remember(context.repository, args.action().get<std::string>(), args.opt_text("key"),
                         args.opt_text("value"), category);
}

}  // namespace zn
