// The modules of import statements and the names each binds (see imports.hpp).
#include "engines/treesitter/imports.hpp"

#include <cstring>

namespace zn::ts {

namespace {

// Compares type names as strings, so it also works for types that NodeType does not list, such as
// import_clause and named_imports. The null test comes first, so a field left out just compares
// false.
bool is(TSNode node, const char* type) { return !ts_node_is_null(node) && std::strcmp(ts_node_type(node), type) == 0; }

// Looks a field up by name, for those such as "source" and "alias" that LanguageProfile keeps no
// id for. A field left out comes back as a null node, which is() and text_of() accept.
TSNode field(TSNode node, const char* name) {
  return ts_node_child_by_field_name(node, name, static_cast<uint32_t>(std::strlen(name)));
}

// A node's text; none for a node that is not there (a field left out).
std::optional<std::string> text_of(ParseContext& ctx, TSNode node) {
  if (ts_node_is_null(node)) return std::nullopt;
  return ctx.node_text(node);
}

// Skips absent and empty names, so the list never gets an empty entry. The comma goes in only
// before a later name: "b", then "c", gives "b,c".
void add_name(std::string& names, const std::optional<std::string>& name) {
  if (!name || name->empty()) return;
  if (!names.empty()) names += ',';
  names += *name;
}

std::string last_part(const std::string& text) {
  const size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// `import a.b`, `import a.b as c, json`: each module with its alias, or its
// own name when it has one part.
void python_import(ParseContext& ctx, TSNode node, std::vector<ImportedModule>& out) {
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) == NodeType::aliased_import) {
      TSNode name = ctx.child_by_field(child, ctx.profile.field_name());
      if (ts_node_is_null(name) || ctx.type_of(name) != NodeType::dotted_name) continue;
      auto module = ctx.node_text(name);
      if (!module) continue;
      ImportedModule m{std::move(*module), {}};
      // The alias is the only name bound here: `import a.b as c` gives module "a.b" with names
      // "c".
      add_name(m.names, text_of(ctx, field(child, "alias")));
      out.push_back(std::move(m));
    } else if (ctx.type_of(child) == NodeType::dotted_name) {
      auto module = ctx.node_text(child);
      if (!module) continue;
      ImportedModule m{std::move(*module), {}};
      // `import json` gives names "json". `import a.b` binds `a`, not the module a.b, so its names
      // stay empty.
      if (m.module.find('.') == std::string::npos) m.names = m.module;
      out.push_back(std::move(m));
    }
  }
}

// `from m import a, b as c`: the module with every imported name and alias.
void python_from_import(ParseContext& ctx, TSNode node, std::vector<ImportedModule>& out) {
  TSNode module_node = ctx.child_by_field(node, ctx.profile.field_module_name());
  if (ts_node_is_null(module_node)) return;
  auto module = ctx.node_text(module_node);
  if (!module) return;
  ImportedModule m{std::move(*module), {}};
  // The module can itself be a dotted_name child ahead of the `import` keyword. Without this flag,
  // `from a import b` would list "a,b" instead of "b".
  bool seen_import = false;
  for (TSNode child : ctx.children(node)) {
    const NodeType t = ctx.type_of(child);
    if (t == NodeType::import_kw) {
      seen_import = true;
    } else if (!seen_import) {
      continue;
    } else if (t == NodeType::dotted_name) {
      auto name = ctx.node_text(child);
      if (name) add_name(m.names, last_part(*name));
    } else if (t == NodeType::aliased_import) {
      add_name(m.names, text_of(ctx, ctx.child_by_field(child, ctx.profile.field_name())));
      add_name(m.names, text_of(ctx, field(child, "alias")));
    }
  }
  // Pushed even when no name was collected, so a star import still reports its module.
  out.push_back(std::move(m));
}

// The specifier of a string node, without its quotes.
std::optional<std::string> specifier(ParseContext& ctx, TSNode string_node) {
  auto text = ctx.node_text(string_node);
  // The length test keeps a lone quote character from matching as both opening and closing quote,
  // and size() - 2 below from wrapping around.
  if (!text || text->size() < 2) return std::nullopt;
  const char quote = text->front();
  if ((quote != '\'' && quote != '"' && quote != '`') || text->back() != quote) return std::nullopt;
  return text->substr(1, text->size() - 2);
}

// `import D, {a, b as c} from './m'`, `import * as ns from './m'`,
// `import './m'`.
void javascript_import(ParseContext& ctx, TSNode node, std::vector<ImportedModule>& out) {
  TSNode source = field(node, "source");
  if (!is(source, "string")) return;
  auto module = specifier(ctx, source);
  if (!module || module->empty()) return;
  ImportedModule m{std::move(*module), {}};
  // `import './m'` has no import_clause, so it adds no names and the module is still reported.
  // `import D, {a, b as c} from './m'` collects "D,a,b,c".
  for (TSNode child : ctx.children(node)) {
    if (!is(child, "import_clause")) continue;
    // Each children() call returns its own vector, so the nested calls can reuse the context's
    // scratch cursor without disturbing the outer loops.
    for (TSNode part : ctx.children(child)) {
      if (is(part, "identifier")) {
        add_name(m.names, ctx.node_text(part));
      } else if (is(part, "namespace_import")) {
        for (TSNode inner : ctx.children(part)) {
          if (is(inner, "identifier")) add_name(m.names, ctx.node_text(inner));
        }
      } else if (is(part, "named_imports")) {
        for (TSNode item : ctx.children(part)) {
          if (!is(item, "import_specifier")) continue;
          add_name(m.names, text_of(ctx, field(item, "name")));
          add_name(m.names, text_of(ctx, field(item, "alias")));
        }
      }
    }
  }
  out.push_back(std::move(m));
}

}  // namespace

bool reads_import_modules(Lang lang) {
  return lang == Lang::python || lang == Lang::javascript || lang == Lang::typescript || lang == Lang::tsx;
}

// Picks the reader by language and node type. Only a plain Python import can yield several
// modules; the other two readers add at most one. Any other language or node type gives an empty
// result.
std::vector<ImportedModule> imported_modules(ParseContext& ctx, TSNode node, NodeType type) {
  std::vector<ImportedModule> out;
  if (ctx.lang() == Lang::python) {
    if (type == NodeType::import_from_statement) {
      python_from_import(ctx, node, out);
    } else if (type == NodeType::import_statement) {
      python_import(ctx, node, out);
    }
  } else if (reads_import_modules(ctx.lang()) && type == NodeType::import_statement) {
    // Python was handled above, so reads_import_modules here admits only JavaScript, TypeScript
    // and TSX.
    javascript_import(ctx, node, out);
  }
  return out;
}

}  // namespace zn::ts
