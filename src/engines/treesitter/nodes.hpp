// Internal to the syntax extraction engine: the vocabulary of node types the
// extraction rules compare, the per-grammar tables built from it, the node
// helpers, and the state of one parse. Not for use outside src/engines.
//
// Node types are compared as the grammars name them. Each grammar's symbol
// table is translated once per thread and grammar into NodeType values, so the
// walks compare small integers instead of strings. A few constructs appear in
// the pinned grammar versions under other node types than the extraction
// rules name; GRAMMAR_NODE_MAPPINGS (symbols.cpp) maps them.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engines/treesitter/treesitter.hpp"

namespace zn::ts {

// Every node type name the rules compare, once. X(enumerator, "type name").
#define ZN_TS_NODE_TYPES(X)                                          \
  /* symbol kinds */                                                 \
  X(class_definition, "class_definition")                            \
  X(function_definition, "function_definition")                      \
  X(class_declaration, "class_declaration")                          \
  X(function_declaration, "function_declaration")                    \
  X(method_definition, "method_definition")                          \
  X(arrow_function, "arrow_function")                                \
  X(interface_declaration, "interface_declaration")                  \
  X(type_alias_declaration, "type_alias_declaration")                \
  X(enum_declaration, "enum_declaration")                            \
  X(method_declaration, "method_declaration")                        \
  X(constructor_declaration, "constructor_declaration")              \
  X(field_declaration, "field_declaration")                          \
  X(annotation_type_declaration, "annotation_type_declaration")      \
  X(type_declaration, "type_declaration")                            \
  X(struct_declaration, "struct_declaration")                        \
  X(property_declaration, "property_declaration")                    \
  X(namespace_declaration, "namespace_declaration")                  \
  X(function_item, "function_item")                                  \
  X(struct_item, "struct_item")                                      \
  X(enum_item, "enum_item")                                          \
  X(trait_item, "trait_item")                                        \
  X(impl_item, "impl_item")                                          \
  X(mod_item, "mod_item")                                            \
  X(const_item, "const_item")                                        \
  X(static_item, "static_item")                                      \
  X(type_item, "type_item")                                          \
  X(class_, "class")                                                 \
  X(module, "module")                                                \
  X(method, "method")                                                \
  X(singleton_method, "singleton_method")                            \
  X(trait_declaration, "trait_declaration")                          \
  X(create_table_statement, "create_table_statement")                \
  X(create_view_statement, "create_view_statement")                  \
  X(create_function_statement, "create_function_statement")          \
  X(create_procedure_statement, "create_procedure_statement")        \
  X(create_index_statement, "create_index_statement")                \
  X(create_trigger_statement, "create_trigger_statement")            \
  X(atx_heading, "atx_heading")                                      \
  X(pair, "pair")                                                    \
  X(block_mapping_pair, "block_mapping_pair")                        \
  X(flow_pair, "flow_pair")                                          \
  X(anchor, "anchor")                                                \
  X(table, "table")                                                  \
  X(table_array_element, "table_array_element")                      \
  X(element, "element")                                              \
  /* Python assignments */                                           \
  X(assignment, "assignment")                                        \
  X(type, "type")                                                    \
  /* names */                                                        \
  X(type_identifier, "type_identifier")                              \
  X(constant, "constant")                                            \
  X(property_identifier, "property_identifier")                      \
  X(identifier, "identifier")                                        \
  X(inline_, "inline")                                               \
  X(field_identifier, "field_identifier")                            \
  X(name, "name")                                                    \
  X(STag, "STag")                                                    \
  X(EmptyElemTag, "EmptyElemTag")                                    \
  X(Name, "Name")                                                    \
  X(plain_scalar, "plain_scalar")                                    \
  X(single_quote_scalar, "single_quote_scalar")                      \
  X(double_quote_scalar, "double_quote_scalar")                      \
  X(flow_node, "flow_node")                                          \
  X(block_node, "block_node")                                        \
  X(block_scalar, "block_scalar")                                    \
  X(colon, ":")                                                      \
  X(anchor_name, "anchor_name")                                      \
  X(bare_key, "bare_key")                                            \
  X(dotted_key, "dotted_key")                                        \
  X(quoted_key, "quoted_key")                                        \
  X(equals, "=")                                                     \
  X(string, "string")                                                \
  /* docstrings */                                                   \
  X(block, "block")                                                  \
  X(class_body, "class_body")                                        \
  X(suite, "suite")                                                  \
  X(expression_statement, "expression_statement")                    \
  X(comment, "comment")                                              \
  X(ERROR, "ERROR")                                                  \
  X(line_comment, "line_comment")                                    \
  X(block_comment, "block_comment")                                  \
  X(newline, "\n")                                                   \
  /* export rules */                                                 \
  X(export_statement, "export_statement")                            \
  X(program, "program")                                              \
  X(export_, "export")                                               \
  X(modifiers, "modifiers")                                          \
  X(modifier, "modifier")                                            \
  X(visibility_modifier, "visibility_modifier")                      \
  X(attribute_list, "attribute_list")                                \
  /* references */                                                   \
  X(call, "call")                                                    \
  X(call_expression, "call_expression")                              \
  X(macro_invocation, "macro_invocation")                            \
  X(invocation_expression, "invocation_expression")                  \
  X(method_invocation, "method_invocation")                          \
  X(member_call_expression, "member_call_expression")                \
  X(function_call_expression, "function_call_expression")            \
  X(import_statement, "import_statement")                            \
  X(import_from_statement, "import_from_statement")                  \
  X(import_declaration, "import_declaration")                        \
  X(using_directive, "using_directive")                              \
  X(use_declaration, "use_declaration")                              \
  X(require, "require")                                              \
  X(require_expression, "require_expression")                        \
  X(require_once_expression, "require_once_expression")              \
  X(include_expression, "include_expression")                        \
  X(include_once_expression, "include_once_expression")              \
  X(generic_type, "generic_type")                                    \
  X(extends_clause, "extends_clause")                                \
  X(implements_clause, "implements_clause")                          \
  X(base_list, "base_list")                                          \
  X(attribute, "attribute")                                          \
  X(member_expression, "member_expression")                          \
  X(member_access_expression, "member_access_expression")            \
  X(alias, "alias")                                                  \
  X(alias_name, "alias_name")                                        \
  X(import_kw, "import")                                             \
  X(dotted_name, "dotted_name")                                      \
  X(aliased_import, "aliased_import")                                \
  X(module_name, "module_name")                                      \
  X(qualified_name, "qualified_name")                                \
  X(import_specifier, "import_specifier")                            \
  /* inheritance clauses and the type names written in them */       \
  X(superclass, "superclass")                                        \
  X(super_interfaces, "super_interfaces")                            \
  X(extends_interfaces, "extends_interfaces")                        \
  X(type_list, "type_list")                                          \
  X(class_heritage, "class_heritage")                                \
  X(extends_type_clause, "extends_type_clause")                      \
  X(base_clause, "base_clause")                                      \
  X(class_interface_clause, "class_interface_clause")                \
  X(trait_bounds, "trait_bounds")                                    \
  X(struct_type, "struct_type")                                      \
  X(field_declaration_list, "field_declaration_list")                \
  X(interface_type, "interface_type")                                \
  X(type_elem, "type_elem")                                          \
  X(keyword_argument, "keyword_argument")                            \
  X(scoped_type_identifier, "scoped_type_identifier")                \
  X(nested_type_identifier, "nested_type_identifier")                \
  X(generic_name, "generic_name")                                    \
  X(qualified_type, "qualified_type")                                \
  X(scope_resolution, "scope_resolution")                            \
  X(subscript, "subscript")                                          \
  X(pointer_type, "pointer_type")                                    \
  X(reference_type, "reference_type")                                \
  X(annotated_type, "annotated_type")                                \
  X(type_parameters, "type_parameters")                              \
  X(type_arguments, "type_arguments")                                \
  X(type_parameter, "type_parameter")                                \
  /* the pinned SQL grammar keeps object names here */               \
  X(object_reference, "object_reference")                            \
  /* the pinned Ruby grammar starts a body at its first statement */ \
  X(body_statement, "body_statement")                                \
  /* what a reference is not: writes, parameters, data of a class */ \
  X(augmented_assignment, "augmented_assignment")                    \
  X(operator_assignment, "operator_assignment")                      \
  X(assignment_expression, "assignment_expression")                  \
  X(augmented_assignment_expression, "augmented_assignment_expression") \
  X(update_expression, "update_expression")                          \
  X(pattern_list, "pattern_list")                                    \
  X(tuple_pattern, "tuple_pattern")                                  \
  X(list_pattern, "list_pattern")                                    \
  X(array_pattern, "array_pattern")                                  \
  X(lambda, "lambda")                                                \
  X(function_expression, "function_expression")                      \
  X(function_, "function")                                           \
  X(generator_function, "generator_function")                        \
  X(generator_function_declaration, "generator_function_declaration") \
  X(do_block, "do_block")                                            \
  X(lambda_expression, "lambda_expression")                          \
  X(local_function_statement, "local_function_statement")            \
  X(anonymous_method_expression, "anonymous_method_expression")      \
  X(func_literal, "func_literal")                                    \
  X(closure_expression, "closure_expression")                        \
  X(decorated_definition, "decorated_definition")                    \
  X(decorator, "decorator")                                          \
  X(shorthand_property_identifier_pattern, "shorthand_property_identifier_pattern") \
  X(this_, "this")                                                   \
  X(field_definition, "field_definition")                            \
  X(public_field_definition, "public_field_definition")              \
  X(required_parameter, "required_parameter")                        \
  X(optional_parameter, "optional_parameter")                        \
  X(accessibility_modifier, "accessibility_modifier")                \
  /* functions bound to a name; declarations without a body */       \
  X(variable_declarator, "variable_declarator")                      \
  X(lexical_declaration, "lexical_declaration")                      \
  X(variable_declaration, "variable_declaration")                    \
  X(private_property_identifier, "private_property_identifier")      \
  X(computed_property_name, "computed_property_name")                \
  X(function_signature, "function_signature")                        \
  X(method_signature, "method_signature")                            \
  X(abstract_method_signature, "abstract_method_signature")          \
  X(method_elem, "method_elem")                                      \
  X(function_signature_item, "function_signature_item")              \
  X(associated_type, "associated_type")                              \
  X(annotation, "annotation")                                        \
  X(marker_annotation, "marker_annotation")

enum class NodeType : uint16_t {
  other = 0,
#define ZN_TS_ENUM(e, s) e,
  ZN_TS_NODE_TYPES(ZN_TS_ENUM)
#undef ZN_TS_ENUM
      count_
};

// The languages whose names the rules compare; any other name is `other`.
enum class Lang : uint8_t {
  python,
  javascript,
  typescript,
  tsx,
  java,
  go,
  csharp,
  rust,
  ruby,
  php,
  sql,
  json,
  yaml,
  toml,
  xml,
  markdown,
  other
};
Lang lang_from_name(std::string_view language);

// How `_get_symbol_name` reads a symbol node's name.
enum class NameRule : uint8_t {
  generic,
  xml_element,
  json_pair,
  yaml_anchor,
  yaml_pair,
  toml_table,
  toml_pair,
  object_reference_name,  // pinned SQL grammar: the `name` of the first object_reference child
  key_pair,               // a dictionary or object entry: its key, when the key is a name
  rust_impl,              // a Rust impl block: the type it is for
};

struct KindEntry {
  const char* kind = nullptr;  // nullptr: not a symbol
  NameRule rule = NameRule::generic;
  bool python_assignment = false;  // kind decided by the Python assignment rule
};

// One grammar's tables, as one language name sees it. Immutable once built.
class LanguageProfile {
 public:
  LanguageProfile(const TSLanguage* language, std::string_view language_name);

