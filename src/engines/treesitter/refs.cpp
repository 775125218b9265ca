// The reference walk: calls, method references, imports, imported modules,
// type uses and YAML aliases, read from the whole tree in pre-order, and the
// bases of declared types, which the symbol walk hands over; each (name,
// line, kind) once.
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <span>
#include <unordered_set>

#include "engines/treesitter/imports.hpp"
#include "engines/treesitter/nodes.hpp"
#include "kit/text.hpp"
#include "models/edge.hpp"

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

// Whether `child` is the member `parent` names (a method's, a macro's, an
// attribute's or a property's name), not the object it is reached through.
bool is_member_name(ParseContext& ctx, TSNode parent, TSNode child) {
  const LanguageProfile& p = ctx.profile;
  for (TSFieldId field : {p.field_name(), p.field_method(), p.field_macro(), p.field_attribute(), p.field_property()}) {
    TSNode named = ctx.child_by_field(parent, field);
    if (!is_null(named) && ts_node_eq(named, child)) return true;
  }
  return false;
}

// `_get_call_name`, as the node the name is read from (null for none), and
// whether that node names a variable (the callee itself, `cb()`, or the
// object a member is called through, `obj.run()` in Java, `api.save()` in
// JavaScript, `argument.name` in Ruby) rather than a member.
struct CallName {
  TSNode node{};
  bool variable = false;
};

CallName get_call_name_node(ParseContext& ctx, TSNode node) {
  TSNode function = ctx.child_by_field(node, ctx.profile.field_function());
  if (!is_null(function)) {
    NodeType t = ctx.type_of(function);
    if (t == NodeType::identifier) return {function, true};
    if (t == NodeType::attribute) {
      TSNode attr = ctx.child_by_field(function, ctx.profile.field_attribute());
      if (!is_null(attr)) return {attr, false};
    }
  }
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (t == NodeType::identifier) return {child, !is_member_name(ctx, node, child)};
    if (t == NodeType::member_expression || t == NodeType::member_access_expression || t == NodeType::attribute) {
      TSNode attr = ctx.child_by_field(child, ctx.profile.field_attribute());
      if (!is_null(attr)) return {attr, false};
      for (TSNode inner : ctx.children(child)) {
        NodeType it = ctx.type_of(inner);
        if (it == NodeType::property_identifier || it == NodeType::name) return {inner, false};
        if (it == NodeType::identifier) return {inner, !is_member_name(ctx, child, inner)};
      }
    }
  }
  return {};
}

// ------------------------------------------------------------ Java declared types

std::string_view java_node_kind(TSNode node) { return is_null(node) ? std::string_view() : ts_node_type(node); }

TSNode java_field(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
}

