// The symbol walk: which nodes are symbols and of which kind, how they are
// named, their fully qualified names, and whether they are exported.
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "engines/treesitter/nodes.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"

namespace zn::ts {

namespace {

// ------------------------------------------------------------ tables

struct KindRow {
  NodeType type;
  const char* kind;
};

// Node type -> symbol kind, the same for every language. The name rule is
// generic except where `name_rule_for` says otherwise.
constexpr KindRow kKindTable[] = {
    {NodeType::class_definition, "class"},
    {NodeType::function_definition, "function"},
    {NodeType::class_declaration, "class"},
    {NodeType::function_declaration, "function"},
    {NodeType::method_definition, "method"},
    {NodeType::arrow_function, "function"},
    {NodeType::interface_declaration, "interface"},
    {NodeType::type_alias_declaration, "type"},
    {NodeType::enum_declaration, "enum"},
    {NodeType::method_declaration, "method"},
    {NodeType::constructor_declaration, "method"},
    {NodeType::field_declaration, "variable"},
    {NodeType::annotation_type_declaration, "type"},
    {NodeType::type_declaration, "type"},
    {NodeType::struct_declaration, "class"},
    {NodeType::property_declaration, "variable"},
    {NodeType::namespace_declaration, "module"},
    {NodeType::function_item, "function"},
    {NodeType::struct_item, "class"},
    {NodeType::enum_item, "enum"},
    {NodeType::trait_item, "interface"},
    {NodeType::impl_item, "class"},
    {NodeType::mod_item, "module"},
    {NodeType::const_item, "variable"},
    {NodeType::static_item, "variable"},
    {NodeType::type_item, "type"},
    {NodeType::class_, "class"},
    {NodeType::module, "module"},
    {NodeType::method, "method"},
    {NodeType::singleton_method, "method"},
    {NodeType::trait_declaration, "interface"},
    {NodeType::create_table_statement, "class"},
    {NodeType::create_view_statement, "class"},
    {NodeType::create_function_statement, "function"},
    {NodeType::create_procedure_statement, "function"},
    {NodeType::create_index_statement, "variable"},
    {NodeType::create_trigger_statement, "function"},
    {NodeType::atx_heading, "function"},
    {NodeType::pair, "variable"},
    {NodeType::block_mapping_pair, "variable"},
    {NodeType::flow_pair, "variable"},
    {NodeType::anchor, "constant"},
    {NodeType::table, "class"},
    {NodeType::table_array_element, "class"},
    {NodeType::element, "variable"},
    {NodeType::generator_function_declaration, "function"},
    {NodeType::function_expression, "function"},
    {NodeType::generator_function, "function"},
    {NodeType::function_signature, "function"},
    {NodeType::method_signature, "method"},
    {NodeType::abstract_method_signature, "method"},
    {NodeType::method_elem, "method"},
    {NodeType::function_signature_item, "function"},
    {NodeType::associated_type, "type"},
};

NameRule name_rule_for(Lang lang, NodeType t) {
  switch (t) {
    case NodeType::element:
      return lang == Lang::xml ? NameRule::xml_element : NameRule::generic;
    case NodeType::pair:
      return lang == Lang::json ? NameRule::json_pair : lang == Lang::toml ? NameRule::toml_pair : NameRule::key_pair;
    case NodeType::impl_item:
      return lang == Lang::rust ? NameRule::rust_impl : NameRule::generic;
    case NodeType::anchor:
      return lang == Lang::yaml ? NameRule::yaml_anchor : NameRule::generic;
    case NodeType::block_mapping_pair:
    case NodeType::flow_pair:
      return lang == Lang::yaml ? NameRule::yaml_pair : NameRule::generic;
    case NodeType::table:
    case NodeType::table_array_element:
      return lang == Lang::toml ? NameRule::toml_table : NameRule::generic;
    default:
      return NameRule::generic;
  }
}

// Constructs that the pinned grammar versions name differently from the node
// types the rules use: in that language, the grammar's type stands for the
// rule's type (and is read with the given name rule).
//
// | language        | grammar's node type        | stands for                  | name read from                   |
// |-----------------|----------------------------|-----------------------------|----------------------------------|
// | typescript, tsx | abstract_class_declaration | class_declaration           | its name (generic)               |
// | go              | type_spec                  | type_declaration            | its name (generic); the          |
// | go              | type_alias                 | type_declaration            |   type_declaration around it     |
// |                 |                            |                             |   has no name and is passed over |
// | sql             | create_table               | create_table_statement      | `name` of its object_reference   |
// | sql             | create_view                | create_view_statement       | `name` of its object_reference   |
// | sql             | create_function            | create_function_statement   | `name` of its object_reference   |
// | sql             | create_index               | create_index_statement      | its own identifier (generic)     |
// | sql             | create_trigger             | create_trigger_statement    | `name` of its object_reference   |
// | java            | line_comment, block_comment| comment (doc comment search)| -                                |
//
// The pinned SQL grammar has no CREATE PROCEDURE construct, so
// create_procedure_statement never occurs. One structural difference is
// handled where docstrings are read (extract_docstring's outer siblings): the
// pinned Ruby grammar starts a body_statement at its first statement, so the
// comments above the first method of a class sit before the body, in the
// class node; the comment walk continues there.
struct GrammarMapping {
  Lang lang;
  std::string_view grammar_type;
  NodeType stands_for;
  NameRule rule;
};

constexpr GrammarMapping GRAMMAR_NODE_MAPPINGS[] = {
    {Lang::typescript, "abstract_class_declaration", NodeType::class_declaration, NameRule::generic},
    {Lang::tsx, "abstract_class_declaration", NodeType::class_declaration, NameRule::generic},
    {Lang::go, "type_spec", NodeType::type_declaration, NameRule::generic},
    {Lang::go, "type_alias", NodeType::type_declaration, NameRule::generic},
    {Lang::sql, "create_table", NodeType::create_table_statement, NameRule::object_reference_name},
    {Lang::sql, "create_view", NodeType::create_view_statement, NameRule::object_reference_name},
    {Lang::sql, "create_function", NodeType::create_function_statement, NameRule::object_reference_name},
    {Lang::sql, "create_index", NodeType::create_index_statement, NameRule::generic},
    {Lang::sql, "create_trigger", NodeType::create_trigger_statement, NameRule::object_reference_name},
    {Lang::java, "line_comment", NodeType::comment, NameRule::generic},
    {Lang::java, "block_comment", NodeType::comment, NameRule::generic},
};

const std::unordered_map<std::string_view, NodeType>& vocabulary() {
  static const auto* vocab = [] {
    auto* m = new std::unordered_map<std::string_view, NodeType>();
#define ZN_TS_VOCAB(e, s) m->emplace(s, NodeType::e);
    ZN_TS_NODE_TYPES(ZN_TS_VOCAB)
#undef ZN_TS_VOCAB
    return m;
  }();
  return *vocab;
}

}  // namespace

LanguageProfile::LanguageProfile(const TSLanguage* language, std::string_view language_name)
    : lang_(lang_from_name(language_name)) {
  const auto& vocab = vocabulary();
  const uint32_t count = ts_language_symbol_count(language);
  types_.assign(count, NodeType::other);
  kinds_.assign(static_cast<size_t>(NodeType::count_), KindEntry{});
  for (const KindRow& row : kKindTable) {
    kinds_[static_cast<size_t>(row.type)] = KindEntry{row.kind, name_rule_for(lang_, row.type), false};
  }
  if (lang_ == Lang::python) kinds_[static_cast<size_t>(NodeType::assignment)].python_assignment = true;

  for (uint32_t sym = 0; sym < count; ++sym) {
    const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(sym));
    if (name == nullptr) continue;
    std::string_view type(name);
    NodeType t = NodeType::other;
    if (auto it = vocab.find(type); it != vocab.end()) t = it->second;
    for (const GrammarMapping& m : GRAMMAR_NODE_MAPPINGS) {
      if (m.lang == lang_ && m.grammar_type == type) {
        t = m.stands_for;
        kinds_[static_cast<size_t>(t)].rule = m.rule;
      }
    }
    types_[sym] = t;
  }
  auto field = [language](const char* f) {
    return ts_language_field_id_for_name(language, f, static_cast<uint32_t>(std::char_traits<char>::length(f)));
  };
  field_body_ = field("body");
  field_function_ = field("function");
  field_attribute_ = field("attribute");
  field_property_ = field("property");
  field_name_ = field("name");
  field_module_name_ = field("module_name");
  field_key_ = field("key");
  field_value_ = field("value");
  field_type_ = field("type");
  field_trait_ = field("trait");
  field_bounds_ = field("bounds");
  field_superclass_ = field("superclass");
  field_superclasses_ = field("superclasses");
  field_interfaces_ = field("interfaces");
  field_type_parameters_ = field("type_parameters");
  field_left_ = field("left");
  field_right_ = field("right");
  field_parameters_ = field("parameters");
  field_parameter_ = field("parameter");
  field_object_ = field("object");
  field_receiver_ = field("receiver");
  field_method_ = field("method");
  field_macro_ = field("macro");
  field_pattern_ = field("pattern");
  field_definition_ = field("definition");
  field_return_type_ = field("return_type");
  field_default_value_ = field("default_value");
  field_argument_ = field("argument");
}

