// The wiki page store, the wiki state and the decision cache behind the
// repository (wiki.cpp). Stateless: every call runs its
// statements on the Database it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/common.hpp"

namespace zn {

class WikiStore {
 public:
  explicit WikiStore(Database& db) : db_(db) {}
  WikiStore(const WikiStore&) = delete;
  WikiStore& operator=(const WikiStore&) = delete;

  // ---- wiki pages ----
  int64_t upsert_wiki_page(const std::string& branch, const std::string& page_id, const std::string& title,
                           const WikiPageFields& fields);
  std::vector<kit::Json> get_wiki_pages(const std::string& branch);
  std::optional<kit::Json> get_wiki_page(const std::string& branch, const std::string& page_id);
  bool delete_wiki_page(const std::string& branch, const std::string& page_id);
  // Whether any branch holds a wiki page (an agent-written or plan row counts).
  bool has_wiki_pages();

  // ---- wiki state ----
  std::optional<kit::Json> get_wiki_state(const std::string& branch);
  void upsert_wiki_state(const std::string& branch, const WikiStateFields& fields);
  int64_t bump_wiki_changed(const std::string& branch, int64_t count);

  // ---- decision cache ----
  std::optional<kit::Json> get_decision(const std::string& key);
  void put_decision(const std::string& key, const std::string& model, const kit::Json& answers, int64_t input_tokens,
                    int64_t output_tokens, double cost);
  kit::Json decision_spend();

 private:
  // Fixed after construction.
  Database& db_;
};

}  // namespace zn
