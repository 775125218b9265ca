// Pieces of the page grounding tests: a small project written from a table
// of files into a real git repository (several commits, so churn exists),
// indexed by the real indexer, with the wiki settings, a TF-IDF embedding
// engine and a generator factory; and a scripted chat stub on loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "runtime/loop.hpp"
#include "storage/repository/repository.hpp"
#include "storage/storage_fixture.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "utils/gitkit.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn::testing_support {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A project from (relative path -> text), committed to git and indexed.
class GroundProject {
 public:
  explicit GroundProject(const std::map<std::string, std::string>& files)
      : embedding_(std::make_shared<TFIDFEmbeddingBackend>(32)) {
    for (const auto& [rel, text] : files) write_file(root() / rel, text);
    run_git_command(root(), {"init", "-q", "-b", "main"});
    commit("first");
    repo_ = create_repository(root() / "memory" / "codebase-index" / "index.db");
    index();
  }
  ~GroundProject() { repo_->close(); }

  // Writes the files and commits every change.
  void change(const std::map<std::string, std::string>& files, const std::string& message) {
    for (const auto& [rel, text] : files) write_file(root() / rel, text);
    commit(message);
  }

  void index() {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      const std::string text = entry.path().string();
      if (entry.is_regular_file() && text.find("/memory/") == std::string::npos &&
          text.find("/.git/") == std::string::npos)
        paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    Indexer indexer(*repo_, root());
    rt::Loop loop;
    const IndexStats& stats = loop.run_until_complete(indexer.full_index(paths, false));
    if (stats.errors != 0) throw std::runtime_error("indexing the fixture failed");
  }

  Repository& repo() { return *repo_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path wiki_dir() const { return root() / "memory" / "zevo-dezu" / "main"; }

  std::unique_ptr<WikiGenerator> generator(LLMClient* llm = nullptr) {
    return std::make_unique<WikiGenerator>(*repo_, root(), "main", llm, embedding_, wiki_, generation_);
  }

  config::WikiConfig wiki_;
  config::GenerationConfig generation_;
  EmbeddingEngine embedding_;

 private:
  void commit(const std::string& message) {
    run_git_command(root(), {"add", "-A", "--", "."});
    run_git_command(root(), {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", message});
  }

  TempDir dir_;
  std::unique_ptr<Repository> repo_;
};

// A chat reply as an OpenAI-compatible service sends it.
inline StubReply chat_answer(const std::string& content, int prompt_tokens = 11, int completion_tokens = 7) {
  return StubReply::json(
      200, {{"choices", kit::Json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}});
}

inline PagePlan page(const std::string& id, const std::string& level, std::vector<std::string> files = {},
                     const std::string& topic = "") {
  PagePlan plan;
  plan.page_id = id;
  plan.title = id;
  plan.level = level;
  plan.importance = "medium";
  plan.topic = topic;
  plan.source_files = std::move(files);
  return plan;
}

}  // namespace zn::testing_support