// ------------------------------------------------------------ names

namespace {

bool is_name_type(NodeType t) {
  switch (t) {
    case NodeType::type_identifier:
    case NodeType::constant:
    case NodeType::property_identifier:
    case NodeType::identifier:
    case NodeType::inline_:
    case NodeType::field_identifier:
    case NodeType::private_property_identifier:
      return true;
    default:
      return false;
  }
}

bool is_yaml_scalar(NodeType t) {
  return t == NodeType::plain_scalar || t == NodeType::single_quote_scalar || t == NodeType::double_quote_scalar;
}

// Java and C# declarations place the declared type before the declared name
// (`Order find()`, `String label;`). Taking the first name-like child would name
// the method after its return type and make every method returning the same
// type in a class collide on one fqn, so for these two languages the grammar's
// `name` field decides, and a child in a type field never names a declaration.
bool is_type_field(const char* field) {
  return field != nullptr && (std::strcmp(field, "type") == 0 || std::strcmp(field, "returns") == 0);
}

std::optional<std::string> declared_name(ParseContext& ctx, TSNode node) {
  TSNode named = ts_node_child_by_field_name(node, "name", 4);
  if (!ts_node_is_null(named)) {
    auto text = ctx.node_text(named);
    if (!text) return std::nullopt;
    return kit::strip(*text);
  }
  uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    if (is_type_field(ts_node_field_name_for_child(node, i))) continue;
    TSNode child = ts_node_child(node, i);
    NodeType t = ctx.type_of(child);
    if (is_name_type(t)) {
      auto text = ctx.node_text(child);
      if (!text) return std::nullopt;
      return kit::strip(*text);
    }
    if (t == NodeType::name) return ctx.node_text(child);
  }
  return std::nullopt;
}

std::optional<std::string> generic_name(ParseContext& ctx, TSNode node) {
  if (ctx.lang() == Lang::java || ctx.lang() == Lang::csharp) return declared_name(ctx, node);
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (is_name_type(t)) {
      auto text = ctx.node_text(child);
      if (!text) return std::nullopt;
      return kit::strip(*text);
    }
    if (t == NodeType::name) return ctx.node_text(child);
  }
  return std::nullopt;
}

std::optional<std::string> xml_element_name(ParseContext& ctx, TSNode node) {
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (t != NodeType::STag && t != NodeType::EmptyElemTag) continue;
    for (TSNode inner : ctx.children(child)) {
      if (ctx.type_of(inner) == NodeType::Name) return ctx.node_text(inner);
    }
  }
  return std::nullopt;
}