// A declared type as written without its type arguments (`Foo`, `Map.Entry`
// of `Map.Entry<K, V>`), or none for what no class's members answer: a
// primitive, an array, `var`, a wildcard.
std::optional<std::string> java_type_written(ParseContext& ctx, TSNode type) {
  const std::string_view kind = java_node_kind(type);
  if (kind == "generic_type") {
    for (uint32_t i = 0; i < ts_node_named_child_count(type); ++i) {
      TSNode child = ts_node_named_child(type, i);
      const std::string_view k = java_node_kind(child);
      if (k == "type_identifier" || k == "scoped_type_identifier") return java_type_written(ctx, child);
    }
    return std::nullopt;
  }
  if (kind != "type_identifier" && kind != "scoped_type_identifier") return std::nullopt;
  std::string_view text = ctx.source.node_bytes(type);
  // Annotations and type arguments inside a qualified name are no part of it.
  if (text.empty() || text == "var" || text.find_first_of("<@ \t\n") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// Whether a declaration around `at` names `name` among its type parameters
// (`class Box<T>`, `<T> void put(T t)`): such a type is none of a class.
bool java_type_parameter(ParseContext& ctx, std::span<const TSNode> ancestors, std::string_view name) {
  const std::string_view first = name.substr(0, name.find('.'));
  for (size_t at = ancestors.size(); at-- > 0;) {
    TSNode up = ancestors[at];
    TSNode parameters = java_field(up, "type_parameters");
    if (is_null(parameters)) continue;
    for (uint32_t i = 0; i < ts_node_named_child_count(parameters); ++i) {
      TSNode parameter = ts_node_named_child(parameters, i);
      for (uint32_t k = 0; k < ts_node_named_child_count(parameter); ++k) {
        TSNode part = ts_node_named_child(parameter, k);
        const std::string_view kind = java_node_kind(part);
        if ((kind == "type_identifier" || kind == "identifier") && ctx.source.node_bytes(part) == first) return true;
      }
    }
  }
  return false;
}

// The variables a declaration node declares, into `out` (start: the node's).
void java_collect(ParseContext& ctx, TSNode node, std::vector<JavaDeclaration>& out) {
  const std::string_view kind = java_node_kind(node);
  const uint32_t start = ts_node_start_byte(node);
  if (kind == "local_variable_declaration" || kind == "field_declaration" || kind == "constant_declaration") {
    std::optional<std::string> type;
    bool typed = false;
    for (TSNode declarator : ctx.children(node)) {
      if (java_node_kind(declarator) != "variable_declarator") continue;
      TSNode declared = java_field(declarator, "name");
      if (is_null(declared)) continue;
      if (!typed) {
        type = java_type_written(ctx, java_field(node, "type"));
        typed = true;
      }
      // `Foo a[]` is an array, whose members are no class's.
      out.push_back({std::string(ctx.source.node_bytes(declared)), start,
                     is_null(java_field(declarator, "dimensions")) ? type : std::nullopt});
    }
    return;
  }
  if (kind == "formal_parameter" || kind == "enhanced_for_statement" || kind == "resource" ||
      kind == "catch_formal_parameter") {
    TSNode declared = java_field(node, "name");
    if (is_null(declared)) return;
    TSNode type = java_field(node, "type");
    bool one_type = true;
    if (kind == "catch_formal_parameter") {
      // One type alone; a union (`A | B`) names none.
      for (TSNode child : ctx.children(node)) {
        if (java_node_kind(child) != "catch_type") continue;
        one_type = ts_node_named_child_count(child) == 1;
        if (one_type) type = ts_node_named_child(child, 0);
      }
    }
    const bool array = !is_null(java_field(node, "dimensions"));
    out.push_back({std::string(ctx.source.node_bytes(declared)), start,
                   one_type && !array ? java_type_written(ctx, type) : std::nullopt});
    return;
  }
  if (kind == "spread_parameter") {
    // `Foo... all` is an array.
    for (TSNode child : ctx.children(node)) {
      if (java_node_kind(child) != "variable_declarator") continue;
      TSNode declared = java_field(child, "name");
      if (!is_null(declared)) out.push_back({std::string(ctx.source.node_bytes(declared)), start, std::nullopt});
    }
    return;
  }
  if (kind == "identifier") out.push_back({std::string(ctx.source.node_bytes(node)), start, std::nullopt});
}

// What a node around a call declares for the code inside it, read once.
const std::vector<JavaDeclaration>& java_declarations_of(ParseContext& ctx, JavaDeclarations& cache, TSNode up,
                                                         std::string_view kind) {
  const auto key = std::make_pair(ts_node_start_byte(up), ts_node_end_byte(up));
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  std::vector<JavaDeclaration> out;
  if (kind == "lambda_expression") {
    TSNode parameters = java_field(up, "parameters");
    if (java_node_kind(parameters) == "identifier") {
      java_collect(ctx, parameters, out);
    } else if (!is_null(parameters)) {
      for (TSNode parameter : ctx.children(parameters)) java_collect(ctx, parameter, out);
    }
  } else if (kind == "method_declaration" || kind == "constructor_declaration" || kind == "record_declaration") {
    TSNode parameters = java_field(up, "parameters");
    if (!is_null(parameters)) {
      for (TSNode parameter : ctx.children(parameters)) java_collect(ctx, parameter, out);
    }
  } else {
    if (kind == "enhanced_for_statement") java_collect(ctx, up, out);
    for (TSNode child : ctx.children(up)) {
      if (java_node_kind(child) == "resource_specification") {
        for (TSNode resource : ctx.children(child)) java_collect(ctx, resource, out);
      } else if (java_node_kind(child) != "identifier") {
        java_collect(ctx, child, out);
      }
    }
  }
  return cache.emplace(key, std::move(out)).first->second;
}

// The type the declaration of the variable `name` that `at` sees gives it,
// innermost first: a local declared before it in a block around it, a
// parameter of a method, constructor or lambda around it, a for-each
// variable, resource or caught exception around it, a field of a class
// around it. None when the file does not tell (a lambda's inferred
// parameter, a field inherited, `var`), or the nearest declaration gives no
// class type. `fields_only`: the variable is written `this.name`.
std::optional<std::string> java_declared_type(ParseContext& ctx, JavaDeclarations& cache, TSNode at,
                                              std::span<const TSNode> ancestors, std::string_view name,
                                              bool fields_only) {
  const uint32_t before = ts_node_start_byte(at);
  // The walk's ancestors, innermost last (asking a node for its parent
  // searches down from the root).
  for (size_t level = ancestors.size(); level-- > 0;) {
    TSNode up = ancestors[level];
    const std::string_view kind = java_node_kind(up);
    const bool body = kind == "class_body" || kind == "enum_body" || kind == "interface_body";
    const bool block = kind == "block" || kind == "constructor_body" || kind == "switch_block_statement_group" ||
                       kind == "for_statement" || kind == "switch_rule";
    const bool declares = body || block || kind == "lambda_expression" || kind == "method_declaration" ||
                          kind == "constructor_declaration" || kind == "record_declaration" ||
                          kind == "enhanced_for_statement" ||
                          kind == "catch_clause" || kind == "try_with_resources_statement";
    if (!declares || (fields_only && !body)) continue;
    // In a block, the nearest declaration before the call; elsewhere the one.
    const JavaDeclaration* seen = nullptr;
    for (const JavaDeclaration& d : java_declarations_of(ctx, cache, up, kind)) {
      if (d.name != name) continue;
      if (block && d.start >= before) break;
      seen = &d;
      if (!block) break;
    }
    if (seen != nullptr) return seen->type;
    if (body && fields_only) return std::nullopt;  // `this` is the innermost class
  }
  return std::nullopt;
}

// A Java call through a variable whose declared type the file tells
// (`f.acquire(a)`, `this.lock.acquire(a)`): the method's name, and the
// scope that says the argument count and the type (TYPED_CALL_PREFIX).
std::optional<std::pair<std::string, std::string>> java_typed_call(ParseContext& ctx, JavaDeclarations& cache,
                                                                   TSNode call, std::span<const TSNode> ancestors) {
  TSNode object = java_field(call, "object");
  TSNode method = java_field(call, "name");
  if (is_null(object) || is_null(method)) return std::nullopt;
  std::string_view variable;
  bool fields_only = false;
  const std::string_view kind = java_node_kind(object);
  if (kind == "identifier") {
    variable = ctx.source.node_bytes(object);
  } else if (kind == "field_access" && java_node_kind(java_field(object, "object")) == "this") {
    variable = ctx.source.node_bytes(java_field(object, "field"));
    fields_only = true;
  } else {
    return std::nullopt;
  }
  if (variable.empty()) return std::nullopt;
  std::optional<std::string> type = java_declared_type(ctx, cache, call, ancestors, variable, fields_only);
  if (!type || java_type_parameter(ctx, ancestors, *type)) return std::nullopt;
  std::optional<std::string> name = ctx.node_text(method);
  if (!name || name->empty()) return std::nullopt;
  TSNode arguments = java_field(call, "arguments");
  const uint32_t count = is_null(arguments) ? 0 : std::min<uint32_t>(ts_node_named_child_count(arguments), 99);
  std::string scope(TYPED_CALL_PREFIX);
  scope.append(std::to_string(count)).append(":").append(*type);
  return std::make_pair(std::move(*name), std::move(scope));
}

// A call of a name standing alone, in a language where such a name never
// reaches a method: Python (whose methods are reached through `self` or a
// class), JavaScript and TypeScript (through `this` or an object), Go and
// Rust (through a value or a type: neither has an implicit receiver).
bool is_bare_call(ParseContext& ctx, TSNode node) {
  switch (ctx.lang()) {
    case Lang::python:
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx:
    case Lang::go:
    case Lang::rust:
      break;
    default:
      return false;
  }
  TSNode function = ctx.child_by_field(node, ctx.profile.field_function());
  return !is_null(function) && ctx.type_of(function) == NodeType::identifier;
}

// A call written without a receiver in a language where such a call
// reaches the methods of the class around it first: Java, C# and Ruby.
bool calls_own_members_unqualified(ParseContext& ctx, TSNode node, NodeType type) {
  switch (ctx.lang()) {
    case Lang::java:
      return type == NodeType::method_invocation && is_null(ctx.child_by_field(node, ctx.profile.field_object()));
    case Lang::csharp: {
      TSNode function = ctx.child_by_field(node, ctx.profile.field_function());
      return type == NodeType::invocation_expression && !is_null(function) &&
             ctx.type_of(function) == NodeType::identifier;
    }
    case Lang::ruby:
      return type == NodeType::call && is_null(ctx.child_by_field(node, ctx.profile.field_receiver()));
    default:
      return false;
  }
}

// The object a call's member is reached through (`self` of `self.m()`,
// `this` of `this.m()`), or null for a call of another form.
TSNode call_object(ParseContext& ctx, TSNode node, NodeType type) {
  switch (ctx.lang()) {
    case Lang::java:
      return type == NodeType::method_invocation ? ctx.child_by_field(node, ctx.profile.field_object()) : TSNode{};
    case Lang::ruby:
      return type == NodeType::call ? ctx.child_by_field(node, ctx.profile.field_receiver()) : TSNode{};
    default:
      break;
  }
  TSNode function = ctx.child_by_field(node, ctx.profile.field_function());
  if (is_null(function)) return TSNode{};
  const NodeType t = ctx.type_of(function);
  if (t == NodeType::attribute || t == NodeType::member_expression) {
    return ctx.child_by_field(function, ctx.profile.field_object());
  }
  // (C#'s `this` is no named node.)
  if (t == NodeType::member_access_expression && ts_node_child_count(function) > 0) return ts_node_child(function, 0);
  return TSNode{};
}

bool node_type_in(TSNode node, std::initializer_list<std::string_view> types) {
  if (is_null(node)) return false;
  const std::string_view type = ts_node_type(node);
  return std::find(types.begin(), types.end(), type) != types.end();
}

// A literal value (a string, number, list, dictionary, set, tuple or
// comprehension): its members are the language's, never the repository's.
bool is_literal_value(TSNode node) {
  return node_type_in(node, {"string", "concatenated_string", "integer", "float", "list", "dictionary", "set", "tuple",
                             "list_comprehension", "dictionary_comprehension", "set_comprehension", "number", "array",
                             "template_string", "regex", "hash", "simple_symbol", "string_literal"});
}

// A Ruby value a core class makes (`Hash.new(x)`, `String.new`).
bool is_ruby_core_construction(ParseContext& ctx, TSNode node) {
  if (ctx.type_of(node) != NodeType::call) return false;
  TSNode receiver = ctx.child_by_field(node, ctx.profile.field_receiver());
  TSNode method = ctx.child_by_field(node, ctx.profile.field_method());
  if (is_null(receiver) || is_null(method) || ctx.source.node_bytes(method) != "new") return false;
  static constexpr std::string_view kCore[] = {"Hash", "Array", "String", "Set"};
  const std::string_view made = ctx.source.node_bytes(receiver);
  return std::find(std::begin(kCore), std::end(kCore), made) != std::end(kCore);
}

// A type a Python annotation names whose values are the language's own.
bool is_builtin_type_name(std::string_view text) {
  if (text.starts_with("typing.")) text.remove_prefix(7);
  text = text.substr(0, std::min(text.find('['), text.size()));
  static constexpr std::string_view kBuiltins[] = {"dict",      "list",  "str",       "set",      "tuple", "bytes",
                                                   "frozenset", "int",   "float",     "bool",     "Dict",  "List",
                                                   "Set",       "Tuple", "FrozenSet", "bytearray"};
  return std::find(std::begin(kBuiltins), std::end(kBuiltins), text) != std::end(kBuiltins);
}

// The Python parameters whose values are builtin: `*args`, `**kwargs`, and
// those annotated with a builtin type.
void builtin_parameter_names(ParseContext& ctx, TSNode params, std::vector<std::string>& out) {
  if (is_null(params) || ctx.lang() != Lang::python) return;
  auto splat_name = [&](TSNode pattern) {
    for (TSNode inner : ctx.children(pattern)) {
      if (ctx.type_of(inner) != NodeType::identifier) continue;
      if (auto text = ctx.node_text(inner)) out.push_back(std::move(*text));
      return;
    }
  };
  for (TSNode child : ctx.children(params)) {
    if (node_type_in(child, {"list_splat_pattern", "dictionary_splat_pattern"})) {
      splat_name(child);
      continue;
    }
    if (!node_type_in(child, {"typed_parameter", "typed_default_parameter"})) continue;
    TSNode type = ctx.child_by_field(child, ctx.profile.field_type());
    TSNode name = ctx.child_by_field(child, ctx.profile.field_name());
    if (is_null(name) && ts_node_named_child_count(child) > 0) name = ts_node_named_child(child, 0);
    if (node_type_in(name, {"list_splat_pattern", "dictionary_splat_pattern"})) {
      splat_name(name);
    } else if (!is_null(type) && !is_null(name) && ctx.type_of(name) == NodeType::identifier &&
               is_builtin_type_name(ctx.source.node_bytes(type))) {
      if (auto text = ctx.node_text(name)) out.push_back(std::move(*text));
    }
  }
}

// Whether a Python value is built by a builtin or standard-library
// constructor (`list()`, `dict(a=1)`, `defaultdict(list)`).
bool is_builtin_construction(ParseContext& ctx, TSNode value) {
  if (is_null(value) || ctx.type_of(value) != NodeType::call) return false;
  TSNode function = ctx.child_by_field(value, ctx.profile.field_function());
  if (is_null(function) || ctx.type_of(function) != NodeType::identifier) return false;
  static constexpr std::string_view kConstructors[] = {"list",        "dict",        "set",     "tuple",
                                                       "str",         "frozenset",   "bytes",   "bytearray",
                                                       "defaultdict", "OrderedDict", "Counter", "deque"};
  const std::string_view text = ctx.source.node_bytes(function);
  return std::find(std::begin(kConstructors), std::end(kConstructors), text) != std::end(kConstructors);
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
std::string last_name_part(const std::string& text) {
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
      if (text->find('.') != std::string::npos) names.push_back(last_name_part(*text));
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
      if (text && !text->empty()) names.push_back(last_name_part(*text));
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

// ------------------------------------------------------------ what is no reference

// A function or block whose parameters bind names in its body.
bool opens_function(Lang lang, NodeType t) {
  switch (t) {
    case NodeType::function_definition:
    case NodeType::lambda:
    case NodeType::function_declaration:
    case NodeType::function_expression:
    case NodeType::function_:
    case NodeType::generator_function:
    case NodeType::generator_function_declaration:
    case NodeType::arrow_function:
    case NodeType::method_definition:
    case NodeType::method_declaration:
    case NodeType::constructor_declaration:
    case NodeType::lambda_expression:
    case NodeType::local_function_statement:
    case NodeType::anonymous_method_expression:
    case NodeType::func_literal:
    case NodeType::function_item:
    case NodeType::closure_expression:
    case NodeType::method:
    case NodeType::singleton_method:
    case NodeType::do_block:
      return true;
    case NodeType::block:  // a Ruby block; Python's is a body
      return lang == Lang::ruby;
    default:
      return false;
  }
}

// The languages whose instances reach their data through a receiver the
// rules read (`self.x`, `this.x`) as they reach their methods.
bool reads_instance_data(Lang lang) {
  return lang == Lang::python || lang == Lang::javascript || lang == Lang::typescript || lang == Lang::tsx;
}

bool opens_class(Lang lang, NodeType t) {
  if (!reads_instance_data(lang)) return false;
  return t == NodeType::class_definition || t == NodeType::class_declaration || t == NodeType::class_;
}

// The names a parameter list binds: its identifiers, without those of
// types, default values and annotations. Parameter lists are shallow; the
// bound only keeps a malformed one from costing much.
void parameter_names(ParseContext& ctx, TSNode node, std::vector<std::string>& out, int depth = 0) {
  if (is_null(node) || depth > 16) return;
  const NodeType t = ctx.type_of(node);
  if (t == NodeType::identifier || t == NodeType::shorthand_property_identifier_pattern) {
    if (auto text = ctx.node_text(node)) out.push_back(std::move(*text));
    return;
  }
  if (t == NodeType::modifiers || t == NodeType::attribute_list || t == NodeType::decorator) return;
  const LanguageProfile& p = ctx.profile;
  const uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(node, i);
    if (!ts_node_is_named(child)) continue;
    const char* field = ts_node_field_name_for_child(node, i);
    if (field != nullptr) {
      const TSFieldId id = ts_language_field_id_for_name(ts_node_language(node), field,
                                                         static_cast<uint32_t>(std::char_traits<char>::length(field)));
      if (id == p.field_type() || id == p.field_value() || id == p.field_default_value() || id == p.field_right() ||
          id == p.field_return_type()) {
        continue;
      }
    }
    parameter_names(ctx, child, out, depth + 1);
  }
}

bool is_pattern_of_targets(NodeType t) {
  return t == NodeType::pattern_list || t == NodeType::tuple_pattern || t == NodeType::list_pattern ||
         t == NodeType::array_pattern;
}

bool is_assignment(NodeType t) {
  return t == NodeType::assignment || t == NodeType::augmented_assignment || t == NodeType::assignment_expression ||
         t == NodeType::augmented_assignment_expression;
}

bool is_staticmethod(ParseContext& ctx, TSNode decorated) {
  for (TSNode child : ctx.children(decorated)) {
    if (ctx.type_of(child) != NodeType::decorator) continue;
    std::string text = kit::strip(ctx.source.node_text_lossy(child));
    if (text == "@staticmethod") return true;
  }
  return false;
}

// ------------------------------------------------------------ the visits

}  // namespace

bool ReferenceCollector::bound_by_parameter(std::string_view name) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (std::find(it->params.begin(), it->params.end(), name) != it->params.end()) return true;
  }
  return false;
}

