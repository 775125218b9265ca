// Unicode text helpers over UTF-8 std::string: decoding with replacement,
// lengths and cuts in code points, the white-space set, line splitting and
// full case mapping. Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zn::kit {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, putting U+FFFD for each maximal invalid subpart.
std::string decode_utf8_replace(std::string_view bytes);
// A text form of bytes that may not be UTF-8 (a file name a repository
// holds) that keeps them apart and gives them back: well-formed UTF-8 is
// itself; in anything else each byte outside a well-formed sequence becomes
// U+FFFD and the byte's value in two upper-case hex digits ("caf\xE9.py" is
// "caf\uFFFDE9.py"). Readable as the text every answer shows (the mark of
// a bad byte), but with the byte still there. Only a name that already holds
// U+FFFD before two such digits could read as another.
std::string reversible_text(std::string_view bytes);
// The bytes a reversible_text form stands for: each U+FFFD followed by two
// upper-case hex digits of a byte from 0x80 up is that byte; the rest stays
// as it is.
std::string bytes_of_reversible_text(std::string_view text);
std::u32string to_u32(std::string_view utf8);  // input must be valid (else replaced)
std::string from_u32(std::u32string_view cps);

// Length in code points.
size_t cp_len(std::string_view utf8);
// The code points [start, end) (clamped; end npos = to the end).
std::string cp_slice(std::string_view utf8, size_t start, size_t end = std::string::npos);
// The first n code points.
std::string cp_prefix(std::string_view utf8, size_t n);

// The system's one white-space set, used by strip, split_ws and the regex
// dialect's \s: \t\n\v\f\r, \x1c-\x1f, space, \x85, \xa0 and the Unicode space
// separators.
bool is_space(char32_t cp);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Removes any of the given characters at both ends.
std::string strip_chars(std::string_view s, std::string_view chars);
// Pieces between runs of white space; no empty items.
std::vector<std::string> split_ws(std::string_view s);
// Pieces between occurrences of a non-empty separator, at most maxsplit
// splits (< 0: no limit).
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// Lines, broken at \n, \r\n, \r, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029; with
// keepends each line keeps its break.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// CR LF and lone CR become LF, as text files written on any system are read.
std::string universal_newlines(std::string_view text);

// Full Unicode case mapping (ß -> SS on upper).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// ASCII-only, for identifiers and hex.
std::string ascii_lower(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string>& items, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The bytes that base64 text stands for (the standard alphabet, "=" padding
// only at the end, white space between characters skipped, as YAML's
// !!binary and PEM bodies write it); nothing when it holds any other
// character or more than two padding characters.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zn::kit
