// The reference walk: calls, method references, imports, imported modules,
// type uses and YAML aliases, read from the whole tree in pre-order, and the
// bases of declared types, which the symbol walk hands over; each (name,
// line, kind) once.
#include <algorithm>
#include <unordered_set>

#include "engines/treesitter/imports.hpp"
#include "engines/treesitter/nodes.hpp"
#include "kit/text.hpp"

namespace zn::ts {

namespace {

bool is_call_type(NodeType t) {
  switch (t) {
    case NodeType::call:
    case NodeType::call_expression:
    case NodeType::macro_invocation:
    case NodeType::invocation_expression:
    case NodeType::method_invocation:
    case NodeType::member_call_expression:
    case NodeType::function_call_expression:
      return true;
    default:
      return false;
  }
}

bool is_import_type(NodeType t) {
  switch (t) {
    case NodeType::import_statement:
    case NodeType::import_from_statement:
    case NodeType::import_declaration:
    case NodeType::using_directive:
    case NodeType::use_declaration:
    case NodeType::require:
    case NodeType::require_expression:
    case NodeType::require_once_expression:
    case NodeType::include_expression:
    case NodeType::include_once_expression:
      return true;
    default:
      return false;
  }
}

bool is_type_ref_type(NodeType t) {
  switch (t) {
    case NodeType::type_identifier:
    case NodeType::generic_type:
    case NodeType::extends_clause:
    case NodeType::implements_clause:
    case NodeType::base_list:
      return true;
    default:
      return false;
  }
}

bool is_method_ref_type(NodeType t) {
  return t == NodeType::attribute || t == NodeType::member_expression || t == NodeType::member_access_expression;
}

// ------------------------------------------------------------ names

std::optional<std::string> get_call_name(ParseContext& ctx, TSNode node) {
  TSNode function = ctx.child_by_field(node, ctx.profile.field_function());
  if (!is_null(function)) {
    NodeType t = ctx.type_of(function);
    if (t == NodeType::identifier) return ctx.node_text(function);
    if (t == NodeType::attribute) {
      TSNode attr = ctx.child_by_field(function, ctx.profile.field_attribute());
      if (!is_null(attr)) return ctx.node_text(attr);
    }
  }
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (t == NodeType::identifier) return ctx.node_text(child);
    if (t == NodeType::member_expression || t == NodeType::member_access_expression || t == NodeType::attribute) {
      TSNode attr = ctx.child_by_field(child, ctx.profile.field_attribute());
      if (!is_null(attr)) return ctx.node_text(attr);
      for (TSNode inner : ctx.children(child)) {
        NodeType it = ctx.type_of(inner);
        if (it == NodeType::property_identifier || it == NodeType::identifier || it == NodeType::name) {
          return ctx.node_text(inner);
        }
      }
    }
  }
  return std::nullopt;
}

// A call of a name standing alone, in a language where such a name never
// reaches a method: Python (whose methods are reached through `self` or a
// class) and JavaScript and TypeScript (through `this` or an object).
bool is_bare_call(ParseContext& ctx, TSNode node) {
  switch (ctx.lang()) {
    case Lang::python:
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx:
      break;
    default:
      return false;
  }
  TSNode function = ctx.child_by_field(node, ctx.profile.field_function());
  return !is_null(function) && ctx.type_of(function) == NodeType::identifier;
}

std::optional<std::string> get_attribute_name(ParseContext& ctx, TSNode node) {
  for (TSFieldId field : {ctx.profile.field_attribute(), ctx.profile.field_property()}) {
    TSNode child = ctx.child_by_field(node, field);
    if (!is_null(child)) return ctx.node_text(child);
  }
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) == NodeType::property_identifier) return ctx.node_text(child);
  }
  return std::nullopt;
}

// The text after the last full stop (the whole text without one).
std::string last_part(const std::string& text) {
  size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

std::vector<std::string> get_import_names_generic(ParseContext& ctx, TSNode node) {
  std::vector<std::string> names;
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (t == NodeType::identifier || t == NodeType::dotted_name || t == NodeType::module_name || t == NodeType::name ||
        t == NodeType::qualified_name) {
      auto text = ctx.node_text(child);
      if (!text || text->empty()) continue;
      names.push_back(*text);
      if (text->find('.') != std::string::npos) names.push_back(last_part(*text));
    } else if (t == NodeType::import_specifier || t == NodeType::aliased_import) {
      for (TSNode inner : ctx.children(child)) {
        if (ctx.type_of(inner) != NodeType::identifier) continue;
        auto text = ctx.node_text(inner);
        if (text && !text->empty()) names.push_back(*text);
      }
    }
  }
  return names;
}