bool ReferenceCollector::bound_by_local(std::string_view name) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (it->is_class) return false;
    if (std::find(it->locals.begin(), it->locals.end(), name) != it->locals.end()) return true;
    if (std::find(it->params.begin(), it->params.end(), name) != it->params.end()) return false;
  }
  return false;
}

void ReferenceCollector::note_local(TSNode node, NodeType type) {
  const Lang lang = ctx_.lang();
  if (scopes_.empty() || scopes_.back().is_class) return;
  const bool script = lang == Lang::javascript || lang == Lang::typescript || lang == Lang::tsx;
  const bool declares = script ? type == NodeType::variable_declarator
                               : lang == Lang::ruby && (type == NodeType::assignment || type == NodeType::operator_assignment);
  if (!declares) return;
  TSNode name = ctx_.child_by_field(node, script ? ctx_.profile.field_name() : ctx_.profile.field_left());
  if (is_null(name) || ctx_.type_of(name) != NodeType::identifier) return;
  std::vector<std::string>& locals = scopes_.back().locals;
  const std::string_view text = ctx_.source.node_bytes(name);
  if (std::find(locals.begin(), locals.end(), text) == locals.end()) locals.emplace_back(text);
}

std::optional<size_t> ReferenceCollector::instance_class(TSNode object) const {
  if (is_null(object)) return std::nullopt;
  const NodeType t = ctx_.type_of(object);
  if (t == NodeType::this_) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->is_class) return it->receiver_class >= 0 ? std::optional<size_t>(it->receiver_class) : std::nullopt;
      if (it->arrow) continue;
      return it->receiver_class >= 0 ? std::optional<size_t>(it->receiver_class) : std::nullopt;
    }
    return std::nullopt;
  }
  if (t != NodeType::identifier || ctx_.lang() != Lang::python) return std::nullopt;
  // Compared as the bytes stand: a name that is not valid UTF-8 binds nothing here.
  const std::string_view name = ctx_.source.node_bytes(object);
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (it->is_class || std::find(it->params.begin(), it->params.end(), name) == it->params.end()) continue;
    if (it->receiver_class >= 0 && it->params.front() == name) return static_cast<size_t>(it->receiver_class);
    return std::nullopt;  // another parameter of that name
  }
  return std::nullopt;
}