std::optional<std::string> json_pair_name(ParseContext& ctx, TSNode node) {
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) != NodeType::string) continue;
    auto text = ctx.node_text(child);
    if (!text) return std::nullopt;
    if (text->size() >= 2 && text->front() == '"' && text->back() == '"') return text->substr(1, text->size() - 2);
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> yaml_anchor_name(ParseContext& ctx, TSNode node) {
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) == NodeType::anchor_name) return ctx.node_text(child);
  }
  return std::nullopt;
}

std::optional<std::string> unquoted(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return TreeSitterEngine::_strip_matching_quotes(*text);
}

const std::string_view kBlockScalarHeaders[] = {"|", ">", "|+", "|-", ">+", ">-"};

std::optional<std::string> yaml_pair_name(ParseContext& ctx, TSNode node) {
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (is_yaml_scalar(t)) return unquoted(ctx.node_text(child));
    if (t == NodeType::flow_node) {
      for (TSNode inner : ctx.children(child)) {
        if (is_yaml_scalar(ctx.type_of(inner))) return unquoted(ctx.node_text(inner));
      }
      continue;
    }
    if (t == NodeType::block_node) {
      for (TSNode inner : ctx.children(child)) {
        if (ctx.type_of(inner) != NodeType::block_scalar) continue;
        auto text = ctx.node_text(inner);
        if (!text) return std::nullopt;
        std::vector<std::string> lines = kit::split(*text, "\n");
        const std::string header = kit::strip(lines.front());
        if (std::find(std::begin(kBlockScalarHeaders), std::end(kBlockScalarHeaders), header) !=
            std::end(kBlockScalarHeaders)) {
          lines.erase(lines.begin());
          // Joined, stripped, and every run of white space made one space.
          return kit::join(kit::split_ws(kit::join(lines, "\n")), " ");
        }
        return text;
      }
      continue;
    }
    if (t == NodeType::colon) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> toml_key_name(ParseContext& ctx, TSNode node, bool stop_at_equals) {
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (t == NodeType::bare_key || t == NodeType::dotted_key) return ctx.node_text(child);
    if (t == NodeType::quoted_key) return unquoted(ctx.node_text(child));
    if (stop_at_equals && t == NodeType::equals) return std::nullopt;
  }
  return std::nullopt;
}

// An entry of an object literal is named by its key alone, and only by a key
// that is a property name (`{user: ...}`): a quoted key or any other
// expression names no symbol, and the value never does. A key that is an
// identifier or a constant is an expression of the language (a Python
// dictionary's `{SESSION_KEY: b}`, a comprehension's `{k: v for k, v in
// items}`, a Ruby hash's `{C => 1}`): it reads a name, it declares none.
std::optional<std::string> key_pair_name(ParseContext& ctx, TSNode node) {
  TSNode key = ctx.child_by_field(node, ctx.profile.field_key());
  if (is_null(key)) return std::nullopt;
  const NodeType key_type = ctx.type_of(key);
  if (!is_name_type(key_type) || key_type == NodeType::identifier || key_type == NodeType::constant) {
    return std::nullopt;
  }
  auto text = ctx.node_text(key);
  if (!text) return std::nullopt;
  return kit::strip(*text);
}

std::optional<std::string> object_reference_name(ParseContext& ctx, TSNode node) {
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) != NodeType::object_reference) continue;
    TSNode name = ctx.child_by_field(child, ctx.profile.field_name());
    if (is_null(name)) return std::nullopt;
    return ctx.node_text(name);
  }
  return std::nullopt;
}

// Python str.isupper() with at least one "_": SOME_CONSTANT.
bool looks_like_constant(std::string_view text) {
  bool cased = false;
  for (char32_t cp : kit::to_u32(text)) {
    if (u_isULowercase(static_cast<UChar32>(cp)) || u_istitle(static_cast<UChar32>(cp))) return false;
    if (u_isUUppercase(static_cast<UChar32>(cp))) cased = true;
  }
  return cased && text.find('_') != std::string_view::npos;
}

}  // namespace

bool is_upper_cp(char32_t cp) {
  UChar32 c = static_cast<UChar32>(cp);
  return !u_isULowercase(c) && !u_istitle(c) && u_isUUppercase(c);
}

std::optional<std::string> get_symbol_name(ParseContext& ctx, TSNode node, NodeType type) {
  // A Ruby method is named by its `name` field, which also holds operators
  // and setters (`def <<`, `def []=`, `def name=`), not names alone.
  if (ctx.lang() == Lang::ruby && (type == NodeType::method || type == NodeType::singleton_method)) {
    return declared_name(ctx, node);
  }
  // A Ruby class or module written with its scope (`class CLI::Add`) is
  // named by its last constant, as one written inside that scope is.
  if (ctx.lang() == Lang::ruby && (type == NodeType::class_ || type == NodeType::module)) {
    TSNode named = ctx.child_by_field(node, ctx.profile.field_name());
    if (!is_null(named) && ctx.type_of(named) == NodeType::scope_resolution) {
      TSNode last = ctx.child_by_field(named, ctx.profile.field_name());
      if (is_null(last)) return std::nullopt;
      return ctx.node_text(last);
    }
  }
  // A method whose name is computed (`[kRun]() {}`, `[Symbol.iterator]()`)
  // is named by the key as written, brackets included.
  if (type == NodeType::method_definition) {
    TSNode named = ctx.child_by_field(node, ctx.profile.field_name());
    if (!is_null(named) && ctx.type_of(named) == NodeType::computed_property_name) {
      auto text = ctx.node_text(named);
      if (!text) return std::nullopt;
      return kit::strip(*text);
    }
  }
  switch (ctx.profile.kind_entry(type).rule) {
    case NameRule::xml_element:
      return xml_element_name(ctx, node);
    case NameRule::json_pair:
      return json_pair_name(ctx, node);
    case NameRule::yaml_anchor:
      return yaml_anchor_name(ctx, node);
    case NameRule::yaml_pair:
      return yaml_pair_name(ctx, node);
    case NameRule::toml_table:
      return toml_key_name(ctx, node, false);
    case NameRule::toml_pair:
      return toml_key_name(ctx, node, true);
    case NameRule::object_reference_name:
      return object_reference_name(ctx, node);
    case NameRule::key_pair:
      return key_pair_name(ctx, node);
    case NameRule::rust_impl:
      // The block continues the type it is for; a blanket impl keeps the
      // first name written in it.
      if (auto type = rust_impl_type_name(ctx, node)) return type;
      break;
    case NameRule::generic:
      break;
  }
  return generic_name(ctx, node);
}