std::vector<std::string> get_import_names(ParseContext& ctx, TSNode node, NodeType type) {
  if (ctx.lang() != Lang::python || type != NodeType::import_from_statement) return get_import_names_generic(ctx, node);
  std::vector<std::string> names;
  bool seen_import = false;
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (t == NodeType::import_kw) {
      seen_import = true;
      continue;
    }
    if (!seen_import) continue;  // the module part before the keyword
    if (t == NodeType::dotted_name) {
      auto text = ctx.node_text(child);
      if (text && !text->empty()) names.push_back(last_part(*text));
    } else if (t == NodeType::aliased_import) {
      TSNode name = ctx.child_by_field(child, ctx.profile.field_name());
      if (is_null(name)) continue;
      auto text = ctx.node_text(name);
      if (text && !text->empty()) names.push_back(*text);
    }
  }
  if (!names.empty()) return names;
  return get_import_names_generic(ctx, node);
}

std::vector<std::string> get_import_modules(ParseContext& ctx, TSNode node, NodeType type) {
  std::vector<std::string> modules;
  if (ctx.lang() == Lang::python && type == NodeType::import_from_statement) {
    TSNode module = ctx.child_by_field(node, ctx.profile.field_module_name());
    if (!is_null(module)) {
      auto text = ctx.node_text(module);
      if (text && !text->empty()) modules.push_back(*text);
    }
    return modules;
  }
  for (TSNode child : ctx.children(node)) {
    TSNode candidate =
        ctx.type_of(child) == NodeType::aliased_import ? ctx.child_by_field(child, ctx.profile.field_name()) : child;
    if (is_null(candidate) || ctx.type_of(candidate) != NodeType::dotted_name) continue;
    auto text = ctx.node_text(candidate);
    if (text && !text->empty()) modules.push_back(*text);
  }
  return modules;
}

std::optional<std::string> get_type_name(ParseContext& ctx, TSNode node, NodeType type) {
  if (type == NodeType::type_identifier) return ctx.node_text(node);
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (t == NodeType::identifier || t == NodeType::type_identifier) return ctx.node_text(child);
  }
  return std::nullopt;
}

std::optional<std::string> get_yaml_alias_name(ParseContext& ctx, TSNode node) {
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) == NodeType::alias_name) return ctx.node_text(child);
  }
  return std::nullopt;
}

// ------------------------------------------------------------ the visits

}  // namespace

bool ReferenceCollector::record(std::string name, int64_t line, std::string_view kind, std::string scope) {
  std::string key;
  key.reserve(name.size() + kind.size() + scope.size() + 24);
  key.append(kind).push_back('\x1f');
  key.append(std::to_string(line)).push_back('\x1f');
  key.append(scope).push_back('\x1f');
  key.append(name);
  if (!seen_.insert(std::move(key)).second) return false;
  references_.push_back(ReferenceInfo{std::move(name), line, std::string(kind), std::move(scope)});
  return true;
}

void ReferenceCollector::record_if_named(std::optional<std::string> name, int64_t line, std::string_view kind) {
  if (name && !name->empty()) record(std::move(*name), line, kind);
}

void ReferenceCollector::record_bases(TSNode node, NodeType type, int64_t line, std::string_view declaring_fqn) {
  bases_.clear();
  spelled_at_.clear();
  inherited_bases(ctx_, node, type, bases_, spelled_at_);
  for (InheritedBase& base : bases_) {
    const bool bare = base.scope.empty();
    if (record(std::move(base.name), line, base.kind, std::move(base.scope)) && bare) {
      bare_bases_.emplace_back(references_.size() - 1, std::string(declaring_fqn));
    }
  }
  if (spelled_at_.empty()) return;
  // The bytes behind the walk are done with; the new ones lie ahead of it.
  base_bytes_.erase(base_bytes_.begin(), base_bytes_.begin() + static_cast<ptrdiff_t>(base_next_));
  base_next_ = 0;
  const auto middle = static_cast<ptrdiff_t>(base_bytes_.size());
  base_bytes_.insert(base_bytes_.end(), spelled_at_.begin(), spelled_at_.end());
  std::inplace_merge(base_bytes_.begin(), base_bytes_.begin() + middle, base_bytes_.end());
}