bool ReferenceCollector::through_own_instance(TSNode object) const {
  if (is_null(object)) return false;
  switch (ctx_.lang()) {
    case Lang::python:
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx:
      return instance_class(object).has_value();
    case Lang::java:
      return ctx_.type_of(object) == NodeType::this_;
    case Lang::csharp:
    case Lang::ruby:
      return ctx_.source.node_bytes(object) == (ctx_.lang() == Lang::ruby ? "self" : "this");
    default:
      return false;
  }
}

bool ReferenceCollector::holds_builtin(std::string_view name) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (std::find(it->builtins.begin(), it->builtins.end(), name) != it->builtins.end()) return true;
    if (std::find(it->params.begin(), it->params.end(), name) != it->params.end()) return false;
  }
  return false;
}

std::optional<std::string> ReferenceCollector::object_scope(TSNode object) const {
  if (is_null(object)) return std::string();
  if (through_own_instance(object)) return std::string(RECEIVER_CALL_SCOPE);
  const Lang lang = ctx_.lang();
  // A Ruby literal or a new core value (`"".dup`, `{}.merge!`,
  // `Hash.new(x).merge!`) has the language's members alone.
  if (lang == Lang::ruby && (is_literal_value(object) || is_ruby_core_construction(ctx_, object))) return std::nullopt;
  if (!reads_instance_data(lang)) return std::string();
  if (is_literal_value(object)) return std::nullopt;
  // The object's names, last first; bounded: a chain is short.
  constexpr size_t kMostParts = 8;
  std::vector<std::string_view> parts;
  for (TSNode at = object; parts.size() <= kMostParts;) {
    const NodeType t = ctx_.type_of(at);
    if (t == NodeType::identifier) {
      parts.push_back(ctx_.source.node_bytes(at));
      break;
    }
    if ((t == NodeType::call || t == NodeType::call_expression) && parts.empty()) {
      // A value a call of a name alone makes (`Engine().start()`): that
      // name, the call's parentheses after it.
      TSNode function = ctx_.child_by_field(at, ctx_.profile.field_function());
      if (is_null(function) || ctx_.type_of(function) != NodeType::identifier) return std::string(OBJECT_CALL_PREFIX);
      return std::string(OBJECT_CALL_PREFIX).append(ctx_.source.node_bytes(function)).append("()");
    }
    if (t != NodeType::attribute && t != NodeType::member_expression) return std::string(OBJECT_CALL_PREFIX);
    TSNode member = ctx_.child_by_field(
        at, t == NodeType::attribute ? ctx_.profile.field_attribute() : ctx_.profile.field_property());
    TSNode inner = ctx_.child_by_field(at, ctx_.profile.field_object());
    if (is_null(member) || is_null(inner)) return std::string(OBJECT_CALL_PREFIX);
    parts.push_back(ctx_.source.node_bytes(member));
    at = inner;
  }
  if (parts.size() > kMostParts) return std::string(OBJECT_CALL_PREFIX);
  if (parts.size() == 1 && holds_builtin(parts.front())) return std::nullopt;
  std::string out(OBJECT_CALL_PREFIX);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it != parts.rbegin()) out.push_back('.');
    out.append(*it);
  }
  return out;
}

