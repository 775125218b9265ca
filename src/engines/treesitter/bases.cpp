// The bases of declared types: which inheritance clause of which language
// names them, how a base is spelled, and whether the declared type extends
// or implements it. Only what a declaration says counts: a type that is
// merely mentioned (a field's type, a constructor call, a type argument) is
// a type use, not a base.
#include <algorithm>

#include "engines/treesitter/nodes.hpp"
#include "models/edge.hpp"

namespace zn::ts {

namespace {

constexpr std::string_view kExtends = EdgeKind::EXTENDS;
constexpr std::string_view kImplements = EdgeKind::IMPLEMENTS;

// A base is a name, possibly qualified, generic, behind a pointer or an
// annotation; one nested deeper than this names none.
constexpr int kMaxSpellingDepth = 8;

TSNode first_named_child(TSNode n) { return ts_node_named_child_count(n) ? ts_node_named_child(n, 0) : TSNode{}; }

TSNode last_named_child(TSNode n) {
  const uint32_t count = ts_node_named_child_count(n);
  return count ? ts_node_named_child(n, count - 1) : TSNode{};
}

TSNode named_child_of_type(ParseContext& ctx, TSNode n, NodeType type) {
  const uint32_t count = ts_node_named_child_count(n);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_named_child(n, i);
    if (ctx.type_of(child) == type) return child;
  }
  return TSNode{};
}

// The qualifier written before a base's last name, as its names joined by
// full stops: separators of every language (`.`, `::`, `\`) become full
// stops and type arguments (`Outer<T>.Inner`) are left out.
std::string qualifier_of(std::string_view written) {
  std::string out;
  std::string part;
  int depth = 0;
  auto flush = [&] {
    if (part.empty()) return;
    if (!out.empty()) out += '.';
    out += part;
    part.clear();
  };
  for (char c : written) {
    if (c == '<' || c == '[' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ']' || c == ')') {
      if (depth > 0) --depth;
    } else if (depth > 0) {
      continue;
    } else if (c == '.' || c == ':' || c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '*' ||
               c == '&') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return out;
}

// A base as written: its last name and the qualifier before it.
struct Spelled {
  std::string name;
  std::string scope;
};

// The name a base is spelled with: the last name of a qualified name
// (`java.util.List`, `models.Model`, `ActiveRecord::Base`, `\NS\Base`,
// `io.Reader`), the base of a generic (`List<T>`, `Generic[T]`), the type
// behind a pointer, a reference or annotations; with the qualifier written
// before that name. The start bytes of the nodes passed on the way go to
// `path`. Anything else (a call, a literal, a union) names none.
std::optional<Spelled> spelled_name(ParseContext& ctx, TSNode node, std::vector<uint32_t>& path) {
  const LanguageProfile& p = ctx.profile;
  // The outermost qualified node met: the qualifier is what it holds before
  // the name.
  TSNode qualified{};
  for (int depth = 0; depth < kMaxSpellingDepth && !is_null(node); ++depth) {
    path.push_back(ts_node_start_byte(node));
    TSNode next;
    bool qualifies = false;
    switch (ctx.type_of(node)) {
      case NodeType::identifier:
      case NodeType::type_identifier:
      case NodeType::constant:
      case NodeType::name:
      case NodeType::property_identifier: {
        std::optional<std::string> text = ctx.node_text(node);
        if (!text) return std::nullopt;
        Spelled out{std::move(*text), {}};
        if (!is_null(qualified)) {
          const uint32_t from = ts_node_start_byte(qualified);
          const uint32_t to = ts_node_start_byte(node);
          if (to > from) out.scope = qualifier_of(ctx.source.bytes().substr(from, to - from));
        }
        return out;
      }
      case NodeType::generic_type: {
        next = ctx.child_by_field(node, p.field_type());
        if (is_null(next)) next = ctx.child_by_field(node, p.field_name());
        if (is_null(next)) next = first_named_child(node);
        break;
      }
      case NodeType::generic_name:
      case NodeType::pointer_type:
        next = first_named_child(node);
        break;
      case NodeType::scoped_type_identifier:
      case NodeType::nested_type_identifier:
      case NodeType::qualified_name:
      case NodeType::qualified_type:
      case NodeType::scope_resolution:
        next = ctx.child_by_field(node, p.field_name());
        if (is_null(next)) next = last_named_child(node);
        qualifies = true;
        break;
      case NodeType::attribute:
        next = ctx.child_by_field(node, p.field_attribute());
        qualifies = true;
        break;
      case NodeType::member_expression:
        next = ctx.child_by_field(node, p.field_property());
        qualifies = true;
        break;
      case NodeType::subscript:
        next = ctx.child_by_field(node, p.field_value());
        break;
      case NodeType::reference_type:
        next = ctx.child_by_field(node, p.field_type());
        break;
      case NodeType::annotated_type:
        next = last_named_child(node);
        break;
      default:
        return std::nullopt;
    }
    if (qualifies && is_null(qualified)) qualified = node;
    node = next;
  }
  return std::nullopt;
}

// C# writes every base in one list. A struct's are interfaces and so are an
// interface's (which it extends); a class's base class, when it has one,
// comes first, and an interface is told from a class by the name the
// language's naming rules give it (`IDisposable`).
bool csharp_interface_name(std::string_view name) {
  return name.size() >= 2 && name[0] == 'I' && name[1] >= 'A' && name[1] <= 'Z';
}

class BaseReader {
 public:
  BaseReader(ParseContext& ctx, std::vector<InheritedBase>& out, std::vector<uint32_t>& spelled_at)
      : ctx_(ctx), out_(out), spelled_at_(spelled_at) {}

  // The base `node` spells, if it names one.
  std::optional<std::string> add(TSNode node, std::string_view kind) {
    std::vector<uint32_t> path;
    std::optional<Spelled> spelled = spelled_name(ctx_, node, path);
    if (!spelled || spelled->name.empty()) return std::nullopt;
    out_.push_back({spelled->name, kind, std::move(spelled->scope)});
    spelled_at_.insert(spelled_at_.end(), path.begin(), path.end());
    return std::move(spelled->name);
  }
  // Each named child of a clause as a base; a type list inside it (Java)
  // stands for its members.
  void add_each(TSNode clause, std::string_view kind) {
    if (is_null(clause)) return;
    const uint32_t count = ts_node_named_child_count(clause);
    for (uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_named_child(clause, i);
      if (ctx_.type_of(child) == NodeType::type_list) {
        add_each(child, kind);
      } else {
        add(child, kind);
      }
    }
  }
  // A clause node that the type uses would read a name of its own from.
  void clause(TSNode clause) {
    if (!is_null(clause)) spelled_at_.push_back(ts_node_start_byte(clause));
  }

  void java(TSNode node, NodeType type) {
    const LanguageProfile& p = ctx_.profile;
    if (type == NodeType::class_declaration) {
      add_each(ctx_.child_by_field(node, p.field_superclass()), kExtends);
      add_each(ctx_.child_by_field(node, p.field_interfaces()), kImplements);
    } else if (type == NodeType::interface_declaration) {
      add_each(named_child_of_type(ctx_, node, NodeType::extends_interfaces), kExtends);
    } else if (type == NodeType::enum_declaration) {
      add_each(ctx_.child_by_field(node, p.field_interfaces()), kImplements);
    }
  }

  void csharp(TSNode node, NodeType type) {
    if (type != NodeType::class_declaration && type != NodeType::struct_declaration &&
        type != NodeType::interface_declaration) {
      return;  // an enum's base list names its underlying integer type
    }
    TSNode list = named_child_of_type(ctx_, node, NodeType::base_list);
    if (is_null(list)) return;
    clause(list);
    const uint32_t count = ts_node_named_child_count(list);
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_named_child(list, i);
      // A primary constructor's base (`: Base(x)`) is the type before its arguments.
      TSNode typed = ctx_.child_by_field(child, ctx_.profile.field_type());
      if (!is_null(typed)) child = typed;
      std::vector<uint32_t> path;
      std::optional<Spelled> spelled = spelled_name(ctx_, child, path);
      if (!spelled || spelled->name.empty()) continue;
      std::string_view kind = kImplements;
      if (type == NodeType::interface_declaration) {
        kind = kExtends;
      } else if (type == NodeType::class_declaration && first && !csharp_interface_name(spelled->name)) {
        kind = kExtends;
      }
      first = false;
      out_.push_back({std::move(spelled->name), kind, std::move(spelled->scope)});
      spelled_at_.insert(spelled_at_.end(), path.begin(), path.end());
    }
  }

  void typescript(TSNode node, NodeType type) {
    if (type == NodeType::interface_declaration) {
      TSNode extends = named_child_of_type(ctx_, node, NodeType::extends_type_clause);
      clause(extends);
      add_each(extends, kExtends);
      return;
    }
    if (type != NodeType::class_declaration) return;
    TSNode heritage = named_child_of_type(ctx_, node, NodeType::class_heritage);
    if (is_null(heritage)) return;
    const uint32_t count = ts_node_named_child_count(heritage);
    for (uint32_t i = 0; i < count; ++i) {
      TSNode part = ts_node_named_child(heritage, i);
      const NodeType t = ctx_.type_of(part);
      if (t == NodeType::extends_clause) {
        clause(part);
        // The extended values; their type arguments are type uses.
        const uint32_t values = ts_node_named_child_count(part);
        for (uint32_t k = 0; k < values; ++k) {
          TSNode value = ts_node_named_child(part, k);
          if (ctx_.type_of(value) != NodeType::type_arguments) add(value, kExtends);
        }
      } else if (t == NodeType::implements_clause) {
        clause(part);
        add_each(part, kImplements);
      }
    }
  }

  void javascript(TSNode node, NodeType type) {
    if (type != NodeType::class_declaration) return;
    add_each(named_child_of_type(ctx_, node, NodeType::class_heritage), kExtends);
  }

  void python(TSNode node, NodeType type) {
    if (type != NodeType::class_definition) return;
    // Keyword arguments (`metaclass=`) and unpacked lists name no base.
    add_each(ctx_.child_by_field(node, ctx_.profile.field_superclasses()), kExtends);
  }

  void php(TSNode node, NodeType type) {
    if (type != NodeType::class_declaration && type != NodeType::interface_declaration &&
        type != NodeType::enum_declaration) {
      return;
    }
    add_each(named_child_of_type(ctx_, node, NodeType::base_clause), kExtends);
    add_each(named_child_of_type(ctx_, node, NodeType::class_interface_clause), kImplements);
  }

  void ruby(TSNode node, NodeType type) {
    if (type != NodeType::class_) return;
    add_each(ctx_.child_by_field(node, ctx_.profile.field_superclass()), kExtends);
  }

  void rust(TSNode node, NodeType type) {
    if (type == NodeType::impl_item) {
      TSNode trait = ctx_.child_by_field(node, ctx_.profile.field_trait());
      // A blanket impl is for no type of its own.
      if (!is_null(trait) && rust_impl_type_name(ctx_, node)) add(trait, kImplements);
    } else if (type == NodeType::trait_item) {
      add_each(ctx_.child_by_field(node, ctx_.profile.field_bounds()), kExtends);  // supertraits
    }
  }

  // Go has no inheritance clause; a struct's embedded fields and the
  // interfaces an interface embeds are what its types are built on.
  void go(TSNode node, NodeType type) {
    if (type != NodeType::type_declaration) return;
    const LanguageProfile& p = ctx_.profile;
    TSNode body = ctx_.child_by_field(node, p.field_type());
    if (is_null(body)) return;
    const NodeType body_type = ctx_.type_of(body);
    if (body_type == NodeType::struct_type) {
      TSNode fields = named_child_of_type(ctx_, body, NodeType::field_declaration_list);
      if (is_null(fields)) return;
      const uint32_t count = ts_node_named_child_count(fields);
      for (uint32_t i = 0; i < count; ++i) {
        TSNode field = ts_node_named_child(fields, i);
        if (ctx_.type_of(field) != NodeType::field_declaration) continue;
        if (!is_null(ctx_.child_by_field(field, p.field_name()))) continue;  // a named field
        add(ctx_.child_by_field(field, p.field_type()), kExtends);
      }
    } else if (body_type == NodeType::interface_type) {
      const uint32_t count = ts_node_named_child_count(body);
      for (uint32_t i = 0; i < count; ++i) {
        TSNode element = ts_node_named_child(body, i);
        // One type alone is embedded; a union of types is a constraint.
        if (ctx_.type_of(element) != NodeType::type_elem || ts_node_named_child_count(element) != 1) continue;
        add(ts_node_named_child(element, 0), kExtends);
      }
    }
  }

 private:
  ParseContext& ctx_;
  std::vector<InheritedBase>& out_;
  std::vector<uint32_t>& spelled_at_;
};

}  // namespace