void ReferenceCollector::scope_bare_bases(const std::vector<Symbol>& symbols, std::string_view file_prefix) {
  if (bare_bases_.empty()) return;
  std::unordered_set<std::string_view> types;
  for (const Symbol& s : symbols) {
    if (SymbolKind::is_type(s.kind())) types.insert(s.fqn());
  }
  std::string candidate;
  for (const auto& [at, declaring] : bare_bases_) {
    ReferenceInfo& ref = references_[at];
    // The scopes around the declaring type, innermost first, out to the
    // file's top level; the type itself is not one of them.
    std::string_view scope = declaring;
    while (scope.size() > file_prefix.size()) {
      const size_t dot = scope.rfind('.');
      if (dot == std::string_view::npos || dot < file_prefix.size()) break;
      scope = scope.substr(0, dot);
      candidate.assign(scope).append(".").append(ref.name);
      if (candidate == declaring || types.count(candidate) == 0) continue;
      ref.scope.assign(".").append(scope.substr(std::min(scope.size(), file_prefix.size() + 1)));
      if (scope.size() <= file_prefix.size()) ref.scope = ".";
      break;
    }
    // Ruby looks a constant up in the modules and classes around the
    // declaration first (`class Thor; class Option < Argument` names
    // Thor::Argument, wherever that is declared): the enclosing names,
    // outermost first, after a caret.
    if (ref.scope.empty() && ctx_.lang() == Lang::ruby) {
      const size_t dot = declaring.rfind('.');
      if (dot != std::string::npos && dot > file_prefix.size()) {
        const size_t from = file_prefix.empty() ? 0 : file_prefix.size() + 1;
        ref.scope.assign("^").append(std::string_view(declaring).substr(from, dot - from));
      }
    }
  }
}

bool ReferenceCollector::spells_a_base(uint32_t start_byte) {
  while (base_next_ < base_bytes_.size() && base_bytes_[base_next_] < start_byte) ++base_next_;
  return base_next_ < base_bytes_.size() && base_bytes_[base_next_] == start_byte;
}

// `extract_from_node` for one node, without its children.
void ReferenceCollector::visit(TSNode node, NodeType type, const NodeType* parent_type) {
  const int64_t line = int64_t{start_row(node)} + 1;
  if (is_call_type(type)) {
    std::optional<std::string> name = get_call_name(ctx_, node);
    if (!name || name->empty()) return;
    record(std::move(*name), line, "call", is_bare_call(ctx_, node) ? std::string(BARE_CALL_SCOPE) : std::string());
  } else if (is_import_type(type)) {
    for (std::string& name : get_import_names(ctx_, node, type)) record(std::move(name), line, "import");
    if (reads_import_modules(ctx_.lang())) {
      // With the names the statement brings in from each module.
      for (ImportedModule& module : imported_modules(ctx_, node, type)) {
        record(std::move(module.module), line, IMPORT_MODULE_KIND, std::move(module.names));
      }
    } else {
      for (std::string& module : get_import_modules(ctx_, node, type)) {
        record(std::move(module), line, IMPORT_MODULE_KIND);
      }
    }
  } else if (is_type_ref_type(type)) {
    // A base of a declared type is recorded as such, not as a type use.
    if (spells_a_base(ts_node_start_byte(node))) return;
    record_if_named(get_type_name(ctx_, node, type), line, "type");
  } else if (ctx_.lang() == Lang::yaml && type == NodeType::alias) {
    record_if_named(get_yaml_alias_name(ctx_, node), line, "call");
  } else if (is_method_ref_type(type)) {
    // A member access that is itself the callee is covered by the call.
    if (parent_type == nullptr || is_call_type(*parent_type)) return;
    // A qualified base (`models.Model`) is the base alone, not a use of its name.
    if (spells_a_base(ts_node_start_byte(node))) return;
    record_if_named(get_attribute_name(ctx_, node), line, "call");
  }
}

}  // namespace zn::ts