void ReferenceCollector::note_builtin_local(TSNode node, NodeType type) {
  if (ctx_.lang() != Lang::python || type != NodeType::assignment || scopes_.empty() || scopes_.back().is_class) return;
  TSNode left = ctx_.child_by_field(node, ctx_.profile.field_left());
  if (is_null(left) || ctx_.type_of(left) != NodeType::identifier) return;
  TSNode right = ctx_.child_by_field(node, ctx_.profile.field_right());
  const std::string_view name = ctx_.source.node_bytes(left);
  std::vector<std::string>& builtins = scopes_.back().builtins;
  auto held = std::find(builtins.begin(), builtins.end(), name);
  if (is_literal_value(right) || is_builtin_construction(ctx_, right)) {
    if (held == builtins.end()) builtins.emplace_back(name);
  } else if (held != builtins.end()) {
    builtins.erase(held);
  }
}

bool ReferenceCollector::is_written(TSNode node, const Ancestry& up) const {
  TSNode target = node;
  size_t at = up.nodes.size();
  while (at > 0 && is_pattern_of_targets(up.types[at - 1])) target = up.nodes[--at];
  if (at == 0) return false;
  const NodeType parent = up.types[at - 1];
  if (parent == NodeType::update_expression) return true;
  if (!is_assignment(parent)) return false;
  TSNode left = ctx_.child_by_field(up.nodes[at - 1], ctx_.profile.field_left());
  return !is_null(left) && ts_node_eq(left, target);
}

