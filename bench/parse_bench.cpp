// Parses every file of a directory tree whose language has a grammar, with N
// threads sharing one engine, the way an indexing pass does (bytes decoded
// with U+FFFD, then parse_content with the path relative to the root), and
// prints one JSON line: files, symbols, references, seconds, symbols per
// second and cores. Files whose parse raised or reported errors are listed on
// standard error and counted as "failed".
//
// Usage: parse_bench <directory> [threads]   (threads default: all cores)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/languages.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"

namespace fs = std::filesystem;

namespace {

struct Job {
  fs::path path;
  std::string relative;
  std::string language;
};

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: parse_bench <directory> [threads]\n";
    return 2;
  }
  const fs::path root = argv[1];
  unsigned cores = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;

  std::vector<Job> jobs;
  for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), root).generic_string();
    auto language = zn::detect_language(relative);
    if (!language || zn::get_language(*language) == nullptr) continue;
    jobs.push_back({entry.path(), std::move(relative), *language});
  }
  // Read everything first: the benchmark measures parsing, not the disk.
  std::vector<std::string> contents;
  contents.reserve(jobs.size());
  for (const Job& job : jobs) contents.push_back(zn::kit::decode_utf8_replace(read_bytes(job.path)));

  zn::TreeSitterEngine engine;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> symbols{0};
  std::atomic<uint64_t> references{0};
  std::atomic<uint64_t> failed{0};
  std::mutex report_mutex;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < cores; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < jobs.size(); i = next++) {
        try {
          zn::ParseResult r = engine.parse_content(contents[i], jobs[i].language, jobs[i].relative);
          symbols += r.symbols.size();
          references += r.references.size();
          if (!r.errors.empty()) {
            ++failed;
            std::lock_guard lock(report_mutex);
            std::cerr << "failed: " << jobs[i].relative << ": " << r.errors.front() << "\n";
          }
        } catch (const std::exception& e) {
          ++failed;
          std::lock_guard lock(report_mutex);
          std::cerr << "failed: " << jobs[i].relative << ": " << e.what() << "\n";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  zn::kit::Json out = zn::kit::Json::object();
  out["files"] = jobs.size();
  out["symbols"] = symbols.load();
  out["references"] = references.load();
  out["seconds"] = seconds;
  out["symbols_per_second"] = seconds > 0 ? static_cast<double>(symbols.load()) / seconds : 0.0;
  out["cores"] = cores;
  out["failed"] = failed.load();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return failed.load() == 0 ? 0 : 1;
}