  NodeType type_of(TSNode node) const {
    TSSymbol s = ts_node_symbol(node);
    if (s == static_cast<TSSymbol>(-1)) return NodeType::ERROR;
    return s < types_.size() ? types_[s] : NodeType::other;
  }
  // The symbol kind entry of a node type, with the grammar mappings applied.
  const KindEntry& kind_entry(NodeType t) const { return kinds_[static_cast<size_t>(t)]; }

  Lang lang() const { return lang_; }
  TSFieldId field_body() const { return field_body_; }
  TSFieldId field_function() const { return field_function_; }
  TSFieldId field_attribute() const { return field_attribute_; }
  TSFieldId field_property() const { return field_property_; }
  TSFieldId field_name() const { return field_name_; }
  TSFieldId field_module_name() const { return field_module_name_; }
  TSFieldId field_key() const { return field_key_; }
  TSFieldId field_value() const { return field_value_; }
  TSFieldId field_type() const { return field_type_; }
  TSFieldId field_trait() const { return field_trait_; }
  TSFieldId field_bounds() const { return field_bounds_; }
  TSFieldId field_superclass() const { return field_superclass_; }
  TSFieldId field_superclasses() const { return field_superclasses_; }
  TSFieldId field_interfaces() const { return field_interfaces_; }
  TSFieldId field_type_parameters() const { return field_type_parameters_; }
  TSFieldId field_left() const { return field_left_; }
  TSFieldId field_right() const { return field_right_; }
  TSFieldId field_parameters() const { return field_parameters_; }
  TSFieldId field_parameter() const { return field_parameter_; }
  TSFieldId field_object() const { return field_object_; }
  TSFieldId field_receiver() const { return field_receiver_; }
  TSFieldId field_method() const { return field_method_; }
  TSFieldId field_macro() const { return field_macro_; }
  TSFieldId field_pattern() const { return field_pattern_; }
  TSFieldId field_definition() const { return field_definition_; }
  TSFieldId field_return_type() const { return field_return_type_; }
  TSFieldId field_default_value() const { return field_default_value_; }
  TSFieldId field_argument() const { return field_argument_; }