void ReferenceCollector::enter_scope(TSNode node, NodeType type, const Ancestry& up) {
  const Lang lang = ctx_.lang();
  const size_t depth = up.types.size();
  if (opens_class(lang, type)) {
    Scope scope;
    scope.depth = depth;
    scope.is_class = true;
    scope.receiver_class = static_cast<int64_t>(class_data_.size());
    class_data_.emplace_back();
    class_builtins_.emplace_back();
    class_others_.emplace_back();
    scopes_.push_back(std::move(scope));
    return;
  }
  if (!opens_function(lang, type)) return;
  Scope scope;
  scope.depth = depth;
  scope.arrow = type == NodeType::arrow_function;
  const LanguageProfile& p = ctx_.profile;
  TSNode params = ctx_.child_by_field(node, p.field_parameters());
  if (is_null(params)) params = ctx_.child_by_field(node, p.field_parameter());
  parameter_names(ctx_, params, scope.params);
  builtin_parameter_names(ctx_, params, scope.builtins);
  if (lang == Lang::go && type == NodeType::method_declaration) {
    parameter_names(ctx_, ctx_.child_by_field(node, p.field_receiver()), scope.params);
  }
  // A method's receiver: Python's first parameter, JavaScript's `this`.
  const Scope* owner = scopes_.empty() || !scopes_.back().is_class ? nullptr : &scopes_.back();
  if (owner != nullptr && reads_instance_data(lang)) {
    const auto class_at = [&](size_t below) { return depth >= below + 1 && owner->depth == depth - below - 1; };
    if (lang == Lang::python && type == NodeType::function_definition && !scope.params.empty()) {
      const bool direct = class_at(1) && up.types.back() == NodeType::block;
      const bool decorated = class_at(2) && up.types.back() == NodeType::decorated_definition &&
                             !is_staticmethod(ctx_, up.nodes.back());
      if (direct || decorated) scope.receiver_class = owner->receiver_class;
    } else if (lang != Lang::python && type == NodeType::method_definition && class_at(1) &&
               up.types.back() == NodeType::class_body) {
      scope.receiver_class = owner->receiver_class;
    }
  }
  scopes_.push_back(std::move(scope));
}