void inherited_bases(ParseContext& ctx, TSNode node, NodeType type, std::vector<InheritedBase>& out,
                     std::vector<uint32_t>& spelled_at) {
  BaseReader reader(ctx, out, spelled_at);
  switch (ctx.lang()) {
    case Lang::java:
      reader.java(node, type);
      break;
    case Lang::csharp:
      reader.csharp(node, type);
      break;
    case Lang::typescript:
    case Lang::tsx:
      reader.typescript(node, type);
      break;
    case Lang::javascript:
      reader.javascript(node, type);
      break;
    case Lang::python:
      reader.python(node, type);
      break;
    case Lang::php:
      reader.php(node, type);
      break;
    case Lang::ruby:
      reader.ruby(node, type);
      break;
    case Lang::rust:
      reader.rust(node, type);
      break;
    case Lang::go:
      reader.go(node, type);
      break;
    default:
      return;
  }
  std::sort(spelled_at.begin(), spelled_at.end());
  spelled_at.erase(std::unique(spelled_at.begin(), spelled_at.end()), spelled_at.end());
}

std::optional<std::string> rust_impl_type_name(ParseContext& ctx, TSNode node) {
  const LanguageProfile& p = ctx.profile;
  std::vector<uint32_t> unused;
  std::optional<Spelled> spelled = spelled_name(ctx, ctx.child_by_field(node, p.field_type()), unused);
  if (!spelled || spelled->name.empty()) return std::nullopt;
  std::optional<std::string> name = std::move(spelled->name);
  TSNode parameters = ctx.child_by_field(node, p.field_type_parameters());
  const uint32_t count = is_null(parameters) ? 0 : ts_node_named_child_count(parameters);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode parameter = ts_node_named_child(parameters, i);
    TSNode parameter_name =
        ctx.type_of(parameter) == NodeType::type_identifier ? parameter : ctx.child_by_field(parameter, p.field_name());
    if (!is_null(parameter_name) && ctx.source.node_bytes(parameter_name) == *name) return std::nullopt;
  }
  return name;
}

}  // namespace zn::ts