 private:
  std::vector<NodeType> types_;   // by TSSymbol
  std::vector<KindEntry> kinds_;  // by NodeType
  Lang lang_;
  TSFieldId field_body_ = 0, field_function_ = 0, field_attribute_ = 0, field_property_ = 0, field_name_ = 0,
            field_module_name_ = 0, field_key_ = 0, field_value_ = 0, field_type_ = 0, field_trait_ = 0,
            field_bounds_ = 0, field_superclass_ = 0, field_superclasses_ = 0, field_interfaces_ = 0,
            field_type_parameters_ = 0, field_left_ = 0, field_right_ = 0, field_parameters_ = 0, field_parameter_ = 0,
            field_object_ = 0, field_receiver_ = 0, field_method_ = 0, field_macro_ = 0, field_pattern_ = 0,
            field_definition_ = 0, field_return_type_ = 0, field_default_value_ = 0, field_argument_ = 0;
};

// Ruby visibility map: (0-based row, "private" | "protected" | "public"),
// sorted by row, stable.
using VisibilityMap = std::vector<std::pair<uint32_t, std::string>>;
// Parent start point (row, column) -> its visibility map; one per thread,
// emptied at the start of every parse.
using RubyVisibilityCache = std::map<std::pair<uint32_t, uint32_t>, VisibilityMap>;

// The file being walked: the bytes the tree's offsets point into, and the text
// (the same bytes, or their decoding with U+FFFD) for signatures.
class Source {
 public:
  Source(std::string_view bytes, std::string_view text) : bytes_(bytes), text_(text) {}
  std::string_view bytes() const { return bytes_; }
  std::string_view text() const { return text_; }
  std::string_view node_bytes(TSNode node) const;
  // Node text decoded with U+FFFD replacement (docstrings, comments, digests).
  std::string node_text_lossy(TSNode node) const;

