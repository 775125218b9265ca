// The wiki graph's sources and caches, the file dependency graph, its
// PageRank, subsystem labels and edges, and the label rules and relevance gate
// every diagram shares.
#include "workers/wikiwright/graph.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "storage/repository/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/wikicheck/wikicheck.hpp"

namespace zn {

namespace {

// Asks for at most one million rows. Each path goes through _norm here, so later lookups compare
// normalised spellings; a row without "path" contributes the normalised empty string.
std::vector<std::string> _indexed_source_paths(Repository& repository) {
  const FileListing listing = repository.list_indexed_files({.limit = 1000000, .source_only = true});
  std::vector<std::string> paths;
  paths.reserve(listing.files.size());
  for (const kit::Json& file : listing.files) paths.push_back(_norm(file.value("path", std::string())));
  return paths;
}

// Share of a file's rank that flows along its dependencies; the remaining 0.15 is spread evenly
// over all files.
constexpr double kDamping = 0.85;
// A fixed number of rounds with no convergence test, so the work done depends only on the graph.
constexpr int kIterations = 20;

}  // namespace

// ---- label rules and gate -------------------------------------------------------

bool _diagram_is_meaningful(const std::optional<std::string>& text, int64_t min_edges) {
  // Absent or empty text fails even when `min_edges` is 0.
  if (!text || text->empty()) return false;
  // "-->" and "<|--" cannot overlap each other or themselves in a way that
  // matters: count left to right, resuming after each match, as a regex scan
  // over the alternation does.
  int64_t count = 0;
  const std::string& s = *text;
  for (size_t i = 0; i < s.size();) {
    // compare() clamps at the end of the text, so a short tail is simply unequal and needs no
    // bounds check. "<|-->" counts once: "<|--" matches first and the scan resumes at ">".
    if (s.compare(i, 3, "-->") == 0) {
      ++count;
      i += 3;
    } else if (s.compare(i, 4, "<|--") == 0) {
      ++count;
      i += 4;
    } else {
      ++i;
    }
  }
  return count >= min_edges;
}

// Trailing slashes go before the base name is cut, so "src/app/" gives "app"; a path of slashes
// alone ends up empty and becomes "file".
std::string _file_label(std::string_view path) {
  std::string s = _norm(path);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (const size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  for (char& c : s) {
    if (c == '"' || c == '`') c = '\'';
    // A file name is repository text inside a quoted node label, which
    // Mermaid renders as HTML: angle brackets must not open a tag.
    if (c == '<' || c == '>') c = '_';
  }
  return s.empty() ? "file" : s;
}

// The "/" cut comes before the "." cut: "pkg/mod.Class" gives "Class", while "a.b/c" gives "c"
// because the dot lies in the part already removed. A name that ends in "." leaves nothing and
// becomes "n".
std::string _short(std::string_view name) {
  std::string s = _norm(name);
  if (const size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  if (const size_t dot = s.rfind('.'); dot != std::string::npos) s = s.substr(dot + 1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // isalnum takes only unsigned char values or EOF; a plain char may be negative for bytes of
    // 0x80 and above.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (std::isalnum(c) || c == '_') ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per code point: skip the continuation bytes of a UTF-8
    // sequence (a stray byte counts as one code point of its own).
    out += '_';
    // The two bytes of "é" (C3 A9) give one "_": C3 writes it and A9 is skipped.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return out.empty() ? "n" : out;
}

// Every name starts with its last part, and those that collide grow leftwards together.
// "django/utils" and "db/utils" both begin as "utils", then become "django/utils" and "db/utils"
// in the second round.
std::vector<std::string> _distinct_labels(const std::vector<std::string>& names) {
  // Each name as its parts and the separators between them.
  struct Split {
    std::vector<std::string> parts;
    // seps[k] stands between parts[k] and parts[k + 1], so once a name is split there is one
    // separator fewer than parts.
    std::string seps;
  };
  std::vector<Split> split;
  for (const std::string& name : names) {
    Split one;
    std::string part;
    for (const char c : _norm(name)) {
      if (c == '/' || c == '.') {
        // Empty parts are dropped along with their separator, so "a//b" splits like "a/b" and a
        // leading "/" adds nothing.
        if (!part.empty()) {
          one.parts.push_back(std::move(part));
          one.seps += c;
        }
        // `part` may have been moved from, which leaves its content unspecified; clear() makes it
        // usable again.
        part.clear();
      } else {
        part += c;
      }
    }
    // An empty name, or one made of separators alone, still gets one empty part, because `label`
    // reads parts[first] without a check. _short turns that part into "n".
    if (!part.empty() || one.parts.empty()) {
      one.parts.push_back(std::move(part));
    } else {
      // The name ended in a separator, which has no part after it: "a/" keeps the part "a" and no
      // separator.
      one.seps.pop_back();
    }
    split.push_back(std::move(one));
  }
  const auto label = [&](size_t i, size_t depth) {
    const Split& one = split[i];
    const size_t first = one.parts.size() - std::min(depth, one.parts.size());
    std::string out = _short(one.parts[first]);
    for (size_t p = first + 1; p < one.parts.size(); ++p) out += std::string(1, one.seps[p - 1]) + _short(one.parts[p]);
    return out;
  };
  std::vector<size_t> depth(names.size(), 1);
  std::vector<std::string> labels(names.size());
  // Ends because each further round needs some depth to grow, and a depth stops at its name's part
  // count. For "utils" and "db/utils" only the second can grow, which is enough to part them.
  for (bool grew = true; grew;) {
    grew = false;
    std::map<std::string, size_t> uses;
    // All labels are counted before any depth changes, so every name in a collision that still has
    // parts left grows in the same round.
    for (size_t i = 0; i < names.size(); ++i) ++uses[labels[i] = label(i, depth[i])];
    for (size_t i = 0; i < names.size(); ++i) {
      if (uses[labels[i]] > 1 && depth[i] < split[i].parts.size()) {
        ++depth[i];
        grew = true;
      }
    }
  }
  std::map<std::string, size_t> taken;
  for (std::string& l : labels) {
    if (const size_t n = ++taken[l]; n > 1) l += "_" + std::to_string(n);
  }
  return labels;
}

// The path as second key matters because equal scores are common: files nobody depends on all get
// the same base score.
std::vector<std::string> files_by_rank(const PageRankMap& ranks) {
  std::vector<std::pair<std::string, double>> items(ranks.begin(), ranks.end());
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.first));
  return out;
}

// ---- object, sources, caches -------------------------------------------------------

WikiGraph::WikiGraph(Repository& repository, std::filesystem::path repo_root, WikiGraphSettings settings,
                     WikiGraphSources sources, const LLMClient* llm_client)
    : repository_(repository),
      repo_root_(std::move(repo_root)),
      settings_(settings),
      sources_(std::move(sources)),
      llm_client_(llm_client) {}

void WikiGraph::reset_caches() {
  std::lock_guard lock(cache_mutex_);
  // Ranks and module edges are derived from the dependents map, so the three are dropped under one
  // lock; keeping one would mix two states of the index.
  file_deps_cache_.reset();
  pagerank_cache_.reset();
  mod_edges_cache_.reset();
}

void WikiGraph::reset_module_edges() {
  std::lock_guard lock(cache_mutex_);
  // The dependents map and the ranks stay, so the next _module_edges call derives its edges from
  // the dependents map that is cached, if there is one.
  mod_edges_cache_.reset();
}

std::vector<std::string> WikiGraph::_production_paths() const {
  if (sources_.production_paths) return sources_.production_paths();
  // `include_tests` matters only on this fallback; a supplied source has already decided what
  // counts as production.
  return production_paths(_indexed_source_paths(repository_), settings_.include_tests);
}

std::vector<std::string> WikiGraph::_source_files() const {
  if (sources_.source_files) return sources_.source_files();
  return _indexed_source_paths(repository_);
}

std::vector<ComponentInfo> WikiGraph::_prod_components() const {
  if (sources_.prod_components) return sources_.prod_components();
  if (settings_.include_tests) return repository_.get_all_components(false);
  std::vector<ComponentInfo> kept;
  for (ComponentInfo& component : repository_.get_all_components(true)) {
    // Moving out of the loop's range is fine: it is a temporary that lives until the loop ends.
    if (component.layer != "test" && component.file_count > 0) kept.push_back(std::move(component));
  }
  // When the filter removes everything, as with a repository of tests alone, the unfiltered list
  // is returned so that there is still something to draw.
  return kept.empty() ? repository_.get_all_components(false) : kept;
}

std::vector<ComponentDependency> WikiGraph::_prod_component_deps() const {
  if (sources_.prod_component_deps) return sources_.prod_component_deps();
  if (settings_.include_tests) return repository_.get_component_dependencies({});
  return repository_.get_component_dependencies({.exclude_layers = {"test"}, .exclude_test_files = true});
}

int64_t WikiGraph::_answer_budget() const {
  if (sources_.answer_budget) return sources_.answer_budget();
  // The floor applies to the setting only: 200 becomes 1000 and 16000 stays, while a source's
  // value is returned as it is.
  return std::max<int64_t>(1000, settings_.answer_budget);
}

// ---- file dependency graph ------------------------------------------------------

std::shared_ptr<const DependentsMap> WikiGraph::_file_dependents_map() {
  // _file_pagerank and _module_edges call this with the mutex already held, which is why it must
  // be recursive.
  std::lock_guard lock(cache_mutex_);
  if (file_deps_cache_) return file_deps_cache_;
  auto deps = std::make_shared<DependentsMap>();
  // The keys are laid down first and define the node set. The edge loop then adds only dependents
  // that are keys themselves, and the index.at and labels.at lookups further on rely on that.
  for (const std::string& path : _production_paths()) deps->emplace(_norm(path), std::vector<std::string>{});
  for (const auto& [dependent, target] : repository_.get_file_dependency_edges()) {
    const std::string d = _norm(dependent);
    const std::string t = _norm(target);
    if (d == t || !deps->contains(d)) continue;
    // The edge (a.py, b.py) means a.py depends on b.py, so a.py joins the list under b.py.
    if (auto it = deps->find(t); it != deps->end()) it->second.push_back(d);
  }
  // Distinct pairs can still repeat once two stored spellings normalise to
  // one path; the lists are sorted so that every later walk is ordered.
  for (auto& [path, list] : *deps) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  file_deps_cache_ = std::move(deps);
  return file_deps_cache_;
}

std::shared_ptr<const DependentsMap> WikiGraph::_loaded_file_dependents_map() {
  // Another thread may be replacing the pointer, and copying a shared_ptr during a write to it is
  // a data race.
  std::lock_guard lock(cache_mutex_);
  return file_deps_cache_;
}

std::shared_ptr<const PageRankMap> WikiGraph::_file_pagerank() {
  std::lock_guard lock(cache_mutex_);
  if (pagerank_cache_) return pagerank_cache_;
  const std::shared_ptr<const DependentsMap> deps = _file_dependents_map();
  // Nodes in path order (the map's order), so the sums are always taken in
  // the same order and the scores are bit-for-bit repeatable.
  std::vector<const std::string*> nodes;
  // The views and the node pointers refer to keys inside the dependents map, which `deps` keeps
  // alive even if the cache is reset meanwhile.
  std::unordered_map<std::string_view, size_t> index;
  nodes.reserve(deps->size());
  for (const auto& [path, list] : *deps) {
    index.emplace(path, nodes.size());
    nodes.push_back(&path);
  }
  const size_t n = nodes.size();
  std::vector<std::vector<size_t>> outgoing(n);
  for (const auto& [path, list] : *deps) {
    const size_t p = index.at(path);
    // Turns the map round: it lists who depends on a path, whereas rank flows from each dependent
    // `d` to the file it depends on.
    for (const std::string& d : list) outgoing[index.at(d)].push_back(p);
  }
  auto ranks = std::make_shared<PageRankMap>();
  // An empty graph is cached as a real result, and leaving here also avoids dividing by zero
  // below.
  if (n == 0) {
    pagerank_cache_ = std::move(ranks);
    return pagerank_cache_;
  }
  const double nd = static_cast<double>(n);
  std::vector<double> rank(n, 1.0 / nd);
  std::vector<double> next(n);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    // Files that depend on nothing have nowhere to pass their rank. Spreading it over all files
    // keeps the total at 1.
    double dangling = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (outgoing[i].empty()) dangling += rank[i];
    }
    dangling /= nd;
    // With two files where A depends on B, both start at 0.5. B is dangling, so the base is 0.075
    // + 0.85 * 0.25 = 0.2875; A passes on 0.425, which leaves A at 0.2875 and B at 0.7125.
    std::fill(next.begin(), next.end(), (1.0 - kDamping) / nd + kDamping * dangling);
    for (size_t d = 0; d < n; ++d) {
      if (outgoing[d].empty()) continue;
      const double share = kDamping * rank[d] / static_cast<double>(outgoing[d].size());
      for (size_t p : outgoing[d]) next[p] += share;
    }
    rank.swap(next);
  }
  // Nodes are in path order, so the end is the right hint for every insertion.
  for (size_t i = 0; i < n; ++i) ranks->emplace_hint(ranks->end(), *nodes[i], rank[i]);
  pagerank_cache_ = std::move(ranks);
  return pagerank_cache_;
}

