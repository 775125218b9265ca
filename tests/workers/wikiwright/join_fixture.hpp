// Shared set-up of the joined wiki tests: the graph tests' project plus the
// files that give every aspect page a reason to exist (a README, a dependency
// manifest, a settings module, an error type), indexed by the real indexer in
// a real git repository; the settings records, an offline embedding engine, a
// chat client pointed at a loopback stub, and a generator factory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "storage/repository/repository.hpp"
#include "support/http_stub.hpp"
#include "utils/gitkit.hpp"
#include "workers/wikiwright/graph_fixture.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn::testing {

using testing_support::HttpStub;
using testing_support::StubReply;
using testing_support::StubRequest;

using FileList = std::vector<std::pair<std::string, std::string>>;

inline const FileList& join_extras() {
  static const FileList files{
      {"README.md", "# Shop\n\nA small shop: storage, engines and an API.\n"},
      {"requirements.txt", "requests==2.0\n"},
      {"shop/config/settings.py", "DEBUG = False\n\n\ndef load_settings():\n    return {\"debug\": DEBUG}\n"},
      {"shop/storage/errors.py",
       "class StorageError(Exception):\n    pass\n\n\ndef fail():\n    raise StorageError(\"x\")\n"},
  };
  return files;
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The project written, indexed and committed; `extra` files are added to it.
class JoinProject {
 public:
  explicit JoinProject(const FileList& extra = {}) : embedding_(std::make_shared<TFIDFEmbeddingBackend>(32)) {
    index_.write_project();
    for (const auto& [rel, text] : join_extras()) index_.write(rel, text);
    for (const auto& [rel, text] : extra) index_.write(rel, text);
    index_.index();
    run_git_command(root(), {"init", "-q"});
    run_git_command(root(), {"add", "-A", "--", "."});
    run_git_command(root(), {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "fixture"});
    wiki_.concurrency = kit::Json(2);
  }

  Repository& repo() { return index_.repo(); }
  const std::filesystem::path& root() const { return index_.root(); }
  std::filesystem::path wiki_dir(const std::string& branch = "main") const {
    return root() / "memory" / "zevo-dezu" / branch;
  }
  void write_steering(const std::string& text) const {
    write_file(root() / "memory" / "zevo-dezu" / "steering.yaml", text);
  }

  std::unique_ptr<WikiGenerator> generator(LLMClient* client = nullptr, const std::string& branch = "main") {
    return std::make_unique<WikiGenerator>(repo(), root(), branch, client, embedding_, wiki_, generation_);
  }
  WikiBuildResult build(LLMClient* client = nullptr, const BuildWikiOptions& options = {}) {
    return build_wiki(repo(), root(), "main", client, embedding_, wiki_, generation_, options);
  }

  std::vector<kit::Json> rows(const std::string& branch = "main") { return repo().get_wiki_pages(branch); }
  std::set<std::string> row_ids(const std::string& branch = "main") {
    std::set<std::string> ids;
    for (const kit::Json& row : rows(branch)) ids.insert(row["page_id"].get<std::string>());
    return ids;
  }
  kit::Json row(const std::string& page_id) {
    for (kit::Json& row : rows()) {
      if (row["page_id"] == page_id) return row;
    }
    return kit::Json();
  }

  config::WikiConfig wiki_;
  config::GenerationConfig generation_;
  EmbeddingEngine embedding_;

 private:
  WikiGraphIndex index_;
};

// A chat client for a loopback stub: no retries, a short time limit.
inline LLMConfig stub_chat_config(const HttpStub& stub) {
  LLMConfig config;
  config.base_url = stub.url("/v1");
  config.model = "m";
  config.api_key = "k";
  config.stream = false;
  config.max_retries = 0;
  config.timeout_s = 5;
  return config;
}

// An OpenAI-style chat completion carrying `content`.
inline kit::Json chat_completion(const std::string& content) {
  return {{"model", "m"},
          {"choices", kit::Json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
}

}  // namespace zn::testing