 private:
  std::string_view bytes_;
  std::string_view text_;
};

// One parse of one file on one thread.
struct ParseContext {
  const LanguageProfile& profile;
  const Source& source;
  RubyVisibilityCache& ruby_cache;
  std::string_view file_path;
  TSTreeCursor scratch;  // for collecting children; never held across calls

  ParseContext(const LanguageProfile& p, const Source& s, RubyVisibilityCache& rc, std::string_view path, TSNode root)
      : profile(p), source(s), ruby_cache(rc), file_path(path), scratch(ts_tree_cursor_new(root)) {}
  ~ParseContext() { ts_tree_cursor_delete(&scratch); }
  ParseContext(const ParseContext&) = delete;
  ParseContext& operator=(const ParseContext&) = delete;

  NodeType type_of(TSNode n) const { return profile.type_of(n); }
  Lang lang() const { return profile.lang(); }
  // All children (named and anonymous) in order.
  std::vector<TSNode> children(TSNode n);
  // `_node_text`: the node's text, strictly decoded; absent when empty.
  std::optional<std::string> node_text(TSNode n) const;
  // The text of a node, absent counting as "".
  std::string node_text_or_empty(TSNode n) const { return node_text(n).value_or(std::string()); }
  TSNode child_by_field(TSNode n, TSFieldId field) const;
};

inline bool is_null(TSNode n) { return ts_node_is_null(n); }
inline uint32_t start_row(TSNode n) { return ts_node_start_point(n).row; }

// ---- Stages (symbols.cpp, docs.cpp, refs.cpp)

// One base of a declared type: the name it is written with and how the type
// relates to it (EdgeKind::EXTENDS or EdgeKind::IMPLEMENTS).
struct InheritedBase {
  std::string name;
  std::string_view kind;
  std::string scope;  // the qualifier written before the name (ReferenceInfo::scope)
};

// The bases written in the inheritance clauses of a symbol node (nothing for
// a node that declares none), in the order written. The start bytes of the
// nodes that spell each base (its name and the nodes around the name that
// carry no other name) go to `spelled_at`, in increasing order: those nodes
// are not type uses of their own.
void inherited_bases(ParseContext& ctx, TSNode node, NodeType type, std::vector<InheritedBase>& out,
                     std::vector<uint32_t>& spelled_at);

// The name of the type a Rust impl block is for (`impl Trait for Type`,
// `impl Type`), or absent when it is none the file could declare: one of the
// block's own type parameters (a blanket impl) or a type without a name.
std::optional<std::string> rust_impl_type_name(ParseContext& ctx, TSNode node);

// The ancestors of a node, root first: their types and the nodes.
struct Ancestry {
  std::span<const NodeType> types;
  std::span<const TSNode> nodes;
};

// The references of one file (calls, method references, imports, imported
// modules, type uses, YAML aliases and the bases of declared types), each
// (name, line, kind) once, from the nodes it is shown in pre-order.
//
// A call or a member access that is no use of another symbol makes none:
// a member written to (`self.align = align`, `cls.__eq__ = f`,
// `this.count++`), a call through a name that a parameter of an enclosing
// function or block binds (`|argument| argument.name`, `callback()`,
// `obj.run()` with `obj` a parameter), and a read of an attribute of the
// instance that its class itself holds as data (`self.right` where the
// class assigns `self.right`, `this.timeout` of a class field).
// A Java variable a block, class body, parameter list or statement declares:
// its name, where its declaration starts, and its type as written (none for
// what no class's members answer). Read once per declaring node.
struct JavaDeclaration {
  std::string name;
  uint32_t start = 0;
  std::optional<std::string> type;
};
using JavaDeclarations = std::map<std::pair<uint32_t, uint32_t>, std::vector<JavaDeclaration>>;

class ReferenceCollector {
 public:
  explicit ReferenceCollector(ParseContext& ctx) : ctx_(ctx) {}
  // `extract_from_node` for one node, without its children. Nodes come in
  // pre-order with their ancestors.
  void visit(TSNode node, NodeType type, const Ancestry& up);
  // The bases of the type declared by `node`, which the symbol walk met
  // before visiting it here, as references on `line`: the first line of the
  // symbol that holds the type, so that the reference belongs to it. The
  // nodes that spell them are then passed over as type uses.
  // `declaring_fqn` is that symbol's FQN.
  void record_bases(TSNode node, NodeType type, int64_t line, std::string_view declaring_fqn);
  // Once the walk is over: each base recorded as a name alone that the file
  // declares as a type in a scope around its declaring type (the innermost
  // such scope) gets that scope (ReferenceInfo::scope). `symbols` are the
  // file's, `file_prefix` the FQN prefix of the file.
  void scope_bare_bases(const std::vector<Symbol>& symbols, std::string_view file_prefix);
  // The references, those that read data of their class left out.
  std::vector<ReferenceInfo> take();
  // The references recorded so far (before take), in order.
  const std::vector<ReferenceInfo>& recorded() const { return references_; }

