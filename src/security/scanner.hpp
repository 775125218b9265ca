// The secret scanner: finds credentials, tokens, passwords, private keys and
// random-looking quoted strings in text, so that they can be reported or
// redacted before text leaves the machine.
//
// Two passes make up a scan:
//  1. the pattern pass runs every row of `patterns` (the 28 known forms of
//     SECRET_PATTERNS, then any added ones) over the whole text; a range
//     already reported by an earlier row is not reported again. A row whose
//     form a regular expression can only begin to find (a private key's
//     block, a DER key, the password of a URL) has a `refine` step that
//     turns each match into the finding's range, or drops it; a refined
//     range inside one of the same kind reported before (the DER run in a
//     PEM block's first line) is no finding of its own;
//  2. the entropy pass (when `enable_entropy` is set) reports runs of token
//     characters whose Shannon entropy reaches `entropy_threshold`, unless
//     they overlap a range of the pattern pass: quoted runs of `min_length`
//     to 64 anywhere; unquoted values of `min_length` to 1024 assigned on a
//     line of their own (`KEY=value`, `export KEY=value`, `key = value`,
//     `key: value`, as .env, shell, INI, TOML and YAML files write them); and
//     quoted values of 65 to 1024 that a key assigns (`"token": "..."`).
// Results come grouped by row in `patterns` order, each group in text order,
// entropy findings last.
//
// Offsets are in code points of the scanned text, `end` exclusive, and
// `line` is 1 plus the line feeds before `start`. Text is UTF-8; an ill-formed
// sequence counts as one U+FFFD, as a scanned file's bytes are decoded.
//
// Thread-safety: SECRET_PATTERNS is built once and never changes; a scanner's
// operations keep no state between calls, so one scanner serves concurrent
// calls as long as nobody changes its fields meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "kit/regex.hpp"

namespace zn {

inline constexpr std::string_view REDACTED_PLACEHOLDER = "[REDACTED]";
inline constexpr double MIN_ENTROPY_THRESHOLD = 4.5;  // bits per character
inline constexpr int64_t MIN_SECRET_LENGTH = 16;      // characters
// Largest file scan_file reads; the read itself stops there too.
inline constexpr size_t SCANNER_MAX_FILE_SIZE = 10485760;

enum class SecretType {
  AWS_ACCESS_KEY,
  AWS_SECRET_KEY,
  GITHUB_TOKEN,
  GITHUB_PAT,
  STRIPE_KEY,
  SLACK_TOKEN,
  JWT_TOKEN,
  GENERIC_API_KEY,
  GENERIC_SECRET,
  GENERIC_PASSWORD,
  PRIVATE_KEY,
  HIGH_ENTROPY,
};

// The value text of a kind: "aws_access_key", ..., "high_entropy".
std::string_view secret_type_value(SecretType type);
// A kind compares equal to its value text.
inline bool operator==(SecretType type, std::string_view value) { return secret_type_value(type) == value; }

// One finding. `match` is the secret exactly as written: the value alone for
// the name-and-value rows, the quoted content for an entropy finding, the
// whole match otherwise.
struct SecretMatch {
  SecretType secret_type = SecretType::HIGH_ENTROPY;
  std::string match{};
  int64_t start = 0;
  int64_t end = 0;
  std::optional<int64_t> line{};
  bool operator==(const SecretMatch&) const = default;
};

// "SecretMatch(<kind>, line=<n>)" ("line=None" without a line). Never shows
// the secret or its offsets, so a record can be logged safely.
std::string repr(const SecretMatch& match);
std::ostream& operator<<(std::ostream& out, const SecretMatch& match);

// One row: a kind and its compiled expression. A row reports capturing group
// 1 when its expression has groups, else the whole match. `refine`, when
// set, is given the scanned text and that byte range and returns the
// finding's byte range, or nothing when the match is no secret.
struct SecretPattern {
  using Refine = std::optional<std::pair<size_t, size_t>> (*)(std::string_view text, size_t start, size_t end);
  SecretType secret_type;
  kit::Regex regex;
  Refine refine = nullptr;
  // A form that spans lines (a private key's block, a .netrc entry): the
  // whole-file pass (redact_key_blocks_in) runs these rows before a text is
  // cut into lines, as no line alone shows it.
  bool spans_lines = false;
};

// The 28 known secret forms, in the order that decides which row reports a
// range found by several.
const std::vector<SecretPattern>& SECRET_PATTERNS();

// The user info of a URL written in a text, "scheme://user:password@host":
// the one rule by which both the scanner (which hides the password) and the
// error texts and logs of the model clients (which drop the whole user info,
// http::redact_url_text) find a URL's credentials. At each "://" the
// authority runs to the first "/", "?", "#", white space, quote or angle
// bracket, or the text's end; its user info is what lies before the
// authority's last "@" (a password may hold an "@" of its own), and the
// password is what follows the user info's first ":". An authority without
// an "@" that a "/", "?" or "#" ends after a ":" and no port's digits is a
// password cut short by a character of its own: its user info runs on to
// the next "@" (the last one of that host) within the URL. Byte offsets.
struct UrlUserInfo {
  size_t start = 0;     // just after "://"
  size_t end = 0;       // the "@" that ends the user info
  size_t password = 0;  // just after its first ":"; `end` when it has none
};
std::vector<UrlUserInfo> find_url_user_info(std::string_view text);

// Shannon entropy in bits per code point; 0.0 for the empty text.
double calculate_entropy(std::string_view data);

struct SecretScannerOptions {
  bool enable_entropy = true;
  double entropy_threshold = MIN_ENTROPY_THRESHOLD;
  int64_t min_length = MIN_SECRET_LENGTH;
  // Appended after the table's rows, in order; used as given.
  std::vector<SecretPattern> additional_patterns{};
};

class SecretScanner {
 public:
  explicit SecretScanner(SecretScannerOptions options = {});

