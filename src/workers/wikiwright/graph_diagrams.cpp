// The deterministic diagrams of a wiki page: which ones a page gets, the
// module's internal file graph, the system and module data flow with the
// outside systems, the component graph and the class diagram. None calls a
// model; every sort has a total key, so one index always gives one text.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/wikicheck/wikicheck.hpp"
#include "workers/wikiwright/graph.hpp"

namespace zn {

namespace {

std::string _join_lines(const std::vector<std::string>& lines) { return kit::join(lines, "\n"); }

// Labels are placed between the quotes unescaped, so callers pass fixed text or labels already
// cleaned by _short, _file_label or _distinct_labels.
std::string _box(const std::string& id, const std::string& label) { return "    " + id + "[\"" + label + "\"]"; }
std::string _stadium(const std::string& id, const std::string& label) { return "    " + id + "([\"" + label + "\"])"; }
// The "-->" written here is what _diagram_is_meaningful counts, so another arrow style would make
// flow diagrams fail the gate.
std::string _arrow(const std::string& from, const std::string& to) { return "    " + from + " --> " + to; }

constexpr size_t kModuleDiagramNodes = 12;
// Bounds the arrows between subsystems only; arrows to outside systems come on top.
constexpr size_t kSystemDataflowEdges = 30;
// More subsystems than this make a strip no reader can follow: the system
// flow then shows this many, the most connected.
constexpr size_t kSystemDataflowNodes = 20;
// Applied to providers and consumers separately, so a module page shows up to twelve neighbours.
constexpr size_t kModuleNeighbours = 6;
constexpr size_t kComponentNodes = 25;
constexpr size_t kClassDiagramClasses = 15;

// A class diagram's name for a class: the statement keywords Mermaid's class
// diagram parser never takes as a class name get a trailing "_".
std::string _class_node(std::string name) {
  // The match is exact and case-sensitive: "note" becomes "note_", while "Note" stays as it is.
  static const std::set<std::string, std::less<>> keywords{"call",         "callback",  "class",    "classDef",
                                                           "classDiagram", "click",     "cssClass", "href",
                                                           "link",         "namespace", "note",     "style"};
  if (keywords.contains(name)) name += "_";
  return name;
}

// The symbol kinds a class diagram draws.
const std::set<std::string, std::less<>>& _CLASS_KINDS() {
  // Wider than the kinds the context pack is asked to prefer: enums and structs that turn up in
  // the pack are drawn too.
  static const std::set<std::string, std::less<>> kinds{"class", "enum", "interface", "struct"};
  return kinds;
}

}  // namespace

const std::vector<WikiGraph::ExternalHint>& WikiGraph::_EXTERNAL_HINTS() {
  // Needles are searched for anywhere in a lower-cased base name, so they must be lower case
  // themselves; "gitstore.py" hits "git". The direction is seen from the system: "in" draws the
  // arrow from the outside system to the subsystem, "out" the other way.
  static const std::vector<ExternalHint> hints{
      {"llm", "LLM API", "out"},     {"embedding", "Embeddings API", "out"}, {"git", "Git", "out"},
      {"watch", "Filesystem", "in"}, {"monitor", "Filesystem", "in"},        {"cli", "CLI", "in"},
      {"mcp", "MCP Client", "in"},   {"stdio", "MCP Client", "in"},
  };
  return hints;
}

const std::set<std::string, std::less<>>& WikiGraph::_NOISE_SUBS() {
  // Compared whole with the labels _subsystem returns, so "tests" is left out but "tests_util" is
  // not. "root" stands for files that have no parent directory.
  static const std::set<std::string, std::less<>> subs{"docs",    "examples", "integration", "root",
                                                       "scripts", "testing",  "tests",       "unit"};
  return subs;
}

// ---- page diagram set -------------------------------------------------------------

std::vector<DiagramPair> WikiGraph::_build_diagrams(const PagePlan& plan) {
  std::vector<std::pair<std::string, std::optional<std::string>>> candidates;
  // Other project-level pages match no branch and get no diagrams.
  if (plan.level == "project" && plan.page_id == "architecture") {
    // Both builders run before any filtering, in display order.
    std::optional<std::string> components = _component_graph();
    std::optional<SystemFlow> flow = _system_flow();
    candidates.emplace_back("Component Dependencies", std::move(components));
    std::string heading = "System Data Flow";
    // The reader is told when the flow is only a part: 20 shown of 34 gives "System Data Flow (the
    // 20 most connected of 34 subsystems)". A complete flow keeps the plain heading.
    if (flow && flow->shown < flow->total) {
      heading +=
          " (the " + std::to_string(flow->shown) + " most connected of " + std::to_string(flow->total) + " subsystems)";
    }
    candidates.emplace_back(std::move(heading),
                            flow ? std::optional<std::string>(std::move(flow->text)) : std::nullopt);
  } else if (plan.level == "data") {
    candidates.emplace_back("Class Diagram", _class_diagram(plan));
  } else if (plan.level == "dependencies") {
    candidates.emplace_back("Component Dependencies", _component_graph());
  } else if (plan.level == "errors") {
    candidates.emplace_back("Error Hierarchy", _class_diagram(plan));
  } else if (plan.level == "module") {
    std::string heading = "Module Dependencies";
    std::optional<std::string> dependencies = _module_diagram(plan);
    // The gate is asked early here because its answer picks the replacement. One arrow between two
    // files is below the default of two, so such a module gets the class diagram, which must
    // itself pass the gate below.
    if (!_diagram_is_meaningful(dependencies)) {
      // A module without internal structure shows its classes instead.
      heading = "Class Diagram";
      dependencies = _class_diagram(plan);
    }
    std::optional<std::string> flow = _module_dataflow(plan);
    candidates.emplace_back(std::move(heading), std::move(dependencies));
    candidates.emplace_back("Data Flow", std::move(flow));
  }
  std::vector<DiagramPair> out;
  for (auto& [heading, text] : candidates) {
    // The one gate for every page level: a diagram with fewer than two arrows is dropped with its
    // heading. A class diagram whose classes have no drawn parents therefore never reaches a page.
    if (text && !text->empty() && _diagram_is_meaningful(text)) out.emplace_back(std::move(heading), std::move(*text));
  }
  return out;
}

std::optional<std::string> WikiGraph::_module_diagram(const PagePlan& plan) {
  std::vector<std::string> files;
  files.reserve(plan.source_files.size());
  for (const std::string& path : plan.source_files) files.push_back(_norm(path));
  const std::set<std::string> file_set(files.begin(), files.end());
  // Counts distinct paths, since the plan may list a file twice; a single file has no internal
  // edge to show.
  if (file_set.size() < 2) return std::nullopt;

  // (a, b): a symbol of file a references a symbol of file b. The ordered set
  // is the sort by first path, then second.
  std::set<std::pair<std::string, std::string>> edges;
  // A pass that ranked the files holds every production file's dependents
  // (the same evidence-backed edges); a page whose files are all among them
  // reads its edges there instead of querying file by file.
  const std::shared_ptr<const DependentsMap> known = _loaded_file_dependents_map();
  // All or nothing: one page file missing from the map sends every file to the repository. That
  // also makes the at(f) lookup below certain to succeed.
  const bool mapped =
      known && std::all_of(file_set.begin(), file_set.end(), [&](const std::string& f) { return known->contains(f); });
  for (const std::string& f : files) {
    if (mapped) {
      for (const std::string& d : known->at(f)) {
        // `d` depends on `f`, so the pair is stored as (dependent, dependency); files outside the
        // page are left out.
        if (d != f && file_set.contains(d)) edges.emplace(d, f);
      }
      continue;
    }
    for (const kit::Json& row : repository_.get_file_dependencies(f)) {
      // A row without a text "file" member yields an empty path instead of throwing, and an empty
      // path is normally not among the page's files.
      const kit::Json* file = row.is_object() && row.contains("file") ? &row.at("file") : nullptr;
      const std::string d = file && file->is_string() ? _norm(file->get<std::string>()) : std::string();
      if (d != f && file_set.contains(d)) edges.emplace(d, f);
    }
  }
  if (edges.empty()) return std::nullopt;

  std::vector<std::string> nodes;
  std::map<std::string, std::string> ids;
  // Files get ids in the order the sorted edges first name them, and the id number is the position
  // in `nodes`. Once twelve are placed, later files get neither id nor box.
  const auto collect = [&](const std::string& path) {
    if (nodes.size() >= kModuleDiagramNodes || ids.contains(path)) return;
    ids.emplace(path, "f" + std::to_string(nodes.size()));
    nodes.push_back(path);
  };
  for (const auto& [a, b] : edges) {
    collect(a);
    collect(b);
  }
  std::vector<std::string> lines{"graph TD"};
  for (const std::string& node : nodes) lines.push_back(_box(ids.at(node), _file_label(node)));
  // All edges are walked, but those touching a file beyond the node limit are skipped, because
  // Mermaid would otherwise invent a box for an unknown id. Arrows run from the dependent to its
  // dependency here, the reverse of the data-flow diagrams.
  for (const auto& [a, b] : edges) {
    const auto ia = ids.find(a);
    const auto ib = ids.find(b);
    if (ia != ids.end() && ib != ids.end()) lines.push_back(_arrow(ia->second, ib->second));
  }
  return _join_lines(lines);
}

// ---- data flow and outside systems ----------------------------------------------------

std::vector<ExternalSystem> WikiGraph::_external_systems() {
  // The set removes repeats and fixes the order by label, subsystem and direction. The file
  // "storage/watch_monitor.py" hits two needles but adds Filesystem once, plus SQLite for its
  // directory.
  std::set<ExternalSystem> found;
  for (const std::string& raw : _source_files()) {
    const std::string path = _norm(raw);
    const size_t slash = path.rfind('/');
    const std::string base = kit::to_lower(slash == std::string::npos ? path : path.substr(slash + 1));
    const std::string subsystem = _subsystem(path);
    // No early exit: one file name may point to several outside systems.
    for (const ExternalHint& hint : _EXTERNAL_HINTS()) {
      if (base.find(hint.needle) != std::string::npos) {
        found.emplace(std::string(hint.label), subsystem, std::string(hint.direction));
      }
    }
    if (subsystem == "storage" || base.find("sqlite") != std::string::npos || kit::ends_with(base, "_db.py")) {
      found.emplace("SQLite", subsystem, "out");
    }
  }
  return {found.begin(), found.end()};
}

// For callers that want the text alone; the counts of shown and total subsystems are dropped.
std::optional<std::string> WikiGraph::_system_dataflow() {
  std::optional<SystemFlow> flow = _system_flow();
  if (!flow) return std::nullopt;
  return std::move(flow->text);
}

std::optional<WikiGraph::SystemFlow> WikiGraph::_system_flow() {
  const std::shared_ptr<const ModuleEdgeSet> edges = _module_edges();
  const auto& noise = _NOISE_SUBS();
  // The set's order is the sort by (a, b) the diagram needs.
  std::vector<std::pair<std::string, std::string>> kept;
  std::set<std::string> subsystems;
  // Counts distinct subsystem edges in both directions, not file references. Two subsystems that
  // depend on each other add two to each one's degree.
  std::map<std::string, size_t> degree;
  for (const auto& [a, b] : *edges) {
    // One noisy end is enough to drop the edge, so a subsystem linked only to noise disappears
    // from the flow and from `total`.
    if (noise.contains(a) || noise.contains(b)) continue;
    kept.emplace_back(a, b);
    subsystems.insert(a);
    subsystems.insert(b);
    ++degree[a];
    ++degree[b];
  }
  if (subsystems.empty()) return std::nullopt;
  SystemFlow flow;
  // Taken before the cut below, so the heading can compare it with `shown`.
  flow.total = subsystems.size();

  if (subsystems.size() > kSystemDataflowNodes) {
    // The most connected subsystems (ties by label), the arrows among them,
    // and only the subsystems those arrows reach: no box stands alone.
    std::vector<std::string> ranked(subsystems.begin(), subsystems.end());
    // `ranked` starts in label order and the sort is stable, which is what settles ties by label.
    // Each name is already a key of `degree`, so the lookups insert nothing.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](const std::string& x, const std::string& y) { return degree[x] > degree[y]; });
    const std::set<std::string> top(ranked.begin(), ranked.begin() + kSystemDataflowNodes);
    std::erase_if(kept, [&](const auto& pair) { return !top.contains(pair.first) || !top.contains(pair.second); });
    // The arrows must be cut before the subsystems are collected again, or a box whose arrows were
    // all removed would remain. The first 30 in label order stay, so `shown` can come out below
    // 20.
    if (kept.size() > kSystemDataflowEdges) kept.resize(kSystemDataflowEdges);
    subsystems.clear();
    for (const auto& [a, b] : kept) {
      subsystems.insert(a);
      subsystems.insert(b);
    }
    // The best-connected subsystems may have arrows only to others outside the top set, which
    // leaves nothing to draw.
    if (subsystems.empty()) return std::nullopt;
  }
  flow.shown = subsystems.size();

  std::map<std::string, std::string> ids;
  std::vector<std::string> lines{"flowchart LR"};
  for (const std::string& subsystem : subsystems) {
    // The id uses the size before insertion, so the boxes are s0, s1 and so on in label order.
    const std::string id = "s" + std::to_string(ids.size());
    ids.emplace(subsystem, id);
    lines.push_back(_box(id, _short(subsystem)));
  }
  // Arrows run with the data: from the depended-on subsystem to its user.
  for (size_t i = 0; i < kept.size() && i < kSystemDataflowEdges; ++i) {
    // The pair (api, storage) says that api depends on storage, and is drawn as storage --> api.
    lines.push_back(_arrow(ids.at(kept[i].second), ids.at(kept[i].first)));
  }
  std::map<std::string, std::string> outside;
  for (const auto& [label, subsystem, direction] : _external_systems()) {
    const auto sub = ids.find(subsystem);
    // An outside system is drawn only through a subsystem that has a box; one tied solely to
    // hidden subsystems does not appear.
    if (sub == ids.end()) continue;
    auto it = outside.find(label);
    // The box is written at the first arrow that needs it, so an outside system used by several
    // subsystems has one box and none stands without an arrow.
    if (it == outside.end()) {
      it = outside.emplace(label, "x" + std::to_string(outside.size())).first;
      lines.push_back(_stadium(it->second, label));
    }
    lines.push_back(direction == "in" ? _arrow(it->second, sub->second) : _arrow(sub->second, it->second));
  }
  flow.text = _join_lines(lines);
  return flow;
}

std::optional<std::string> WikiGraph::_module_dataflow(const PagePlan& plan) {
  const std::shared_ptr<const ModuleEdgeSet> edges = _module_edges();
  // A page's files may span several subsystems; all of them are merged into the single node "M".
  std::set<std::string> own;
  for (const std::string& path : plan.source_files) {
    std::string label = _subsystem(_norm(path));
    if (!label.empty()) own.insert(std::move(label));
  }
  if (own.empty()) return std::nullopt;
  const auto& noise = _NOISE_SUBS();
  const auto neighbour = [&](const std::string& s) { return !own.contains(s) && !noise.contains(s); };
  std::set<std::string> providers;
  std::set<std::string> consumers;
  for (const auto& [a, b] : *edges) {
    // For an edge (a, b), where a depends on b: if a is the page's own, b provides data to it; if
    // b is its own, a consumes from it. A subsystem can be both, and then gets one box on each
    // side.
    if (own.contains(a) && neighbour(b)) providers.insert(b);
    if (own.contains(b) && neighbour(a)) consumers.insert(a);
  }
  if (providers.empty() && consumers.empty()) return std::nullopt;

  // _short makes the title safe, so "Storage Layer" is shown as "Storage_Layer". "M" cannot clash
  // with the neighbours' ids, which start with "p" or "c".
  std::vector<std::string> lines{"flowchart LR", _stadium("M", _short(plan.title))};
  size_t i = 0;
  // The first six in label order are taken; the strength of the link plays no part.
  for (auto it = providers.begin(); it != providers.end() && i < kModuleNeighbours; ++it, ++i) {
    const std::string id = "p" + std::to_string(i);
    lines.push_back(_box(id, _short(*it)));
    lines.push_back(_arrow(id, "M"));
  }
  // Consumers count from zero again, so six providers do not use up the consumers' places.
  i = 0;
  for (auto it = consumers.begin(); it != consumers.end() && i < kModuleNeighbours; ++it, ++i) {
    const std::string id = "c" + std::to_string(i);
    lines.push_back(_box(id, _short(*it)));
    lines.push_back(_arrow("M", id));
  }
  return _join_lines(lines);
}

// ---- component graph and class diagram ---------------------------------------------------

std::optional<std::string> WikiGraph::_component_graph() {
  std::vector<ComponentDependency> deps = _prod_component_deps();
  const std::vector<ComponentInfo> components = _prod_components();
  // Strongest first, as listed; equal counts by name, so that a store which
  // returns ties in any order still draws one text.
  std::stable_sort(deps.begin(), deps.end(), [](const ComponentDependency& a, const ComponentDependency& b) {
    if (a.count != b.count) return a.count > b.count;
    return std::tie(a.source, a.target) < std::tie(b.source, b.target);
  });
  std::vector<std::string> names;
  std::map<std::string, std::string> ids;
  // Ignores empty names, repeats and anything past the 25th name. Names are identified by their
  // full text; the shortened labels are for display only.
  const auto add = [&](const std::string& name) {
    if (name.empty() || names.size() >= kComponentNodes || ids.contains(name)) return;
    ids.emplace(name, "c" + std::to_string(names.size()));
    names.push_back(name);
  };
  // Listed components claim places first; names known only from dependencies fill what is left,
  // strongest dependency first.
  for (const ComponentInfo& component : components) add(component.name);
  for (const ComponentDependency& dep : deps) {
    add(dep.source);
    add(dep.target);
  }
  if (names.empty()) return std::nullopt;

  std::vector<std::string> lines{"graph TD"};
  // Components of one name in different places ("django/utils" and
  // "db/utils") get labels that tell them apart.
  const std::vector<std::string> labels = _distinct_labels(names);
  for (size_t i = 0; i < names.size(); ++i) lines.push_back(_box(ids.at(names[i]), labels[i]));
  std::set<std::pair<std::string, std::string>> drawn;
  for (const ComponentDependency& dep : deps) {
    const auto source = ids.find(dep.source);
    const auto target = ids.find(dep.target);
    // Either end may have missed the node limit, and a component's dependency on itself is not
    // drawn.
    if (source == ids.end() || target == ids.end() || dep.source == dep.target) continue;
    // If a pair is listed more than once, only its first and strongest entry gives an arrow.
    if (!drawn.emplace(dep.source, dep.target).second) continue;
    lines.push_back(_arrow(source->second, target->second));
  }
  return _join_lines(lines);
}

std::optional<std::string> WikiGraph::_class_diagram(const PagePlan& plan) {
  // A fresh builder per page: no pack state is shared between pages.
  ContextBuilder builder(repository_);
  // The page's topic is the search task. Snippets are left out because only each symbol's kind and
  // qualified name are read below.
  const ContextPack pack = builder.build_context_pack({.task = plan.topic,
                                                       .token_budget = _answer_budget(),
                                                       .include_snippets = false,
                                                       .prefer_kinds = std::vector<std::string>{"class", "interface"},
                                                       .source_only = true});
  std::vector<std::string> fqns;
  for (const kit::Json& symbol : pack.symbols) {
    // Keeps the first fifteen usable classes in the pack's order; symbols skipped below do not use
    // up a place.
    if (fqns.size() >= kClassDiagramClasses) break;
    if (!symbol.is_object()) continue;
    const kit::Json* kind = symbol.contains("kind") ? &symbol.at("kind") : nullptr;
    const kit::Json* fqn = symbol.contains("fqn") ? &symbol.at("fqn") : nullptr;
    // `prefer_kinds` above states a preference; this test is what keeps functions and other
    // symbols out of the diagram.
    if (!kind || !kind->is_string() || !_CLASS_KINDS().contains(kind->get<std::string>())) continue;
    if (!fqn || !fqn->is_string() || fqn->get<std::string>().empty()) continue;
    fqns.push_back(fqn->get<std::string>());
  }
  if (fqns.empty()) return std::nullopt;

  // Returns "" for a missing or non-text member. Callers check that the value is an object first.
  const auto text_of = [](const kit::Json& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<std::string> lines{"classDiagram"};
  std::set<std::string> classes;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const std::string& fqn : fqns) {
    const std::string child = _class_node(_short(fqn));
    // Classes are told apart by short name only: "a.User" and "b.User" share one "User" line, and
    // the parents of both attach to it.
    if (classes.insert(child).second) lines.push_back("    class " + child);
    kit::Json hierarchy;
    try {
      // Depth 1 gives direct parents only. A longer chain shows up when the parent is itself among
      // the chosen classes.
      hierarchy = repository_.get_type_hierarchy({.fqn = fqn, .direction = "ancestors", .depth = 1});
    } catch (const std::exception&) {
      // One class whose hierarchy cannot be read is drawn without parents.
      continue;
    }
    // An answer of another shape is treated like a failed query: the class stays, without parents.
    if (!hierarchy.is_object() || !hierarchy.contains("ancestors") || !hierarchy.at("ancestors").is_array()) continue;
    for (const kit::Json& ancestor : hierarchy.at("ancestors")) {
      if (!ancestor.is_object()) continue;
      const std::string name = text_of(ancestor, "name");
      const std::string ancestor_fqn = text_of(ancestor, "fqn");
      if (name.empty() && ancestor_fqn.empty()) continue;
      // Built the same way as `child`, so a parent that is also a chosen class lands on the same
      // node. The qualified name is used only when the plain name is missing.
      const std::string parent = _class_node(_short(name.empty() ? ancestor_fqn : name));
      // Classes that share a short name can lead to the same pair; it is drawn once, which also
      // keeps repeats from inflating the arrow count of the gate.
      if (!pairs.emplace(parent, child).second) continue;
      // Mermaid declares a class at its first use in a relation, so the parent needs no "class"
      // line of its own.
      lines.push_back("    " + parent + " <|-- " + child);
    }
  }
  return _join_lines(lines);
}

}  // namespace zn