 private:
  // A read of attribute `name` of an instance of the class classes_[owner],
  // which is no reference when that class holds `name` as data.
  struct DataRead {
    size_t owner;
    std::string name;
  };
  // A function or block (its parameters bind names below it), or a class.
  struct Scope {
    size_t depth = 0;  // the scope node's depth; the nodes deeper than it are inside
    bool is_class = false;
    std::vector<std::string> params;
    // The class whose instance the function's receiver is: `self` (the
    // first parameter of a Python method) or `this`; -1 for none.
    int64_t receiver_class = -1;
    bool arrow = false;  // a JavaScript arrow function: `this` is that of its scope
    // Names that hold a builtin value here (`*args`, `**kwargs`, a parameter
    // typed `dict`, a local assigned a literal): no member of theirs is a
    // symbol of the repository.
    std::vector<std::string> builtins;
    // Names a JavaScript or TypeScript function declares as its own
    // variables (`const code = [...]`), or a Ruby method assigns
    // (`authority = x`): a member called through one is no call of a
    // symbol of that name.
    std::vector<std::string> locals;
  };

  // Whether the reference was new.
  // `unless_builtin`: a call through data of the instance (`self.items.append()`)
  // that is dropped when the class gives that data builtin values alone.
  bool record(std::string name, int64_t line, std::string_view kind, std::string scope = {},
              std::optional<DataRead> unless_data = std::nullopt,
              std::optional<DataRead> unless_builtin = std::nullopt);
  void record_if_named(std::optional<std::string> name, int64_t line, std::string_view kind);
  // Whether a node starting at `start_byte` spells a recorded base. Nodes
  // are asked in pre-order, so their start bytes never decrease.
  bool spells_a_base(uint32_t start_byte);