void ReferenceCollector::note_class_data(TSNode node, NodeType type, const Ancestry& up) {
  if (scopes_.empty()) return;
  const LanguageProfile& p = ctx_.profile;
  const Scope& inner = scopes_.back();
  const size_t depth = up.types.size();
  // A name assigned in a Python class body.
  if (type == NodeType::assignment && ctx_.lang() == Lang::python && inner.is_class && depth == inner.depth + 3 &&
      up.types[depth - 1] == NodeType::expression_statement && up.types[depth - 2] == NodeType::block) {
    std::vector<std::string> names;
    parameter_names(ctx_, ctx_.child_by_field(node, p.field_left()), names);
    for (std::string& n : names) class_data_[inner.receiver_class].insert(std::move(n));
    return;
  }
  // A field a JavaScript or TypeScript class declares.
  if ((type == NodeType::field_definition || type == NodeType::public_field_definition) && inner.is_class &&
      depth == inner.depth + 2) {
    TSNode name = ctx_.child_by_field(node, type == NodeType::field_definition ? p.field_property() : p.field_name());
    if (auto text = is_null(name) ? std::nullopt : ctx_.node_text(name)) {
      class_data_[inner.receiver_class].insert(std::move(*text));
    }
    return;
  }
  // A TypeScript parameter property (`constructor(private api: Api)`).
  if ((type == NodeType::required_parameter || type == NodeType::optional_parameter) && inner.receiver_class >= 0) {
    bool property = false;
    for (TSNode child : ctx_.children(node)) {
      const NodeType t = ctx_.type_of(child);
      property = property || t == NodeType::accessibility_modifier || ctx_.source.node_bytes(child) == "readonly";
    }
    if (!property) return;
    TSNode pattern = ctx_.child_by_field(node, p.field_pattern());
    if (auto text = is_null(pattern) ? std::nullopt : ctx_.node_text(pattern)) {
      class_data_[inner.receiver_class].insert(std::move(*text));
    }
  }
}

std::vector<ReferenceInfo> ReferenceCollector::take() {
  if (!data_reads_.empty() || !builtin_reads_.empty()) {
    std::vector<ReferenceInfo> kept;
    kept.reserve(references_.size());
    for (size_t i = 0; i < references_.size(); ++i) {
      auto read = data_reads_.find(i);
      if (read != data_reads_.end() && class_data_[read->second.owner].count(read->second.name) != 0) continue;
      auto through = builtin_reads_.find(i);
      if (through != builtin_reads_.end() && class_builtins_[through->second.owner].count(through->second.name) != 0 &&
          class_others_[through->second.owner].count(through->second.name) == 0) {
        continue;
      }
      kept.push_back(std::move(references_[i]));
    }
    references_ = std::move(kept);
    data_reads_.clear();
    builtin_reads_.clear();
  }
  return std::move(references_);
}

TSNode ReferenceCollector::assigned_value(TSNode node, const Ancestry& up) const {
  if (up.nodes.empty() || up.types.back() != NodeType::assignment) return TSNode{};
  TSNode left = ctx_.child_by_field(up.nodes.back(), ctx_.profile.field_left());
  if (is_null(left) || !ts_node_eq(left, node)) return TSNode{};
  return ctx_.child_by_field(up.nodes.back(), ctx_.profile.field_right());
}