std::shared_ptr<const ModuleEdgeSet> WikiGraph::_module_edges() {
  std::lock_guard lock(cache_mutex_);
  if (mod_edges_cache_) return mod_edges_cache_;
  const std::shared_ptr<const DependentsMap> deps = _file_dependents_map();
  std::unordered_map<std::string_view, std::string> labels;
  labels.reserve(deps->size());
  for (const auto& [path, list] : *deps) labels.emplace(path, _subsystem(path));
  auto edges = std::make_shared<ModuleEdgeSet>();
  for (const auto& [path, list] : *deps) {
    const std::string& target = labels.at(path);
    for (const std::string& d : list) {
      const std::string& source = labels.at(d);
      // Many file edges between the same two subsystems collapse into one pair, and edges inside a
      // subsystem are left out.
      if (source != target) edges->emplace(source, target);
    }
  }
  mod_edges_cache_ = std::move(edges);
  return mod_edges_cache_;
}

// The label is normally the parent directory: "src/a/b/c.py" gives "b". Files directly in "src" or
// one level below it are "core", so "src/x.py" and "src/pkg/x.py" share a label, and a bare
// "main.py" is "root".
std::string WikiGraph::_subsystem(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `<=` lets a trailing "/" yield one last empty part, which is dropped; after the final part
  // `start` is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  const size_t n = parts.size();
  if (n < 2) return "root";
  if (parts[n - 2] == "src") return "core";
  if (n >= 3 && parts[n - 3] == "src") return "core";
  return std::string(parts[n - 2]);
}

}  // namespace zn