  ParseContext& ctx_;
  std::vector<ReferenceInfo> references_;
  std::vector<InheritedBase> bases_;  // scratch of record_bases
  std::vector<uint32_t> spelled_at_;  // scratch of record_bases
  std::vector<uint32_t> base_bytes_;  // ascending; [0, base_next_) lie behind the walk
  size_t base_next_ = 0;
  // The bases recorded as a name alone: where in references_, and the FQN of
  // the type declaring them.
  std::vector<std::pair<size_t, std::string>> bare_bases_;

  // ---- what is no reference
  void enter_scope(TSNode node, NodeType type, const Ancestry& up);
  void note_class_data(TSNode node, NodeType type, const Ancestry& up);
  // Whether a parameter of an enclosing function binds `name`.
  bool bound_by_parameter(std::string_view name) const;
  // Whether a function around declares `name` as a variable of its own.
  bool bound_by_local(std::string_view name) const;
  void note_local(TSNode node, NodeType type);
  // The class whose instance `object` (a receiver's name, or `this`) is,
  // when it is one.
  std::optional<size_t> instance_class(TSNode object) const;
  // Whether `object` is the instance of the class around the call.
  bool through_own_instance(TSNode object) const;
  // Whether `name` holds a builtin value where the walk is.
  bool holds_builtin(std::string_view name) const;
  // The scope of a call or member reference through `object` (see
  // RECEIVER_CALL_SCOPE, OBJECT_CALL_PREFIX), or none when what it reaches
  // is no symbol of the repository (a literal's or builtin value's member).
  std::optional<std::string> object_scope(TSNode object) const;
  // Notes a local that an assignment gives a builtin value, or takes one from.
  void note_builtin_local(TSNode node, NodeType type);
  // Whether the member access `node` is written to.
  bool is_written(TSNode node, const Ancestry& up) const;

