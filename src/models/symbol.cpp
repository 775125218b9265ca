/*
 * Builds validated symbol records and takes qualified names apart. from_row checks the width,
 * reads the cells with the typed readers and calls the constructor, so a row meets the same line
 * checks as a symbol built directly. with_ordinal writes the "#N" form that parent and parent_sql
 * strip again, so the three must change together.
 */
#include "models/symbol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kit/text.hpp"

namespace zn {

Symbol::Symbol(std::optional<int64_t> id, int64_t file_id, std::string name, std::string kind, std::string fqn,
               int64_t start_line, int64_t end_line, std::optional<std::string> signature, bool is_export,
               std::optional<std::string> docstring, std::optional<std::string> body_digest)
    : id_(id),
      file_id_(file_id),
      name_(std::move(name)),
      kind_(std::move(kind)),
      fqn_(std::move(fqn)),
      start_line_(start_line),
      end_line_(end_line),
      signature_(std::move(signature)),
      is_export_(is_export),
      docstring_(std::move(docstring)),
      body_digest_(std::move(body_digest)) {
  // The order test comes first: (0, -1) reports the order, not the start.
  if (start_line_ > end_line_) {
    throw InvalidValueError(fmt::format("start_line ({}) must be <= end_line ({})", start_line_, end_line_));
  }
  // With the order already tested, passing here means end_line is at least 1 too.
  if (start_line_ < 1) {
    throw InvalidValueError(fmt::format("start_line must be >= 1, got {}", start_line_));
  }
}

Symbol Symbol::from_row(const Row& row) {
  const size_t n = row.size();
  if (n != 10 && n != 11) {
    throw InvalidValueError(fmt::format("Symbol.from_row requires 10 or 11 elements, got {}", n));
  }
  constexpr const char* R = "Symbol";
  // C++ leaves the evaluation order of these arguments open, so with several bad cells it is not
  // fixed which one the error names.
  return Symbol(detail::row_opt_int(row, 0, R, "id"), detail::row_int(row, 1, R, "file_id"),
                detail::row_text(row, 2, R, "name"), detail::row_text(row, 3, R, "kind"),
                detail::row_text(row, 4, R, "fqn"), detail::row_int(row, 5, R, "start_line"),
                detail::row_int(row, 6, R, "end_line"), detail::row_opt_text(row, 7, R, "signature"), truthy(row[8]),
                detail::row_opt_text(row, 9, R, "docstring"),
                n == 11 ? detail::row_opt_text(row, 10, R, "body_digest") : std::nullopt);
}

int64_t Symbol::token_count() const {
  // The 1 is the joining space: fqn "a.run" and kind "method" give 5 + 1 + 6 = 12 points, so 3
  // tokens.
  size_t points = kit::cp_len(fqn_) + 1 + kit::cp_len(kind_);
  // An empty signature counts as absent and adds no space.
  if (signature_ && !signature_->empty()) points += 1 + kit::cp_len(*signature_);
  return std::max<int64_t>(static_cast<int64_t>(points / 4), 1);
}

bool Symbol::docstring_truncated() const { return docstring_ && docstring_->ends_with("..."); }

namespace symbol_fqn {

std::string with_ordinal(std::string_view fqn, int64_t ordinal) {
  return fmt::format("{}{}{}", fqn, ORDINAL_MARK, ordinal);
}

// The result is a view into the text behind fqn and must not outlive it.
std::string_view parent(std::string_view fqn, std::string_view name) {
  // The plain form: the name ends the qualified name after a full stop.
  if (fqn.size() > name.size() && fqn.ends_with(name) && fqn[fqn.size() - name.size() - 1] == '.') {
    // Going by the name keeps full stops inside it whole: "m.x.y" with name "x.y" gives "m", not
    // "m.x".
    return fqn.substr(0, fqn.size() - name.size() - 1);
  }
  // The ordinal form: ".NAME#DIGITS" ends it.
  const size_t digits = fqn.find_last_not_of("0123456789");
  // For "a.b.run#2" and "run", digits is 7, the mark's position, so named is "a.b.run" and the
  // result "a.b".
  if (digits != std::string_view::npos && digits + 1 < fqn.size() && fqn[digits] == ORDINAL_MARK) {
    const std::string_view named = fqn.substr(0, digits);
    if (named.size() > name.size() && named.ends_with(name) && named[named.size() - name.size() - 1] == '.') {
      return named.substr(0, named.size() - name.size() - 1);
    }
  }
  // A name the qualified name does not end with: up to the last full stop.
  const size_t dot = fqn.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : fqn.substr(0, dot);
}

// For 'a.b.run#2' the ELSE branch trims the digits to leave 8 characters, then takes off 3 for the
// name and 2 for the full stop and mark, keeping 'a.b'.
std::string parent_sql(std::string_view alias) {
  const std::string fqn = fmt::format("{}.fqn", alias);
  const std::string name = fmt::format("{}.name", alias);
  // SQLite's lengths and substrings count characters, as the names do.
  return fmt::format(
      "(CASE WHEN substr({0}, -length({1}) - 1) = '.' || {1} THEN substr({0}, 1, length({0}) - length({1}) - 1) "
      "ELSE substr({0}, 1, length(rtrim({0}, '0123456789')) - length({1}) - 2) END)",
      fqn, name);
}

}  // namespace symbol_fqn

}  // namespace zn

size_t std::hash<zn::Symbol>::operator()(const zn::Symbol& s) const noexcept {
  size_t seed = 0;
  // Equal symbols must hash alike, so mix in only fields that operator== compares. The id is one:
  // a symbol with a row id differs from its copy without one.
  zn::detail::hash_mix(seed, s.id());
  zn::detail::hash_mix(seed, s.file_id());
  zn::detail::hash_mix(seed, s.name());
  zn::detail::hash_mix(seed, s.kind());
  zn::detail::hash_mix(seed, s.fqn());
  zn::detail::hash_mix(seed, s.start_line());
  zn::detail::hash_mix(seed, s.end_line());
  zn::detail::hash_mix(seed, s.signature());
  zn::detail::hash_mix(seed, s.is_export());
  zn::detail::hash_mix(seed, s.docstring());
  zn::detail::hash_mix(seed, s.body_digest());
  return seed;
}