const char* python_assignment_kind(ParseContext& ctx, TSNode node, NodeType scope) {
  const bool module_level = scope == NodeType::other;
  // A function's assignments are its locals, annotated or not.
  if (!module_level && scope != NodeType::class_definition) return nullptr;
  std::vector<TSNode> kids = ctx.children(node);
  const bool annotated =
      std::any_of(kids.begin(), kids.end(), [&](TSNode c) { return ctx.type_of(c) == NodeType::type; });
  if (annotated) return "constant";
  if (!module_level) return nullptr;
  for (TSNode child : kids) {
    if (ctx.type_of(child) != NodeType::identifier) continue;
    return looks_like_constant(ctx.node_text_or_empty(child)) ? "constant" : nullptr;
  }
  return nullptr;
}

// ------------------------------------------------------------ export rules

// The "whole text equals" tests below compare the child's bytes with a word
// instead of decoding the child: the child may be a whole class body.
bool has_modifier(ParseContext& ctx, TSNode node, std::string_view word) {
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if ((t == NodeType::modifiers || t == NodeType::modifier || t == NodeType::visibility_modifier) &&
        ctx.node_text_or_empty(child).find(word) != std::string::npos) {
      return true;
    }
    if (std::string_view(ts_node_type(child)) == word) return true;
    if (ctx.source.node_bytes(child) == word) return true;
  }
  return false;
}

bool is_csharp_public_or_controller(ParseContext& ctx, TSNode node) {
  if (has_modifier(ctx, node, "public")) return true;
  static constexpr std::string_view kRouting[] = {"ApiController", "Controller", "Route", "HttpGet", "HttpPost"};
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) != NodeType::attribute_list) continue;
    std::string text = ctx.node_text_or_empty(child);
    for (std::string_view word : kRouting) {
      if (text.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

bool is_rust_public(ParseContext& ctx, TSNode node) {
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) == NodeType::visibility_modifier) return ctx.node_text_or_empty(child).starts_with("pub");
  }
  return false;
}

bool is_php_public(ParseContext& ctx, TSNode node, NodeType type) {
  if (type == NodeType::class_declaration || type == NodeType::interface_declaration ||
      type == NodeType::trait_declaration) {
    return true;
  }
  for (TSNode child : ctx.children(node)) {
    NodeType t = ctx.type_of(child);
    if (t == NodeType::visibility_modifier || t == NodeType::modifier) {
      std::string text = ctx.node_text_or_empty(child);
      if (text.find("private") != std::string::npos || text.find("protected") != std::string::npos) return false;
    }
    std::string_view bytes = ctx.source.node_bytes(child);
    if (bytes == "private" || bytes == "protected") return false;
  }
  return true;
}

std::optional<std::string> get_ruby_call_name(ParseContext& ctx, TSNode node) {
  for (TSNode child : ctx.children(node)) {
    if (ctx.type_of(child) == NodeType::identifier) return ctx.node_text(child);
  }
  return std::nullopt;
}

namespace {

bool is_visibility_word(std::string_view w) { return w == "private" || w == "protected" || w == "public"; }

VisibilityMap build_ruby_visibility_map(ParseContext& ctx, TSNode parent) {
  VisibilityMap changes;
  for (TSNode child : ctx.children(parent)) {
    NodeType t = ctx.type_of(child);
    if (t == NodeType::call) {
      auto name = get_ruby_call_name(ctx, child);
      if (name && is_visibility_word(*name)) changes.emplace_back(start_row(child), *name);
    } else if (t == NodeType::identifier) {
      std::string text = ctx.node_text_or_empty(child);
      if (is_visibility_word(text)) changes.emplace_back(start_row(child), text);
    }
  }
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return changes;
}

}  // namespace

bool is_ruby_public(ParseContext& ctx, TSNode node, NodeType type, TSNode parent) {
  if (type != NodeType::method && type != NodeType::singleton_method) return true;
  if (is_null(parent)) return true;
  TSPoint p = ts_node_start_point(parent);
  auto key = std::make_pair(p.row, p.column);
  auto it = ctx.ruby_cache.find(key);
  if (it == ctx.ruby_cache.end()) it = ctx.ruby_cache.emplace(key, build_ruby_visibility_map(ctx, parent)).first;
  const uint32_t row = start_row(node);
  std::string_view current = "public";
  for (const auto& [change_row, visibility] : it->second) {
    if (change_row > row) break;
    current = visibility;
  }
  return current == "public";
}

// ------------------------------------------------------------ the walk

namespace {

enum class JsScope : uint8_t { none, exported, stopped };

log::Logger& treesitter_symbols_log() {
  static log::Logger& l = log::get_logger("zelto_norvak.engines.treesitter");
  return l;
}

// Types are documented as the code working on them is: Go's interfaces and
// structs are of kind "type", and enumerations carry their doc comments too.
bool wants_docstring(std::string_view kind) {
  return kind == "function" || kind == "method" || kind == "class" || kind == "interface" || kind == "module" ||
         kind == "type" || kind == "enum";
}

class SymbolWalk {
 public:
  SymbolWalk(ParseContext& ctx, int64_t file_id)
      : ctx_(ctx), file_id_(file_id), prefix_(TreeSitterEngine::_path_to_fqn(ctx.file_path)) {}