  JavaDeclarations java_declarations_;  // by the declaring node's byte range
  std::vector<Scope> scopes_;                                 // the enclosing ones, outermost first
  std::vector<std::unordered_set<std::string>> class_data_;  // by class, in order of appearance
  std::unordered_map<std::string, size_t> reference_at_;     // record key -> index in references_
  std::unordered_map<size_t, DataRead> data_reads_;          // index in references_ -> its condition
  // By class: the data it assigns builtin values (a literal, `list()`), and
  // the data it assigns anything else.
  std::vector<std::unordered_set<std::string>> class_builtins_;
  std::vector<std::unordered_set<std::string>> class_others_;
  std::unordered_map<size_t, DataRead> builtin_reads_;  // index in references_ -> its condition
  // The value assigned to the member access `node`, when it is written so.
  TSNode assigned_value(TSNode node, const Ancestry& up) const;
};

struct Extraction {
  std::vector<Symbol> symbols;
  std::vector<std::string> errors;  // error texts of the symbol rules
  std::vector<ReferenceInfo> references;
};

// `_extract_symbols` and `_extract_references` in one walk
// of the tree: the symbols and the references each come out as their own
// walk would give them, and when both raise, the symbol walk's exception is
// the one that escapes, as when the symbols were taken first.
Extraction extract_symbols_and_references(ParseContext& ctx, TSNode root, int64_t file_id);

// `_get_symbol_name`.
std::optional<std::string> get_symbol_name(ParseContext& ctx, TSNode node, NodeType type);
// The Python assignment kind rule; `scope` is the nearest enclosing
// function_definition / class_definition type, or `other` when there is none.
const char* python_assignment_kind(ParseContext& ctx, TSNode node, NodeType scope);

// `_extract_docstring`. `prev_siblings` are the node's earlier siblings in
// order (the last is the nearest). `outer_siblings` continue them where the
// grammar puts the comments above the first statement of a body before the
// body node (Ruby's body_statement), or above the declaration that holds the
// node (Go's type_declaration of one type, an export statement of JavaScript
// or TypeScript): that node's earlier siblings.
std::optional<std::string> extract_docstring(ParseContext& ctx, TSNode node, std::span<const TSNode> prev_siblings,
                                             std::span<const TSNode> outer_siblings = {});

// `_is_ruby_public` needs the method's parent.
bool is_ruby_public(ParseContext& ctx, TSNode node, NodeType type, TSNode parent);
// `_has_modifier`.
bool has_modifier(ParseContext& ctx, TSNode node, std::string_view word);
bool is_csharp_public_or_controller(ParseContext& ctx, TSNode node);
bool is_rust_public(ParseContext& ctx, TSNode node);
bool is_php_public(ParseContext& ctx, TSNode node, NodeType type);
// Python str.isupper() of one code point.
bool is_upper_cp(char32_t cp);

// `_get_ruby_call_name`.
std::optional<std::string> get_ruby_call_name(ParseContext& ctx, TSNode node);

}  // namespace zn::ts