bool ReferenceCollector::record(std::string name, int64_t line, std::string_view kind, std::string scope,
                                std::optional<DataRead> unless_data, std::optional<DataRead> unless_builtin) {
  std::string key;
  key.reserve(name.size() + kind.size() + scope.size() + 24);
  key.append(kind).push_back('\x1f');
  key.append(std::to_string(line)).push_back('\x1f');
  key.append(scope).push_back('\x1f');
  key.append(name);
  auto [at, fresh] = reference_at_.try_emplace(std::move(key), references_.size());
  if (!fresh) {
    // Written again: it stays a read of data only while each time it is one
    // of the same class.
    auto read = data_reads_.find(at->second);
    if (read != data_reads_.end() && (!unless_data || unless_data->owner != read->second.owner)) data_reads_.erase(read);
    auto through = builtin_reads_.find(at->second);
    if (through != builtin_reads_.end() && (!unless_builtin || unless_builtin->owner != through->second.owner ||
                                            unless_builtin->name != through->second.name)) {
      builtin_reads_.erase(through);
    }
    return false;
  }
  references_.push_back(ReferenceInfo{std::move(name), line, std::string(kind), std::move(scope)});
  if (unless_data) data_reads_.emplace(references_.size() - 1, std::move(*unless_data));
  if (unless_builtin) builtin_reads_.emplace(references_.size() - 1, std::move(*unless_builtin));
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
void ReferenceCollector::visit(TSNode node, NodeType type, const Ancestry& up) {
  const NodeType* parent_type = up.types.empty() ? nullptr : &up.types.back();
  while (!scopes_.empty() && scopes_.back().depth >= up.types.size()) scopes_.pop_back();
  note_class_data(node, type, up);
  note_builtin_local(node, type);
  note_local(node, type);
  enter_scope(node, type, up);
  const int64_t line = int64_t{start_row(node)} + 1;
  if (is_call_type(type)) {
    const CallName callee = get_call_name_node(ctx_, node);
    if (is_null(callee.node)) return;
    std::optional<std::string> name = ctx_.node_text(callee.node);
    if (!name || name->empty()) return;
    // Through a variable whose type the file declares: that type's method.
    if (ctx_.lang() == Lang::java && type == NodeType::method_invocation) {
      if (auto typed = java_typed_call(ctx_, java_declarations_, node, up.nodes)) {
        record(std::move(typed->first), line, "call", std::move(typed->second));
        return;
      }
    }
    // A parameter's value is called, or called through: no symbol of that name.
    if (callee.variable && bound_by_parameter(*name)) return;
    // So is a function's own variable called through (`code.push()` after
    // `const code = [...]`, Ruby's `authority.sub()` after `authority = x`),
    // whatever the file declares of its name.
    if (callee.variable && bound_by_local(*name)) {
      TSNode function = ctx_.child_by_field(node, ctx_.profile.field_function());
      TSNode method = ctx_.child_by_field(node, ctx_.profile.field_method());
      const bool called = (!is_null(function) && ts_node_eq(function, callee.node)) ||
                          (!is_null(method) && ts_node_eq(method, callee.node));
      if (!called) return;
    }
    // A Ruby attribute written through an object (`self.scheme = v`) is a
    // call of its writer, `scheme=`.
    if (ctx_.lang() == Lang::ruby && parent_type != nullptr && *parent_type == NodeType::assignment) {
      TSNode left = ctx_.child_by_field(up.nodes.back(), ctx_.profile.field_left());
      if (!is_null(left) && ts_node_eq(left, node)) name->push_back('=');
    }
    std::string scope;
    if (is_bare_call(ctx_, node)) {
      scope = BARE_CALL_SCOPE;
    } else if (calls_own_members_unqualified(ctx_, node, type)) {
      scope = RECEIVER_CALL_SCOPE;
    } else if (TSNode object = callee.variable ? TSNode{} : call_object(ctx_, node, type); !is_null(object)) {
      std::optional<std::string> through = object_scope(object);
      if (!through) return;  // a member of a literal or builtin value
      scope = std::move(*through);
      // Through data of the instance (`self.items.append()`).
      const NodeType ot = ctx_.type_of(object);
      if (reads_instance_data(ctx_.lang()) && (ot == NodeType::attribute || ot == NodeType::member_expression)) {
        if (auto owner = instance_class(ctx_.child_by_field(object, ctx_.profile.field_object()))) {
          if (auto member = get_attribute_name(ctx_, object)) {
            record(std::move(*name), line, "call", std::move(scope), std::nullopt,
                   DataRead{*owner, std::move(*member)});
            return;
          }
        }
      }
    }
    // A Java call through the instance says how many arguments it passes:
    // its overloads differ by that.
    if (ctx_.lang() == Lang::java && scope == RECEIVER_CALL_SCOPE) {
      TSNode arguments = ts_node_child_by_field_name(node, "arguments", 9);
      if (!is_null(arguments)) scope += std::to_string(std::min<uint32_t>(ts_node_named_child_count(arguments), 99));
    }
    record(std::move(*name), line, "call", std::move(scope));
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
    std::optional<std::string> name = get_attribute_name(ctx_, node);
    if (!name || name->empty()) return;
    std::optional<size_t> owner;
    const TSNode object = ctx_.child_by_field(node, ctx_.profile.field_object());
    if (reads_instance_data(ctx_.lang())) owner = instance_class(object);
    // A member written to is the data of its object, no use of a method.
    if (is_written(node, up)) {
      if (owner) {
        TSNode value = assigned_value(node, up);
        const bool builtin = is_literal_value(value) || is_builtin_construction(ctx_, value);
        (builtin ? class_builtins_ : class_others_)[*owner].insert(*name);
        class_data_[*owner].insert(std::move(*name));
      }
      return;
    }
    std::optional<DataRead> unless_data;
    if (owner) unless_data = DataRead{*owner, *name};
    std::optional<std::string> scope = owner ? std::string(RECEIVER_CALL_SCOPE) : object_scope(object);
    if (!scope) return;  // a member of a literal or builtin value
    // Read, not called: a reference of it (a method passed as a value).
    record(std::move(*name), line, EdgeKind::REFERENCE, std::move(*scope), std::move(unless_data));
  }
}

}  // namespace zn::ts