  // Walks the whole tree once (a second walk for the references cost a
  // tenth of the parse). The symbol rules see the nodes below the root in
  // pre-order, except the subtrees they decline to enter and everything
  // after they stopped; `references` sees every node, the root included.
  // A failure of the symbol rules ends the walk; one of the references is
  // raised at the end unless the symbol rules fail later: the outcome is
  // that of the symbols' walk followed by the references' walk.
  Extraction run(TSNode root, ReferenceCollector& references) {
    references_ = &references;
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    struct CursorGuard {
      TSTreeCursor* c;
      ~CursorGuard() { ts_tree_cursor_delete(c); }
    } guard{&cursor};
    std::exception_ptr symbols_failure;
    std::exception_ptr references_failure;
    std::vector<NodeType> ancestors;      // types of the current node's ancestors, root first
    std::vector<TSNode> ancestor_nodes;  // and the ancestors themselves
    auto visit_references = [&](TSNode node, NodeType type) {
      if (references_failure || over_bound_) return;
      try {
        references.visit(node, type, Ancestry{ancestors, ancestor_nodes});
      } catch (...) {
        references_failure = std::current_exception();
      }
      count_references();
    };

    // How many siblings follow the current node, by depth: past the last
    // one the walk goes up without asking the cursor for a next sibling,
    // which costs it a climb through the levels above (a tenth of the walk).
    // The cursor visits a node's children as the node counts them.
    std::vector<uint32_t> siblings_after;

    const NodeType root_type = ctx_.type_of(root);
    visit_references(root, root_type);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      siblings_after.push_back(ts_node_child_count(root) - 1);
      ancestors.push_back(root_type);
      ancestor_nodes.push_back(root);
      push_frame(root, 0, scope_after(NodeType::other, root_type), js_after(JsScope::none, root_type));
      // The cursor's depth below the root; the symbol rules are at the
      // current node while every ancestor has its frame (depth_ == level).
      size_t level = 1;
      for (;;) {
        TSNode node = ts_tree_cursor_current_node(&cursor);
        const NodeType type = ctx_.type_of(node);
        const bool symbols_here = !stopped_ && depth_ == level;
        bool descend_symbols = false;
        size_t child_fqn_len = 0;
        if (symbols_here) {
          try {
            Frame& frame = frames_[depth_ - 1];
            child_fqn_len = frame.fqn_len;
            descend_symbols = visit(node, type, frame, child_fqn_len);
            // The frame may move when push_frame grows the pool: use indices only.
            frames_[depth_ - 1].siblings.push_back(node);
          } catch (...) {
            symbols_failure = std::current_exception();
            break;
          }
          if (stopped_) descend_symbols = false;
          count_references();
        }
        visit_references(node, type);
        if (ts_tree_cursor_goto_first_child(&cursor)) {
          siblings_after.push_back(ts_node_child_count(node) - 1);
          ancestors.push_back(type);
          ancestor_nodes.push_back(node);
          if (descend_symbols) {
            const Frame& parent = frames_[depth_ - 1];
            push_frame(node, child_fqn_len, scope_after(parent.py_scope, type), js_after(parent.js, type));
          }
          ++level;
          continue;
        }
        bool done = false;
        while (siblings_after.back() == 0 || !ts_tree_cursor_goto_next_sibling(&cursor)) {
          if (!ts_tree_cursor_goto_parent(&cursor)) {
            done = true;
            break;
          }
          siblings_after.pop_back();
          ancestors.pop_back();
          ancestor_nodes.pop_back();
          if (depth_ == level) --depth_;
          if (--level == 0) {
            done = true;
            break;
          }
        }
        if (done) break;
        --siblings_after.back();
      }
    }
    if (symbols_failure) std::rethrow_exception(symbols_failure);
    if (references_failure) std::rethrow_exception(references_failure);
    if (over_bound_) {
      const RecordBounds& bounds = record_bounds();
      const std::string reason = fmt::format(
          "Extraction stopped: the symbols and references of the file exceed their memory bound of {} MB "
          "({} bytes per byte of the file and {} KB, {} MB at most)",
          record_bound_ >> 20, bounds.per_file_byte, bounds.per_file >> 10, bounds.at_most >> 20);
      treesitter_symbols_log().warning(fmt::format("{} (path={})", reason, ctx_.file_path));
      errors_.push_back(reason);
    }
    references.scope_bare_bases(symbols_, prefix_);
    Extraction out;
    out.symbols = std::move(symbols_);
    out.errors = std::move(errors_);
    out.references = references.take();
    return out;
  }

 private:
  // The context of the nodes at one depth: their parent and what the rules
  // need to know of their ancestors.
  struct Frame {
    TSNode parent;
    size_t fqn_len = 0;                   // the parent FQN is fqn_[0, fqn_len); 0 = none
    NodeType py_scope = NodeType::other;  // nearest function_definition / class_definition
    JsScope js = JsScope::none;           // nearest export_statement / program / module
    std::vector<TSNode> siblings;         // the nodes visited so far at this depth
  };

  static NodeType scope_after(NodeType outer, NodeType t) {
    return (t == NodeType::function_definition || t == NodeType::class_definition) ? t : outer;
  }
  static JsScope js_after(JsScope outer, NodeType t) {
    if (t == NodeType::export_statement) return JsScope::exported;
    if (t == NodeType::program || t == NodeType::module) return JsScope::stopped;
    return outer;
  }