  // Read at every call; changed only by the scanner's owner.
  bool enable_entropy;
  double entropy_threshold;
  // Not validated: above 64 the entropy expression cannot be compiled and
  // every scan that runs the entropy pass raises kit::RegexError.
  int64_t min_length;
  std::vector<SecretPattern> patterns;

  std::vector<SecretMatch> scan(std::string_view content) const;
  // The text with every finding replaced by `placeholder`. Overlapping
  // findings are merged first and replaced by one placeholder, so no
  // character of any finding survives; findings that merely touch each get
  // their own. Only a finding's range is replaced: names, separators and
  // quotes stay. With `keep_line_breaks` each placeholder is followed by the
  // line breaks of the text it replaces, so that every line after it keeps
  // its number (a private key's block spans lines).
  std::string redact(std::string_view content, std::string_view placeholder = REDACTED_PLACEHOLDER,
                     bool keep_line_breaks = false) const;
  bool has_secrets(std::string_view content) const;
  // Reads the file (no-follow, regular file, at most SCANNER_MAX_FILE_SIZE
  // bytes, decoded as UTF-8 with replacement, line ends untouched) and scans
  // it. Raises SymlinkError "Path is a symlink (not allowed): <path>" for a
  // link, kit::FileTooLargeError "File too large (<size> bytes): <path>",
  // kit::NotRegularFileError for a directory or special file, OsError for
  // the rest.
  std::vector<SecretMatch> scan_file(const std::filesystem::path& file_path) const;

  // A finding with its byte range in the scanned text beside the public
  // record. Internal to the scanner and its tests.
  struct _Found {
    SecretMatch record;
    size_t byte_start = 0;
    size_t byte_end = 0;
  };
  // The whole scan over UTF-8 text, with byte ranges.
  std::vector<_Found> _scan_bytes(std::string_view text) const;
  // The entropy pass; `exclude_ranges` are byte ranges of the pattern pass.
  // Quoted and assigned candidates come merged in text order.
  std::vector<_Found> _scan_entropy(std::string_view content,
                                    const std::set<std::pair<size_t, size_t>>& exclude_ranges) const;
  std::string _read_file_no_follow(const std::filesystem::path& file_path) const;

 private:
  // The entropy pass's two candidate expressions (quoted runs, assigned
  // values) for the current min_length, compiled once per value (guarded by
  // entropy_mutex_).
  struct _EntropyExpressions {
    kit::Regex quoted;
    kit::Regex assigned;
    kit::Regex long_quoted;
  };
  std::shared_ptr<const _EntropyExpressions> _entropy_regexes() const;
  mutable std::mutex entropy_mutex_;
  mutable std::optional<std::pair<int64_t, std::shared_ptr<const _EntropyExpressions>>> entropy_regexes_;
};

// Repository text as it may leave the process (to an agent, a model service
// or a written page): every finding of a default scanner replaced by
// REDACTED_PLACEHOLDER. A text that holds none of the characters and prefixes
// any finding needs comes back as it is, without a scan. Any thread.
std::string redact_secrets(std::string_view text);
// The same for every text member of a JSON value, at any depth, in place,
// and for every object's keys: keys that would redact alike are kept apart
// as redacted_names keeps names apart ("<redacted>#2", ...).
void redact_secrets_in(kit::Json& value);
// A source file's text, in place, before it is cut into lines or pieces that
// are handed out: every finding of the rows that span lines (a private key:
// a PEM block, a DER key, its body without the BEGIN line, a PuTTY file's
// private lines; a .netrc entry's password) replaced by REDACTED_PLACEHOLDER
// followed by its line breaks, so every other line keeps its number. A piece of a file can hold lines of a key's
// body without its BEGIN line; only the whole text shows where the block
// lies. The other secret forms lie on one line and are redacted where the
// pieces are handed out (redact_secrets). A text with neither "-----BEGIN"
// nor a base64 run that could be a DER key is left as it is, without a scan;
// one that is not UTF-8 becomes its decoding when it holds a key, and is
// left as it is when it holds none.
// True when it redacted a block. Any thread.
bool redact_key_blocks_in(std::string& text);

}  // namespace zn
