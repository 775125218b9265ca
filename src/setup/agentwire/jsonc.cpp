// VS Code's "JSON with comments" (see agentwire.hpp): reading it, and setting
// one server entry in it by a targeted edit.
//
// The edit never rewrites the file: it inserts one member, or replaces the
// value of this program's own member, and leaves every other byte (the
// user's comments, layout and trailing commas) where it was. It is kept only
// when reading the edited text back gives exactly the document a whole
// rewrite would have written; anything it cannot prove that way (a member
// name given twice, a layout it misreads) is refused, and the caller tells the
// user what to add by hand.
#include <algorithm>

#include "setup/agentwire/agentwire.hpp"

namespace zn::setup {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// The offset just past the string literal that opens at `at`.
size_t string_end(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  throw kit::JsonError("unterminated string");
}

// The offset just past the value that starts at `at` (text already read as
// valid JSON, so only strings and nesting need care).
size_t value_end(std::string_view text, size_t at) {
  if (at >= text.size()) throw kit::JsonError("value expected");
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    size_t i = at;
    while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
  }
  size_t depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  throw kit::JsonError("unterminated value");
}

// One member of an object in blanked text: its decoded name, where its name
// starts and where its value starts and ends.
struct MemberSpan {
  std::string name;
  size_t name_begin = 0;
  size_t value_begin = 0;
  size_t value_end = 0;
};

struct ObjectSpan {
  size_t close = 0;  // the offset of its "}"
  std::vector<MemberSpan> members;
};

ObjectSpan object_at(std::string_view text, size_t open) {
  ObjectSpan object;
  size_t at = skip_space(text, open + 1);
  while (at < text.size() && text[at] != '}') {
    if (text[at] == ',') {
      at = skip_space(text, at + 1);
      continue;
    }
    MemberSpan member;
    member.name_begin = at;
    const size_t name_end = string_end(text, at);
    member.name = kit::json_loads(text.substr(at, name_end - at)).get<std::string>();
    at = skip_space(text, name_end);
    if (at >= text.size() || text[at] != ':') throw kit::JsonError("':' expected");
    member.value_begin = skip_space(text, at + 1);
    member.value_end = value_end(text, member.value_begin);
    object.members.push_back(std::move(member));
    at = skip_space(text, object.members.back().value_end);
  }
  if (at >= text.size()) throw kit::JsonError("unterminated object");
  object.close = at;
  return object;
}

// The one member named `name`; null when there is none. Raises when the
// name is given twice: which of them a reader keeps is not ours to guess.
const MemberSpan* find_member(const ObjectSpan& object, std::string_view name) {
  const MemberSpan* found = nullptr;
  for (const MemberSpan& member : object.members) {
    if (member.name != name) continue;
    if (found != nullptr) throw kit::JsonError("a member name is given twice");
    found = &member;
  }
  return found;
}

size_t line_start(std::string_view text, size_t at) {
  const size_t nl = text.rfind('\n', at == 0 ? 0 : at - 1);
  return at == 0 || nl == std::string_view::npos ? 0 : nl + 1;
}

bool only_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// `member` ("name": value) added as the last member of `object`, laid out
// like its neighbours: on a line of its own, with the previous member's
// indentation, when that one stands on a line of its own (after a comment
// that ends that line, so the comment stays with its member), else on the
// same line. `text` is the original, `blanked` its blanked form and
// `uncommented` the original without its comments (trailing commas kept).
void insert_member(std::string& text, std::string_view blanked, std::string_view uncommented, const ObjectSpan& object,
                   const std::string& member, const std::string& eol) {
  if (object.members.empty()) {
    const size_t start = line_start(blanked, object.close);
    const std::string before(blanked.substr(start, object.close - start));
    if (only_space(before))
      text.insert(start, before + "  " + member + eol);
    else
      text.insert(object.close, member);
    return;
  }
  const MemberSpan& last = object.members.back();
  const size_t start = line_start(blanked, last.name_begin);
  const std::string indent(blanked.substr(start, last.name_begin - start));
  size_t after = last.value_end;
  while (after < uncommented.size() && (uncommented[after] == ' ' || uncommented[after] == '\t')) ++after;
  const bool has_comma = after < uncommented.size() && uncommented[after] == ',';
  if (has_comma) ++after;
  if (!only_space(indent)) {
    text.insert(has_comma ? after : last.value_end, (has_comma ? " " : ", ") + member);
    return;
  }
  size_t line_end = blanked.find('\n', after);
  if (line_end != std::string_view::npos && only_space(blanked.substr(after, line_end - after))) {
    if (line_end > 0 && text[line_end - 1] == '\r') --line_end;
    text.insert(line_end, eol + indent + member);
    if (!has_comma) text.insert(last.value_end, ",");
    return;
  }
  text.insert(has_comma ? after : last.value_end, std::string(has_comma ? "" : ",") + eol + indent + member);
}

}  // namespace

std::string _blank_jsonc_extras(std::string_view text, bool trailing_commas) {
  std::string out(text);
  size_t comma = std::string_view::npos;  // a comma that may turn out to be trailing
  // A string or comment that does not end is left as it stands: the strict
  // reader then names the place.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) break;
      i = end;
      comma = std::string_view::npos;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      for (; i < text.size() && text[i] != '\n'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      for (; i < end + 2; ++i)
        if (text[i] != '\n' && text[i] != '\r') out[i] = ' ';
      --i;
    } else if (c == ',') {
      comma = i;
    } else if (c == '}' || c == ']') {
      if (comma != std::string_view::npos && trailing_commas) out[comma] = ' ';
      comma = std::string_view::npos;
    } else if (!is_json_space(c)) {
      comma = std::string_view::npos;
    }
  }
  return out;
}

kit::Json _jsonc_loads(std::string_view text) { return kit::json_loads(_blank_jsonc_extras(text)); }

std::optional<std::string> _jsonc_set_member(std::string_view text, std::string_view mcp_key, std::string_view name,
                                             const kit::Json& entry) {
  try {
    const std::string blanked = _blank_jsonc_extras(text);
    const std::string uncommented = _blank_jsonc_extras(text, false);
    kit::Json expected = kit::json_loads(blanked);
    if (!expected.is_object()) return std::nullopt;
    const std::string key(mcp_key);
    kit::Json servers = expected.contains(key) ? expected[key] : kit::Json::object();
    if (!servers.is_object()) return std::nullopt;
    servers[std::string(name)] = entry;
    expected[key] = std::move(servers);

    const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::string entry_text = kit::json_dumps(entry);
    std::string edited(text);
    const ObjectSpan top = object_at(blanked, skip_space(blanked, 0));
    if (const MemberSpan* section = find_member(top, mcp_key)) {
      const ObjectSpan inner = object_at(blanked, section->value_begin);
      if (const MemberSpan* ours = find_member(inner, name))
        edited.replace(ours->value_begin, ours->value_end - ours->value_begin, entry_text);
      else
        insert_member(edited, blanked, uncommented, inner,
                      kit::json_dumps(kit::Json(std::string(name))) + ": " + entry_text, eol);
    } else {
      kit::Json section_value = kit::Json::object();
      section_value[std::string(name)] = entry;
      insert_member(edited, blanked, uncommented, top,
                    kit::json_dumps(kit::Json(key)) + ": " + kit::json_dumps(section_value), eol);
    }
    if (_jsonc_loads(edited) != expected) return std::nullopt;
    return edited;
  } catch (const kit::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace zn::setup
