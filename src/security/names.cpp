// Redaction of names and of shortened texts (see names.hpp).
#include "security/names.hpp"

#include <set>

#include "kit/text.hpp"
#include "security/scanner.hpp"

namespace zn {

std::string cut_redacted(std::string_view redacted, size_t keep) {
  std::string head = kit::cp_prefix(redacted, keep);
  const size_t cut = head.size();
  // Nothing was cut off, so no marker can be split.
  if (cut >= redacted.size()) return head;
  // A marker the cut splits starts within the marker's length before it.
  const size_t marker = REDACTED_PLACEHOLDER.size();
  // The + 1 passes over a marker that ends exactly at the cut: with a 10-byte marker and a cut at
  // 25, the search starts at 16, as one at 15 is still whole.
  const size_t from = cut >= marker ? cut - marker + 1 : 0;
  for (size_t at = redacted.find(REDACTED_PLACEHOLDER, from); at != std::string_view::npos && at < cut;
       at = redacted.find(REDACTED_PLACEHOLDER, at + 1)) {
    if (at + marker > cut) {
      head.resize(at);
      break;
    }
  }
  return head;
}

std::string redact_then_shorten(std::string_view text, size_t limit, size_t keep, std::string_view suffix,
                                bool* shortened) {
  std::string redacted = redact_secrets(text);
  const bool cut = kit::cp_len(redacted) > limit;
  if (shortened != nullptr) *shortened = cut;
  if (!cut) return redacted;
  return cut_redacted(redacted, keep) + std::string(suffix);
}

std::map<std::string, std::string> redacted_names(const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const std::string& name : names) out.emplace(name, std::string());
  std::set<std::string> taken;
  std::vector<std::pair<const std::string*, std::string>> changed;
  // Unchanged names all enter taken before a changed one is numbered, so none loses its form to a
  // changed name that sorts earlier.
  for (auto& [name, shown] : out) {
    std::string redacted = redact_secrets(name);
    if (redacted == name) {
      shown = name;
      taken.insert(name);
    } else {
      // The pointer to the key stays valid, as std::map nodes do not move.
      changed.emplace_back(&name, std::move(redacted));
    }
  }
  // In the names' order (the map's), so the same set always maps alike.
  for (auto& [name, redacted] : changed) {
    std::string candidate = redacted;
    // The plain form is tried first: if three names redact to R and an unchanged name is R#2, they
    // get R, R#3 and R#4.
    for (int n = 2; taken.contains(candidate); ++n) candidate = redacted + "#" + std::to_string(n);
    taken.insert(candidate);
    out[*name] = std::move(candidate);
  }
  return out;
}

}  // namespace zn
