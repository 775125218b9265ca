// Redaction of names and of shortened texts, for every road repository text
// leaves by.
//
// Names (file paths, symbol names, page titles) can hold a secret as any
// other text can: `app/ghp_<token>.py`, `def AKIA<key>()`. A name that is
// also a key (a graph's node ids, a wiki's page files) must stay distinct
// after redaction, so redacted_names keeps apart the names that would read
// alike.
//
// A text that is shortened before it is redacted can keep the head of a
// secret that no longer looks like one (a token cut to 20 of its 36
// characters): every cut of text that is later handed out goes through
// redact_then_shorten, which redacts the whole text first and then cuts, and
// never inside a redaction marker.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zn {

// `text` redacted (redact_secrets) and then, when it is longer than `limit`
// code points, cut to its first `keep` code points followed by `suffix`. The
// cut is moved back to the start of a redaction marker it would split, so a
// shortened text ends in whole markers only. `shortened`, when given, is set
// to whether the text was cut. Any thread.
std::string redact_then_shorten(std::string_view text, size_t limit, size_t keep, std::string_view suffix = "...",
                                bool* shortened = nullptr);

// The first `keep` code points of an already redacted text, moved back to
// the start of a redaction marker the cut would split.
std::string cut_redacted(std::string_view redacted, size_t keep);

// Each distinct name of `names` mapped to its redacted form. Distinct names
// whose redacted forms would be equal stay distinct: a name that redaction
// leaves as it is keeps its form, and the others, in ascending order of the
// names themselves, take the first of "<redacted>#2", "<redacted>#3", ...
// that no other name has. The result depends on the set of names alone.
std::map<std::string, std::string> redacted_names(const std::vector<std::string>& names);

}  // namespace zn