  void push_frame(TSNode parent, size_t fqn_len, NodeType py_scope, JsScope js) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.parent = parent;
    f.fqn_len = fqn_len;
    f.py_scope = py_scope;
    f.js = js;
    f.siblings.clear();
  }

  // `extract_node` for one node, without its children. Returns whether the
  // children are to be visited; `child_fqn_len` is their parent FQN.
  bool visit(TSNode node, NodeType type, Frame& frame, size_t& child_fqn_len) {
    const KindEntry& entry = ctx_.profile.kind_entry(type);
    const char* kind = entry.python_assignment ? python_assignment_kind(ctx_, node, frame.py_scope) : entry.kind;
    if (kind == nullptr) return true;
    std::optional<std::string> name;
    std::optional<JsBinding> binding;
    if (is_js_function(type)) {
      // A function expression is named by what it is bound to, never by a
      // parameter; one passed as an argument (or bound to nothing that has
      // a name) has no symbol: what it holds belongs to the definition
      // around it.
      if (!js_family()) return true;
      binding = js_binding(node, frame.parent);
      if (!binding) return true;
      kind = binding->kind;
      name = binding->name;
    } else if (js_family() && type == NodeType::pair && is_js_function_node(value_of(node))) {
      // The entry is named by the function it holds (below).
      return true;
    } else {
      name = get_symbol_name(ctx_, node, type);
      // A class expression without a name of its own is named by what it
      // is bound to (`const Store = class { ... }`).
      if (!name && js_family() && type == NodeType::class_ && ts_node_is_named(node)) {
        binding = js_binding(node, frame.parent);
        if (!binding) return true;
        binding->kind = "class";
        name = binding->name;
      }
    }
    if (!name) return true;
    if (*name == "_" && declares_blank(type)) {
      // The blank identifier declares nothing (stringer's `func _()`,
      // `var _ I = (*T)(nil)`, padding fields): it names no definition, and
      // nothing inside it can be reached by a name. A field list that goes
      // on past the blank (`_, x int`) is named by its first real name.
      name = type == NodeType::field_declaration ? first_named_field(node) : std::nullopt;
      if (!name) return false;
    }

    if (frame.fqn_len == 0) {
      fqn_.assign(prefix_);
    } else {
      fqn_.resize(frame.fqn_len);
    }
    fqn_ += '.';
    fqn_ += *name;
    if (auto taken = seen_.find(fqn_); taken != seen_.end()) {
      // A Rust impl block continues the type it names (usually declared just
      // above, so its FQN is taken): its items go under that FQN instead of
      // being lost with the block, and the traits it implements are bases
      // of the symbol that holds the FQN.
      if (ctx_.lang() == Lang::rust && type == NodeType::impl_item) {
        child_fqn_len = fqn_.size();
        references_->record_bases(node, type, int64_t{taken->second} + 1, fqn_);
        return true;
      }
      // A repeated key of the data formats, or of an object literal (the
      // entries of the later objects of an array), repeats the same shape:
      // it and its subtree stay out. Any other definition is stored under
      // its ordinal in the file.
      if (!named_by_ordinal(type)) return false;
      int64_t& claims = claims_[fqn_];
      if (claims == 0) claims = 1;
      const size_t base = fqn_.size();
      do {
        fqn_.resize(base);
        fqn_ += symbol_fqn::with_ordinal("", ++claims);
      } while (seen_.count(fqn_) != 0);
    }
    fqn_bytes_ += fqn_.size();
    if (fqn_bytes_ > MAX_FQN_BYTES_PER_FILE) {
      treesitter_symbols_log().warning(fmt::format("Symbol extraction stopped for path={}: fully qualified names exceed {} bytes",
                                   ctx_.file_path, MAX_FQN_BYTES_PER_FILE));
      stopped_ = true;
      return false;
    }
    const uint32_t start = ts_node_start_point(node).row;
    seen_.emplace(fqn_, start);
    child_fqn_len = fqn_.size();

    const uint32_t end = ts_node_end_point(node).row;
    std::optional<std::string> signature = signature_at(signature_row(node, start));
    const bool exported = (binding && binding->exported) || is_exported(node, type, *name, frame);
    std::optional<std::string> docstring;
    if (binding) {
      docstring = bound_docstring(node);
    } else if (wants_docstring(kind)) {
      docstring = extract_docstring(ctx_, node, frame.siblings, outer_siblings(frame));
    }
    std::optional<std::string> digest;
    if (std::string_view(kind) == "function" || std::string_view(kind) == "method") {
      digest = TreeSitterEngine::_body_digest_of(ctx_.source.node_bytes(node));
    }
    try {
      symbols_.emplace_back(std::nullopt, file_id_, *name, std::string(kind), fqn_, int64_t{start} + 1,
                            int64_t{end} + 1, std::move(signature), exported, std::move(docstring), std::move(digest));
      count_record_bytes(record_bytes_of(symbols_.back()));
    } catch (const std::invalid_argument& e) {
      errors_.push_back(fmt::format("Invalid symbol {}: {}", *name, e.what()));
    }
    if (declares_bases(type)) references_->record_bases(node, type, int64_t{start} + 1, fqn_);
    return true;
  }

  // Whether a `_` in this construct is the blank identifier rather than a
  // name: every Go declaration, and Rust's unnamed `const _`.
  bool declares_blank(NodeType type) const {
    return ctx_.lang() == Lang::go || (ctx_.lang() == Lang::rust && type == NodeType::const_item);
  }

  // The first name of a Go field list that is not the blank identifier.
  std::optional<std::string> first_named_field(TSNode field) const {
    for (TSNode child : ctx_.children(field)) {
      if (ctx_.type_of(child) != NodeType::field_identifier) continue;
      auto text = ctx_.node_text(child);
      if (text && *text != "_") return text;
    }
    return std::nullopt;
  }

  bool js_family() const {
    return ctx_.lang() == Lang::javascript || ctx_.lang() == Lang::typescript || ctx_.lang() == Lang::tsx;
  }

  static bool is_js_function(NodeType t) {
    return t == NodeType::arrow_function || t == NodeType::function_expression || t == NodeType::generator_function;
  }

  bool is_js_function_node(TSNode n) const { return !is_null(n) && is_js_function(ctx_.type_of(n)); }

  TSNode value_of(TSNode n) const { return ctx_.child_by_field(n, ctx_.profile.field_value()); }

  // What a JavaScript or TypeScript function expression is bound to: the
  // name it is stored under, its kind, and whether the binding exports it.
  struct JsBinding {
    std::string name;
    const char* kind = "function";
    bool exported = false;
  };

  std::optional<std::string> text_of_name(TSNode n) const {
    if (is_null(n)) return std::nullopt;
    const NodeType t = ctx_.type_of(n);
    if (t != NodeType::identifier && t != NodeType::property_identifier && t != NodeType::private_property_identifier) {
      return std::nullopt;
    }
    auto text = ctx_.node_text(n);
    if (!text) return std::nullopt;
    return kit::strip(*text);
  }

  // `const f = () => {}`, `f = function () {}`, `this.f = ...`,
  // `exports.f = ...`, `{ f: () => {} }`, a class field `f = () => {}`:
  // the function is the bound value, and the name is the binding's. None
  // for any other place (an argument, a return value, `module.exports =`
  // of an anonymous function).
  std::optional<JsBinding> js_binding(TSNode fn, TSNode parent) const {
    if (is_null(parent)) return std::nullopt;
    const LanguageProfile& p = ctx_.profile;
    auto holds = [&](TSFieldId field) {
      TSNode value = ctx_.child_by_field(parent, field);
      return !is_null(value) && ts_node_eq(value, fn);
    };
    JsBinding out;
    switch (ctx_.type_of(parent)) {
      case NodeType::variable_declarator: {
        if (!holds(p.field_value())) return std::nullopt;
        auto name = text_of_name(ctx_.child_by_field(parent, p.field_name()));
        if (!name) return std::nullopt;
        out.name = std::move(*name);
        return out;
      }
      case NodeType::assignment_expression: {
        if (!holds(p.field_right())) return std::nullopt;
        TSNode left = ctx_.child_by_field(parent, p.field_left());
        if (is_null(left)) return std::nullopt;
        if (ctx_.type_of(left) == NodeType::identifier) {
          auto name = text_of_name(left);
          if (!name) return std::nullopt;
          out.name = std::move(*name);
          return out;
        }
        if (ctx_.type_of(left) != NodeType::member_expression) return std::nullopt;
        auto name = text_of_name(ctx_.child_by_field(left, p.field_property()));
        if (!name) return std::nullopt;
        const std::string_view object = ctx_.source.node_bytes(ctx_.child_by_field(left, p.field_object()));
        if (object == "module" && *name == "exports") {
          // `module.exports = function name() {}`: the function's own name.
          auto own = text_of_name(ctx_.child_by_field(fn, p.field_name()));
          if (!own) return std::nullopt;
          out.name = std::move(*own);
          out.exported = true;
          return out;
        }
        out.name = std::move(*name);
        out.exported = object == "exports" || object == "module.exports";
        return out;
      }
      case NodeType::pair: {
        if (!holds(p.field_value())) return std::nullopt;
        TSNode key = ctx_.child_by_field(parent, p.field_key());
        std::optional<std::string> name;
        if (!is_null(key) && ctx_.type_of(key) == NodeType::string) {
          // A quoted key names the member as a name would (`'Initialize':
          // function () {}`).
          if (auto text = ctx_.node_text(key)) name = TreeSitterEngine::_strip_matching_quotes(*text);
          if (name && name->empty()) name.reset();
        } else if (!is_null(key) && ctx_.type_of(key) != NodeType::identifier) {
          name = text_of_name(key);
        }
        if (!name) return std::nullopt;
        out.name = std::move(*name);
        return out;
      }
      case NodeType::public_field_definition:
      case NodeType::field_definition: {
        if (!holds(p.field_value())) return std::nullopt;
        TSNode named = ctx_.child_by_field(parent, p.field_name());
        if (is_null(named)) named = ctx_.child_by_field(parent, p.field_property());
        auto name = text_of_name(named);
        if (!name) return std::nullopt;
        out.name = std::move(*name);
        out.kind = "method";
        return out;
      }
      default:
        return std::nullopt;
    }
  }

  // The doc comment of a bound function: the one above the binding, or
  // above the statement that holds it (`/** ... */ export const f = ...`).
  std::optional<std::string> bound_docstring(TSNode node) {
    // frames_[level].parent is the binding; frames_[level - 1].siblings end
    // with it.
    for (size_t level = depth_ - 1; level >= 1; --level) {
      const std::vector<TSNode>& at = frames_[level - 1].siblings;
      if (at.empty()) break;
      const std::span<const TSNode> before(at.data(), at.size() - 1);
      if (auto doc = extract_docstring(ctx_, node, before, {})) return doc;
      const NodeType holder = ctx_.type_of(frames_[level - 1].parent);
      if (holder != NodeType::lexical_declaration && holder != NodeType::variable_declaration &&
          holder != NodeType::expression_statement && holder != NodeType::export_statement) {
        break;
      }
    }
    return std::nullopt;
  }

  // The row whose line is a symbol's signature: the declaration's own
  // line, below the annotations a Java declaration starts with.
  uint32_t signature_row(TSNode node, uint32_t start) const {
    if (ctx_.lang() != Lang::java) return start;
    const uint32_t count = ts_node_child_count(node);
    for (uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(node, i);
      const NodeType t = ctx_.type_of(child);
      if (t == NodeType::annotation || t == NodeType::marker_annotation || t == NodeType::comment) continue;
      if (t != NodeType::modifiers) return start_row(child);
      const uint32_t inner = ts_node_child_count(child);
      for (uint32_t j = 0; j < inner; ++j) {
        TSNode word = ts_node_child(child, j);
        const NodeType w = ctx_.type_of(word);
        if (w != NodeType::annotation && w != NodeType::marker_annotation && w != NodeType::comment) {
          return start_row(word);
        }
      }
    }
    return start;
  }

  // Whether a node whose qualified name is taken is stored under its
  // ordinal: the definitions of the programming languages, not the keys of
  // the data formats and of object literals, nor Markdown's headings (a
  // changelog repeats "Added" under every release).
  bool named_by_ordinal(NodeType type) const {
    switch (ctx_.lang()) {
      case Lang::json:
      case Lang::yaml:
      case Lang::toml:
      case Lang::xml:
      case Lang::markdown:
      case Lang::other:
        return false;
      default:
        return type != NodeType::pair && type != NodeType::flow_pair && type != NodeType::block_mapping_pair;
    }
  }

  // The node types that can write inheritance clauses, in some language.
  static bool declares_bases(NodeType t) {
    switch (t) {
      case NodeType::class_definition:
      case NodeType::class_declaration:
      case NodeType::interface_declaration:
      case NodeType::enum_declaration:
      case NodeType::struct_declaration:
      case NodeType::class_:
      case NodeType::impl_item:
      case NodeType::trait_item:
      case NodeType::type_declaration:
        return true;
      default:
        return false;
    }
  }

  // For Ruby: the comments above the first statement of a body are the body
  // node's own earlier siblings (inside the class, module or method). For
  // Go: the comments above a type declaration (`type Reader interface`)
  // document the one type it declares; those of a group (`type ( ... )`)
  // of several document none of them alone. For JavaScript and TypeScript:
  // the comment above `export function f` stands before the export.
  std::span<const TSNode> outer_siblings(const Frame& frame) const {
    if (depth_ < 2) return {};
    const NodeType parent = ctx_.type_of(frame.parent);
    const bool ruby_body = ctx_.lang() == Lang::ruby && parent == NodeType::body_statement;
    const bool go_single_type = ctx_.lang() == Lang::go && parent == NodeType::type_declaration &&
                                ts_node_named_child_count(frame.parent) - comments_in(frame.parent) == 1;
    const bool exported = (ctx_.lang() == Lang::javascript || ctx_.lang() == Lang::typescript ||
                           ctx_.lang() == Lang::tsx) &&
                          parent == NodeType::export_statement;
    if (!ruby_body && !go_single_type && !exported) return {};
    const std::vector<TSNode>& outer = frames_[depth_ - 2].siblings;  // ends with the parent node itself
    return outer.empty() ? std::span<const TSNode>() : std::span<const TSNode>(outer.data(), outer.size() - 1);
  }

  uint32_t comments_in(TSNode node) const {
    uint32_t n = 0;
    const uint32_t count = ts_node_named_child_count(node);
    for (uint32_t i = 0; i < count; ++i) n += ctx_.type_of(ts_node_named_child(node, i)) == NodeType::comment;
    return n;
  }

  bool is_exported(TSNode node, NodeType type, const std::string& name, const Frame& frame) {
    switch (ctx_.lang()) {
      case Lang::python:
        return !name.starts_with("_");
      case Lang::csharp:
        return is_csharp_public_or_controller(ctx_, node);
      case Lang::java:
        return has_modifier(ctx_, node, "public");
      case Lang::php:
        return is_php_public(ctx_, node, type);
      case Lang::go: {
        if (name.empty()) return false;
        std::u32string cps = kit::to_u32(kit::cp_prefix(name, 1));
        return !cps.empty() && is_upper_cp(cps.front());
      }
      case Lang::rust:
        return is_rust_public(ctx_, node);
      case Lang::ruby:
        return is_ruby_public(ctx_, node, type, frame.parent);
      case Lang::sql:
      case Lang::markdown:
        return true;
      case Lang::javascript:
      case Lang::typescript:
      case Lang::tsx: {
        if (frame.js == JsScope::exported) return true;
        for (TSNode child : ctx_.children(node)) {
          if (ctx_.type_of(child) == NodeType::export_) return true;
        }
        return false;
      }
      default:
        return false;
    }
  }

  // `_get_signature`: the whole physical line on which the node starts.
  // Symbols come in pre-order, so their start rows never decrease: keeping
  // the last line's signature makes many symbols on one long line (minified
  // or generated files) cost one strip of that line, not one each.
  std::optional<std::string> signature_at(uint32_t row) {
    if (last_signature_row_ && *last_signature_row_ == row) return last_signature_;
    last_signature_ = compute_signature(row);
    last_signature_row_ = row;
    return last_signature_;
  }

  std::optional<std::string> compute_signature(uint32_t row) {
    if (line_starts_.empty()) {
      std::string_view text = ctx_.source.text();
      line_starts_.push_back(0);
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') line_starts_.push_back(i + 1);
      }
    }
    if (row >= line_starts_.size()) return std::nullopt;
    std::string_view text = ctx_.source.text();
    size_t begin = line_starts_[row];
    size_t end = row + 1 < line_starts_.size() ? line_starts_[row + 1] - 1 : text.size();
    return TreeSitterEngine::_signature_of_line(text.substr(begin, end - begin), 0);
  }

  ParseContext& ctx_;
  const int64_t file_id_;
  const std::string prefix_;
  std::vector<Symbol> symbols_;
  std::vector<std::string> errors_;
  std::unordered_map<std::string, uint32_t> seen_;  // the FQNs taken, each with its symbol's start row
  std::unordered_map<std::string, int64_t> claims_;  // plain FQN -> definitions claiming it so far, where repeated
  ReferenceCollector* references_ = nullptr;        // the walk's, while it runs
  std::string fqn_;                                 // the FQNs of the current path, nested prefixes of each other
  size_t fqn_bytes_ = 0;
  bool stopped_ = false;

  // ---- the bound of the file's records (RecordBounds)
  void count_record_bytes(size_t bytes) {
    record_bytes_ += bytes;
    if (record_bytes_ > record_bound_ && !over_bound_) {
      over_bound_ = true;
      stopped_ = true;
    }
  }
  // Counts the references recorded since the last call.
  void count_references() {
    const std::vector<ReferenceInfo>& recorded = references_->recorded();
    for (; references_counted_ < recorded.size(); ++references_counted_) {
      const ReferenceInfo& reference = recorded[references_counted_];
      count_record_bytes(record_bytes_of(reference));
    }
  }
  size_t record_bound_ = record_bounds().of(ctx_.source.bytes().size());
  size_t record_bytes_ = 0;
  size_t references_counted_ = 0;
  bool over_bound_ = false;  // the walk records nothing further
  std::vector<size_t> line_starts_;
  std::optional<uint32_t> last_signature_row_;
  std::optional<std::string> last_signature_;
  std::vector<Frame> frames_;  // a pool; frames_[0, depth_) are live
  size_t depth_ = 0;
};

}  // namespace

Extraction extract_symbols_and_references(ParseContext& ctx, TSNode root, int64_t file_id) {
  ReferenceCollector references(ctx);
  return SymbolWalk(ctx, file_id).run(root, references);
}

}  // namespace zn::ts
