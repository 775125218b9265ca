// The secret scanner (see scanner.hpp).
#include "security/scanner.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "security/names.hpp"

namespace zn {

namespace {

log::Logger& security_scanner_log() { return log::get_logger("zelto_norvak.security.scanner"); }

// The entropy candidate's upper length, in characters.
constexpr int64_t kCandidateMaxLength = 64;
// The upper length of a value that a key assigns, quoted or not, when it is
// longer than a quoted candidate may be: a long token in an environment file
// or a setting. Bounded, as every run of an expression is.
constexpr int64_t kAssignedMaxLength = 1024;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for (unsigned char byte : text) n += is_continuation(byte) ? 0 : 1;
  return n;
}

// Turns byte offsets of one valid UTF-8 text into code-point offsets and
// line numbers. Offsets asked for in ascending order cost one walk over the
// text in all; a smaller offset starts the walk again.
class Positioner {
 public:
  explicit Positioner(std::string_view text) : text_(text) {}

  void advance_to(size_t byte) {
    if (byte < byte_) {
      byte_ = 0;
      code_point_ = 0;
      line_feeds_ = 0;
    }
    for (; byte_ < byte; ++byte_) {
      const auto c = static_cast<unsigned char>(text_[byte_]);
      if (!is_continuation(c)) ++code_point_;
      if (c == '\n') ++line_feeds_;
    }
  }
  int64_t code_point() const { return static_cast<int64_t>(code_point_); }
  int64_t line() const { return static_cast<int64_t>(line_feeds_) + 1; }

 private:
  std::string_view text_;
  size_t byte_ = 0;
  size_t code_point_ = 0;
  size_t line_feeds_ = 0;
};

// The text to scan: the caller's when it is well-formed UTF-8, else its
// decoding with U+FFFD for each ill-formed sequence (held in `storage`).
std::string_view well_formed(std::string_view content, std::string& storage) {
  if (kit::is_valid_utf8(content)) return content;
  storage = kit::decode_utf8_replace(content);
  return storage;
}

SecretScanner::_Found make_found(SecretType type, std::string_view text, size_t byte_start, size_t byte_end,
                                 Positioner& positions) {
  positions.advance_to(byte_start);
  const std::string_view value = text.substr(byte_start, byte_end - byte_start);
  SecretMatch record{type, std::string(value), positions.code_point(),
                     positions.code_point() + static_cast<int64_t>(count_code_points(value)), positions.line()};
  return {std::move(record), byte_start, byte_end};
}

// Whether the candidate [start, end) overlaps the range [s, e): the range
// holds the candidate's start or end, or lies inside the candidate. Ranges
// that only touch the candidate do not overlap.
bool overlaps(size_t start, size_t end, size_t s, size_t e) {
  return (s <= start && start < e) || (s < end && end <= e) || (start <= s && end >= e);
}

bool is_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// ---- private keys -------------------------------------------------------------------

const kit::Regex& key_end_line() {
  // A space may stand URL-encoded ("%20", or "+" in a form's body).
  static const kit::Regex re = kit::Regex::compile(
      R"RE(-----END(?: |%20|\+)(?:[A-Z0-9]+(?: |%20|\+))*PRIVATE(?: |%20|\+)KEY(?:(?: |%20|\+)BLOCK)?-----)RE");
  return re;
}

// The headers an encrypted PEM key or an armoured PGP key has before its
// body.
const kit::Regex& key_header() {
  static const kit::Regex re = kit::Regex::compile(R"RE((?:Proc-Type|DEK-Info|Version|Comment|Hash|Charset|MessageID):)RE");
  return re;
}

// Whether a run of base64 characters is a piece of a key's body: a line of
// it (64 characters in PEM, 70 in OpenSSH's form; 16 is the least the walk
// takes as one), its last line ending in padding, or an armour checksum.
bool is_key_piece(std::string_view run) {
  if (run.size() >= 16) return true;
  const size_t pad = run.find('=');
  if (pad == std::string_view::npos) return false;
  if (pad == 0) return run.size() == 5 && run.find('=', 1) == std::string_view::npos;
  return pad + 2 >= run.size() && run.find_first_not_of('=', pad) == std::string_view::npos;
}

// The piece walk over a private key's body that follows [start, end) (its
// BEGIN line, or the first run of a DER key); `closed` tells whether it
// reached the END line.
// Whatever a file writes around a key's lines (comment marks, quote marks,
// indentation, string quotes and their "\n" escapes, the "+" of a
// concatenation, the spaces a docstring joins its lines with), the key
// itself is runs of base64. So the body is walked piece by piece: between
// two pieces lies anything but base64, and at the start of each line the
// text that the first line has in front of the match, which the body's lines
// repeat ("# ", " * ", "REM "). The body ends:
//  1. at the END line, when the walk reaches it through pieces of the key
//     only: its end is the END line's;
//  2. otherwise (a text cut inside the key, code after a line that merely
//     names the BEGIN line) after the last piece before the first run that is
//     no piece of a key (a word of code or prose), so that the lines that
//     follow the key stay. A short run counts as the key's last line when the
//     END line follows it and it is whole groups of four, not all lower-case
//     letters; or as a line cut short when the text ends there or a
//     truncation's "..." follows.
size_t piece_walk_end(std::string_view text, size_t start, size_t end, bool& closed) {
  const size_t n = text.size();
  // The lead is looked for within kLeadReach bytes before the match: a
  // longer one repeats on no key's lines, and a long line of many matches
  // is not walked back over from each.
  constexpr size_t kLeadReach = 256;
  const size_t from = start > kLeadReach ? start - kLeadReach : 0;
  const size_t feed = text.substr(from, start - from).rfind('\n');
  const size_t line = feed != std::string_view::npos ? from + feed + 1 : (from == 0 ? 0 : start);
  const std::string_view lead = text.substr(line, start - line);
  size_t pos = end;
  size_t covered = end;
  size_t block_end = std::string_view::npos;
  // Moves `pos` to the next run of base64; true when it meets the END line
  // first (its end in `block_end`).
  const auto skip_gap = [&]() {
    while (pos < n) {
      const char c = text[pos];
      if (c == '\n') {
        ++pos;
        size_t k = 0;
        while (k < lead.size() && pos + k < n && text[pos + k] == lead[k]) ++k;
        // Never into a run: "REM" is no prefix of "REMARK".
        while (k > 0 && pos + k < n && is_base64(text[pos + k - 1]) && is_base64(text[pos + k])) --k;
        pos += k;
      } else if (c == '\\' && pos + 1 < n && (text[pos + 1] == 'n' || text[pos + 1] == 'r' || text[pos + 1] == 't')) {
        pos += 2;
      } else if (c == '-' && text.substr(pos, 8) == "-----END") {
        if (const std::optional<kit::RegexMatch> m = key_end_line().match(text, pos)) {
          block_end = m->end();
          return true;
        }
        ++pos;
      } else if (is_base64(c)) {
        return false;
      } else {
        ++pos;
      }
    }
    return false;
  };
  while (true) {
    if (skip_gap()) {
      closed = true;
      return block_end;
    }
    if (pos >= n) break;
    const bool header_letter = std::strchr("PDVCHM", text[pos]) != nullptr;
    if (const std::optional<kit::RegexMatch> header = header_letter ? key_header().match(text, pos) : std::nullopt) {
      // Proc-Type and DEK-Info hold one word; the others run to the line's
      // end.
      const bool word = text[pos] == 'P' || text[pos] == 'D';
      size_t p = header->end();
      while (p < n && (text[p] == ' ' || text[p] == '\t')) ++p;
      while (p < n && text[p] != '\n' && text[p] != '\r' && !(text[p] == '\\' && p + 1 < n && text[p + 1] == 'n') &&
             !(word && (text[p] == ' ' || text[p] == '\t'))) {
        ++p;
      }
      pos = covered = p;
      continue;
    }
    size_t t = pos;
    while (t < n && is_base64(text[t])) ++t;
    const std::string_view run = text.substr(pos, t - pos);
    pos = t;
    if (is_key_piece(run)) {
      covered = t;
      continue;
    }
    if (run.find_first_not_of('+') == std::string_view::npos) continue;  // a concatenation's "+"
    const std::string_view rest = text.substr(t);
    if (rest.empty() || rest.starts_with("...") || rest.starts_with("\u2026")) {
      covered = t;
      break;
    }
    // A last line without padding is whole groups of four; a short word of
    // prose ("to", "then") is none.
    if (run.size() % 4 != 0 || run.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos) break;
    if (skip_gap()) {
      closed = true;
      return block_end;
    }
    break;
  }
  return covered;
}

// The least run of base64 that makes a line one of a key's: PEM writes 64
// characters a line, OpenSSH 70; a word of code or prose is far shorter.
constexpr size_t kKeyLineRun = 40;

// The length of the run of base64 that starts at `at`, counting an encoded
// "+", "/" or "=" (URL encoding's "%2B", "%2F", "%3D", JSON's "\/") as the
// one character it stands for. `next` gets the offset just past the run.
size_t base64_run(std::string_view text, size_t at, size_t& next) {
  size_t length = 0;
  size_t i = at;
  while (i < text.size()) {
    if (is_base64(text[i])) {
      ++i;
    } else if (text[i] == '%' && i + 2 < text.size() &&
               ((text[i + 1] == '2' && (std::toupper(static_cast<unsigned char>(text[i + 2])) == 'B' ||
                                        std::toupper(static_cast<unsigned char>(text[i + 2])) == 'F')) ||
                (text[i + 1] == '3' && std::toupper(static_cast<unsigned char>(text[i + 2])) == 'D'))) {
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/') {
      i += 2;
    } else {
      break;
    }
    ++length;
  }
  next = i;
  return length;
}

// What one line after a BEGIN line holds, whatever frames it (a comment with
// a number, a time stamp, a cell of a table, an element, an entity):
//  - body: a run of a key line's length (`piece_end` gets the end of the last
//    such run);
//  - last: no such run, but one that can be a key's short last line, which
//    only the END line may follow;
//  - blank: no letter or digit at all, or one of the headers of an
//    encrypted key;
//  - other: a line of code or prose, which ends the key.
enum class KeyLine { body, last, blank, other };

KeyLine classify_key_line(std::string_view line, size_t& piece_end) {
  bool long_run = false;
  bool short_last = false;
  bool alnum = false;
  for (size_t i = 0; i < line.size();) {
    size_t next = i;
    const size_t length = base64_run(line, i, next);
    if (length == 0) {
      alnum = alnum || std::isalnum(static_cast<unsigned char>(line[i])) != 0;
      ++i;
      continue;
    }
    alnum = alnum || line.substr(i, next - i).find_first_not_of("+/=%\\") != std::string_view::npos;
    const std::string_view run = line.substr(i, next - i);
    if (length >= kKeyLineRun) {
      long_run = true;
      piece_end = next;
    } else if (is_key_piece(run) ||
               (length % 4 == 0 && run.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos &&
                run.find_first_not_of("0123456789") != std::string_view::npos)) {
      // Whole groups of four, neither a lower-case word nor a number (a
      // year, a line's number).
      short_last = true;
    }
    i = next;
  }
  if (long_run) return KeyLine::body;
  // An encrypted key's headers stand between its BEGIN line and its body.
  if (key_header().search(line)) return KeyLine::blank;
  if (short_last) return KeyLine::last;
  return alnum ? KeyLine::other : KeyLine::blank;
}

// The line-wise walk over a key's body from `end` (the end of its BEGIN line
// or first run): the lines up to the END line are the key's, whatever frames
// each, as long as each holds a run of a key line's length (a short last
// line and blank lines may stand between). Returns the END line's end, with
// `closed` set; else, for a key cut short, the end of the last piece on the
// last line of the key, or `end` when no line after it is the key's.
size_t line_walk_end(std::string_view text, size_t end, bool& closed) {
  const size_t n = text.size();
  size_t covered = end;
  bool body_seen = false;
  bool pending_last = false;
  for (size_t line_start = end, index = 0;; ++index) {
    // The line runs to its line feed or, as another BEGIN line starts a key
    // of its own, to the next BEGIN: this key ends before it, and every
    // line is walked for one key only.
    size_t line_end = line_start;
    bool begin = false;
    while (line_end < n && text[line_end] != '\n') {
      if (text[line_end] == '-' && text.compare(line_end, 10, "-----BEGIN") == 0) {
        begin = true;
        break;
      }
      ++line_end;
    }
    const std::string_view line = text.substr(line_start, line_end - line_start);
    for (size_t at = line.find("-----END"); at != std::string_view::npos; at = line.find("-----END", at + 1)) {
      const std::optional<kit::RegexMatch> m = key_end_line().match(text, line_start + at);
      if (!m) continue;
      size_t unused = 0;
      const KeyLine before = classify_key_line(line.substr(0, at), unused);
      // On the BEGIN line itself the key lies between the two lines (joined
      // by entities or escapes); a name of both lines in prose holds none.
      if (index == 0 ? before == KeyLine::body : (body_seen || before == KeyLine::body)) {
        closed = true;
        return m->end();
      }
      return covered;
    }
    // The rest of the BEGIN line is its frame, or the piece walk's.
    if (begin) break;
    if (index > 0) {
      size_t piece_end = 0;
      const KeyLine kind = classify_key_line(line, piece_end);
      if (kind != KeyLine::blank && pending_last) break;
      if (kind == KeyLine::body) {
        body_seen = true;
        covered = line_start + piece_end;
      } else if (kind == KeyLine::last) {
        pending_last = true;
      } else if (kind == KeyLine::other) {
        break;
      }
    }
    if (line_end >= n) break;
    line_start = line_end + 1;
  }
  return covered;
}

// Where a private key's body ends that follows [start, end): at the END
// line, if either walk reaches it, else where the farther walk ends.
size_t key_body_end(std::string_view text, size_t start, size_t end) {
  bool closed = false;
  const size_t walked = piece_walk_end(text, start, end, closed);
  if (closed) return walked;
  const size_t lines = line_walk_end(text, end, closed);
  return closed ? lines : std::max(walked, lines);
}

std::optional<std::pair<size_t, size_t>> key_block(std::string_view text, size_t start, size_t end) {
  return std::pair{start, key_body_end(text, start, end)};
}

// A private key in DER, written as one run of base64 (the row's match, which
// begins with the "M" that a SEQUENCE's first byte gives): its first bytes
// are a SEQUENCE whose first member is a version INTEGER of one byte, 0 or 1,
// followed by what the private key forms hold next: an AlgorithmIdentifier
// (PKCS #8), an INTEGER (PKCS #1, DSA) or an OCTET STRING (SEC 1). Version 3
// followed by a SEQUENCE is a PKCS #12 store. A certificate (a SEQUENCE
// first), a public key (a SEQUENCE first, or a long INTEGER) or any other
// base64 is none.
std::optional<std::pair<size_t, size_t>> der_key(std::string_view text, size_t start, size_t end) {
  // Twelve characters are the nine bytes the test needs.
  if (end - start < 12) return std::nullopt;
  const std::optional<std::string> head = kit::base64_decode(text.substr(start, 12));
  if (!head || head->size() != 9) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(head->data());
  if (bytes[0] != 0x30) return std::nullopt;
  size_t at = 0;
  if (bytes[1] < 0x80) {
    at = 2;
  } else if (bytes[1] >= 0x81 && bytes[1] <= 0x83) {
    at = 3 + (bytes[1] - 0x81);
  } else {
    return std::nullopt;
  }
  if (bytes[at] != 0x02 || bytes[at + 1] != 0x01) return std::nullopt;
  const unsigned char version = bytes[at + 2];
  const unsigned char next = bytes[at + 3];
  const bool key = version <= 1 ? (next == 0x30 || next == 0x02 || next == 0x04) : (version == 3 && next == 0x30);
  if (!key) return std::nullopt;
  // Its base64 may go on over more lines, as a PEM body does whose BEGIN
  // line is not there.
  return std::pair{start, key_body_end(text, start, end)};
}

// A private key's PEM text encoded once more as base64, as a kubeconfig's
// `client-key-data` or a Kubernetes secret's `tls.key` holds it: the row's
// match begins with the base64 of "-----BEGIN"; its decoded head must name
// a private key (a certificate's "-----BEGIN CERTIFICATE-----" is none). The
// run may go on over lines, as `base64` wraps them at 76 characters.
std::optional<std::pair<size_t, size_t>> pem_in_base64(std::string_view text, size_t start, size_t end) {
  const size_t head = std::min<size_t>(64, (end - start) / 4 * 4);
  const std::optional<std::string> decoded = kit::base64_decode(text.substr(start, head));
  if (!decoded) return std::nullopt;
  const size_t label_end = decoded->find("-----", 10);
  const size_t key = decoded->find("PRIVATE KEY");
  if (key == std::string::npos || (label_end != std::string::npos && key > label_end)) return std::nullopt;
  return std::pair{start, key_body_end(text, start, end)};
}

// The body of a PuTTY key file's private part: the row's match is its
// "Private-Lines: N" line, and the N lines after it are the key (each a run
// of base64 alone). The header line stays; a count the lines that follow do
// not bear out ends the body where they stop.
std::optional<std::pair<size_t, size_t>> ppk_private_lines(std::string_view text, size_t start, size_t end) {
  size_t count = 0;
  for (size_t i = start; i < end; ++i) {
    if (text[i] >= '0' && text[i] <= '9') count = count * 10 + static_cast<size_t>(text[i] - '0');
  }
  const size_t body = end;
  size_t covered = body;
  size_t at = body;
  for (size_t line = 0; line < count && at < text.size(); ++line) {
    size_t stop = text.find('\n', at);
    if (stop == std::string_view::npos) stop = text.size();
    size_t last = stop;
    if (last > at && text[last - 1] == '\r') --last;
    const std::string_view run = text.substr(at, last - at);
    if (run.empty() || !std::all_of(run.begin(), run.end(), is_base64)) break;
    covered = last;
    at = stop + 1;
  }
  if (covered == body) return std::nullopt;
  return std::pair{body, covered};
}

// An OpenSSH key's body without its BEGIN line: the row's match begins with
// the base64 of the format's magic, "openssh-key-v1", and the lines that go
// on with it are the key's.
std::optional<std::pair<size_t, size_t>> openssh_body(std::string_view text, size_t start, size_t end) {
  return std::pair{start, key_body_end(text, start, end)};
}

// ---- URLs ---------------------------------------------------------------------------

// The user info of the URL whose "://" ends at `after`, if it has one.
std::optional<UrlUserInfo> url_user_info_at(std::string_view text, size_t after) {
  size_t stop = after;
  while (stop < text.size()) {
    const char c = text[stop];
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>') {
      break;
    }
    ++stop;
  }
  const size_t at = text.substr(after, stop - after).rfind('@');
  if (at != std::string_view::npos) {
    UrlUserInfo info{after, after + at, after + at};
    const size_t colon = text.substr(after, at).find(':');
    if (colon != std::string_view::npos) info.password = after + colon + 1;
    return info;
  }
  // A password may hold a "/", "?" or "#" of its own ("app:Hs5#qk@db"),
  // which ends the authority early. Then the user info runs on to the next
  // "@" within the URL, provided the authority so far is a user name and
  // the start of a password: a ":" followed by something other than a port's
  // digits ("host:8443/x?u=a:b@c" has a port and a path; "host/a:b@c" has no
  // ":" before its path).
  if (stop >= text.size() || (text[stop] != '/' && text[stop] != '?' && text[stop] != '#')) return std::nullopt;
  const size_t colon = text.substr(after, stop - after).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = text.substr(after + colon + 1, stop - after - colon - 1);
  if (port.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  const auto ends_url = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'' ||
           c == '`' || c == '<' || c == '>';
  };
  // A password is short: the "@" is looked for within kUrlPasswordReach
  // characters, so that a long run of URL text is not walked from each "://".
  constexpr size_t kUrlPasswordReach = 256;
  const size_t reach = std::min(text.size(), stop + kUrlPasswordReach);
  size_t end = stop;
  while (end < reach && text[end] != '@' && !ends_url(text[end])) ++end;
  if (end >= reach || text[end] != '@') return std::nullopt;
  // A password may hold an "@" too: the user info ends at the last "@"
  // before the host's own end.
  for (size_t p = end + 1; p < reach && !ends_url(text[p]) && text[p] != '/' && text[p] != '?' && text[p] != '#'; ++p) {
    if (text[p] == '@') end = p;
  }
  return UrlUserInfo{after, end, after + colon + 1};
}

// The row of a URL's password: the row's match is its "://".
std::optional<std::pair<size_t, size_t>> url_password(std::string_view text, size_t, size_t end) {
  const std::optional<UrlUserInfo> info = url_user_info_at(text, end);
  if (!info || info->password >= info->end) return std::nullopt;
  return std::pair{info->password, info->end};
}

}  // namespace

std::vector<UrlUserInfo> find_url_user_info(std::string_view text) {
  std::vector<UrlUserInfo> out;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    if (std::optional<UrlUserInfo> info = url_user_info_at(text, at + 3)) out.push_back(*info);
  }
  return out;
}

std::string_view secret_type_value(SecretType type) {
  switch (type) {
    case SecretType::AWS_ACCESS_KEY:
      return "aws_access_key";
    case SecretType::AWS_SECRET_KEY:
      return "aws_secret_key";
    case SecretType::GITHUB_TOKEN:
      return "github_token";
    case SecretType::GITHUB_PAT:
      return "github_pat";
    case SecretType::STRIPE_KEY:
      return "stripe_key";
    case SecretType::SLACK_TOKEN:
      return "slack_token";
    case SecretType::JWT_TOKEN:
      return "jwt_token";
    case SecretType::GENERIC_API_KEY:
      return "generic_api_key";
    case SecretType::GENERIC_SECRET:
      return "generic_secret";
    case SecretType::GENERIC_PASSWORD:
      return "generic_password";
    case SecretType::PRIVATE_KEY:
      return "private_key";
    case SecretType::HIGH_ENTROPY:
      return "high_entropy";
  }
  return "high_entropy";
}

std::string repr(const SecretMatch& match) {
  return fmt::format("SecretMatch({}, line={})", secret_type_value(match.secret_type),
                     match.line ? std::to_string(*match.line) : std::string("None"));
}

std::ostream& operator<<(std::ostream& out, const SecretMatch& match) { return out << repr(match); }

const std::vector<SecretPattern>& SECRET_PATTERNS() {
  // The name-and-value rows (AWS secret key, API key, secret, password)
  // ignore case and report their value group; the vendor forms are case-sensitive and report the whole
  // match. No row is anchored: a form is found inside a longer word too.
  static const std::vector<SecretPattern> table = [] {
    using kit::Regex;
    const unsigned nocase = kit::kIgnoreCase;
    return std::vector<SecretPattern>{
        {SecretType::AWS_ACCESS_KEY, Regex::compile("AKIA[0-9A-Z]{16}")},
        // The names as AWS writes them (AWS_SECRET_ACCESS_KEY in the
        // environment, aws_secret_access_key in the credentials file) and
        // their shorter forms.
        // A command line sets the value after white space alone (`aws
        // configure set aws_secret_access_key <key>`, a hyphenated flag);
        // there it is 40 characters exactly.
        {SecretType::AWS_SECRET_KEY,
         Regex::compile(
             R"RE((?:aws[_-]?secret(?:[_-]?access)?(?:[_-]?key)?|secret[_-]?(?:access[_-]?)?key|secret[_-]access))RE"
             R"RE((?:["\s]*[:=]["\s]*["']?([A-Za-z0-9/+=]{40})["']?)RE"
             R"RE(|[ \t]+["']?([A-Za-z0-9/+=]{40})(?![A-Za-z0-9/+=])["']?))RE",
             nocase)},
        {SecretType::GITHUB_TOKEN, Regex::compile("ghp_[A-Za-z0-9]{36}")},
        {SecretType::GITHUB_PAT, Regex::compile("github_pat_[A-Za-z0-9_]{22,}")},
        {SecretType::STRIPE_KEY, Regex::compile("sk_live_[0-9a-zA-Z]{24,}")},
        {SecretType::STRIPE_KEY, Regex::compile("sk_test_[0-9a-zA-Z]{24,}")},
        {SecretType::STRIPE_KEY, Regex::compile("pk_live_[0-9a-zA-Z]{24,}")},
        {SecretType::STRIPE_KEY, Regex::compile("pk_test_[0-9a-zA-Z]{24,}")},
        // Slack's bot, user, session and legacy app tokens (xox?-), its
        // app-level tokens (xapp-) and refresh tokens (xoxe-, and the
        // "xoxe." in front of a rotating token).
        {SecretType::SLACK_TOKEN, Regex::compile(R"RE((?:xoxe\.)?(?:xox[abprse]|xapp)-[A-Za-z0-9-]{10,})RE")},
        {SecretType::JWT_TOKEN, Regex::compile(R"RE(eyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*)RE")},
        {SecretType::GENERIC_API_KEY,
         Regex::compile(R"RE((?:api[_-]?key|apikey|api_secret)["\s]*[:=]["\s]*["']([A-Za-z0-9_\-]{20,})["'])RE",
                        nocase)},
        {SecretType::GENERIC_SECRET,
         Regex::compile(
             R"RE((?:secret[_-]?key|secret|client[_-]?secret)["\s]*[:=]["\s]*["']([A-Za-z0-9_\-]{16,})["'])RE",
             nocase)},
        {SecretType::GENERIC_PASSWORD,
         Regex::compile(R"RE((?:password|passwd|pwd)["\s]*[:=]["\s]*["']([^"'\s]{8,})["'])RE", nocase)},
        // A password that a line of a configuration file assigns (.env,
        // shell, YAML, .properties, INI, a settings dict): the key, perhaps
        // dotted, prefixed or quoted, ends in the name; the value is all the
        // line holds after the separator, up to a comment set off by white
        // space, in quotes or without, of any length (up to 512 characters, as
        // each run of the expression is bounded). Unquoted, a value that
        // a line of code would hold instead is none: a call or an index, a
        // reference ($VAR, ${...}, %(...)s, {{ }}, <%= %>, YAML's *, & and
        // !), a path, a type or a constant (str, None, null, true, ~), the
        // name itself or an attribute ending in it (self.password), and a
        // value that a ";" or "," ends, as a statement or an argument list
        // ends. Quoted, a reference or a template (${...}, {{ }}) is none.
        {SecretType::GENERIC_PASSWORD,
         Regex::compile(
             R"RE(^[ \t]*(?:-[ \t]+)?(?:export[ \t]+)?)RE"
             R"RE(["']?[A-Za-z0-9_.\-]{0,128}(?:password|passwd|pwd)["']?[ \t]*[:=][ \t]*)RE"
             R"RE((?!["'](?:\$\{|\$\(|\{\{|%\(|<%)))RE"
             R"RE((?:"([^"\s]{1,512})"[ \t]*,?|'([^'\s]{1,512})'[ \t]*,?)RE"
             R"RE(|(?![\[{(<$%&*!|>@`~#;"'/]))RE"
             R"RE((?!(?:none|null|nil|true|false|undefined|str|string|bytes|int|bool|any|object|secretstr))RE"
             R"RE([ \t]*(?:[#;]|\r?$)))RE"
             R"RE((?![\w.\-]{0,512}(?:password|passwd|pwd)[ \t]*(?:[#;]|\r?$)))RE"
             R"RE(([^\s(){}\[\]]{0,511}[^\s(){}\[\];,])))RE"
             R"RE([ \t]*(?:[ \t][#;][^\r\n]*)?\r?$)RE",
             nocase | kit::kMultiline)},
        // A password element (Maven's settings, a .NET or Java configuration
        // file); a placeholder (${...}) is none.
        {SecretType::GENERIC_PASSWORD,
         Regex::compile(R"RE(<[\w.:\-]{0,64}(?:password|passwd|pwd)(?:\s[^<>]{0,512})?>)RE"
                        R"RE([ \t]*(?!\$)([^<\s]{1,512})[ \t]*</[\w.:\-]{0,64}(?:password|passwd|pwd)>)RE",
                        nocase)},
        // A PyPI API token: a macaroon (its base64 starts "AgE") far longer
        // than an entropy candidate may be.
        {SecretType::GENERIC_API_KEY, Regex::compile("pypi-AgE[A-Za-z0-9_-]{50,}")},
        // A private key's whole PEM block, not only its first line: the body
        // is the key. The expression finds the BEGIN line; key_block walks
        // the body to the block's end.
        {SecretType::PRIVATE_KEY,
         Regex::compile(R"RE(-----BEGIN(?: |%20|\+)(?:[A-Z0-9]+(?: |%20|\+))*)RE"
                        R"RE(PRIVATE(?: |%20|\+)KEY(?:(?: |%20|\+)BLOCK)?-----)RE"),
         key_block, true},
        // A private key in DER as one run of base64 (no BEGIN line), and the
        // lines that go on with it; 64 characters are the shortest such key
        // (Ed25519 in PKCS #8).
        {SecretType::PRIVATE_KEY, Regex::compile(R"RE((?<![A-Za-z0-9+/])M[A-Za-z0-9+/]{63,}={0,2})RE"), der_key, true},
        // The password in a URL's user info; the user name and host stay.
        {SecretType::GENERIC_PASSWORD, Regex::compile("://"), url_password},
        // Stripe's restricted keys, 32 characters and the longer form.
        {SecretType::STRIPE_KEY, Regex::compile("rk_(?:live|test)_[0-9a-zA-Z]{24,}")},
        // A SendGrid API key: "SG.", 22 characters, ".", 43 characters.
        {SecretType::GENERIC_API_KEY, Regex::compile(R"RE(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})RE")},
        // The key of an Azure storage or Service Bus connection string
        // ("...;AccountKey=<base64>;EndpointSuffix=...").
        {SecretType::GENERIC_SECRET,
         Regex::compile(R"RE((?:AccountKey|SharedAccessKey)[ \t]*=[ \t]*([A-Za-z0-9+/]{20,}={0,2}))RE", nocase)},
        // The signature of an Azure shared access signature (a SAS URL or
        // a connection string's SharedAccessSignature): "sig=" after the
        // token's "sv=" version, base64 perhaps URL-encoded.
        {SecretType::GENERIC_SECRET,
         Regex::compile(R"RE(\bsv=[0-9]{4}-[0-9]{2}-[0-9]{2}[^\s"'<>]{0,512}?[&;]sig=([A-Za-z0-9%+/=]{20,256}))RE")},
        // A kubeconfig's client credentials, base64 on one line.
        {SecretType::GENERIC_SECRET,
         Regex::compile(R"RE((?:client-key-data|client-certificate-data)["']?[ \t]*:[ \t]*["']?)RE"
                        R"RE(([A-Za-z0-9+/]{16,}={0,2}))RE")},
        // A private key's PEM text in base64, wherever it stands.
        {SecretType::PRIVATE_KEY, Regex::compile(R"RE((?<![A-Za-z0-9+/])LS0tLS1CRUdJTi[A-Za-z0-9+/]{26,}={0,2})RE"),
         pem_in_base64, true},
        // An OpenSSH key's body without its BEGIN line.
        {SecretType::PRIVATE_KEY,
         Regex::compile(R"RE((?<![A-Za-z0-9+/])b3BlbnNzaC1rZXktdjE[A-Za-z0-9+/]{16,}={0,2})RE"), openssh_body, true},
        // A PuTTY key file's private lines.
        {SecretType::PRIVATE_KEY, Regex::compile(R"RE(Private-Lines:[ \t]*[0-9]{1,4}[ \t]*\r?\n)RE"), ppk_private_lines,
         true},
        // The password of a .netrc entry: "machine <host>" (or "default") at
        // the start of a line, then its tokens, on one line or over several,
        // up to "password <value>"; the host and the login stay. A type
        // or a constant there is code (a struct's fields of those names).
        {SecretType::GENERIC_PASSWORD,
         Regex::compile(R"RE(^[ \t]*(?:machine[ \t]+[^\s]{1,256}|default))RE"
                        R"RE((?:\s+(?:login|account|port)\s+[^\s]{1,256}){0,4}\s+password[ \t]+)RE"
                        R"RE((?!(?:none|null|nil|true|false|str|string|bytes|int|bool|any|object)(?:\s|$)))RE"
                        R"RE(([^\s]{1,512}))RE",
                        kit::kMultiline),
         nullptr, true},
    };
  }();
  return table;
}

double calculate_entropy(std::string_view data) {
  if (data.empty()) return 0.0;
  // Counts in order of first occurrence: the sum runs in that order, so the
  // result is the same to the last bit for the same text.
  std::vector<std::pair<char32_t, int64_t>> counts;
  std::unordered_map<char32_t, size_t> slot;
  const std::u32string code_points = kit::to_u32(data);
  for (char32_t cp : code_points) {
    auto [it, inserted] = slot.try_emplace(cp, counts.size());
    if (inserted) counts.emplace_back(cp, 0);
    ++counts[it->second].second;
  }
  const auto n = static_cast<double>(code_points.size());
  double entropy = 0.0;
  for (const auto& [cp, count] : counts) {
    const double p = static_cast<double>(count) / n;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

SecretScanner::SecretScanner(SecretScannerOptions options)
    : enable_entropy(options.enable_entropy),
      entropy_threshold(options.entropy_threshold),
      min_length(options.min_length),
      patterns(SECRET_PATTERNS()) {
  patterns.insert(patterns.end(), std::make_move_iterator(options.additional_patterns.begin()),
                  std::make_move_iterator(options.additional_patterns.end()));
}

std::shared_ptr<const SecretScanner::_EntropyExpressions> SecretScanner::_entropy_regexes() const {
  const int64_t length = min_length;
  std::lock_guard lock(entropy_mutex_);
  if (!entropy_regexes_ || entropy_regexes_->first != length) {
    const std::string quoted = fmt::format(R"RE(["']([A-Za-z0-9_\-+/=]{{{},{}}})["'])RE", length, kCandidateMaxLength);
    // A value without quotes counts only where it is all that a line
    // assigns: a plain key (after "export " or a YAML list dash, perhaps
    // quoted), "=" or ":", and the value up to the line's end or a comment
    // set off by white space. A code line such as `x = f(y)`, `a = b + c` or
    // `v.op = OpName64` (a dotted target) never matches, nor does a value
    // that is an absolute path.
    const std::string assigned =
        fmt::format(R"RE(^[ \t]*(?:-[ \t]+)?(?:export[ \t]+)?["']?[A-Za-z_][A-Za-z0-9_\-]*["']?[ \t]*[:=][ \t]*(?!/))RE"
                    R"RE(([A-Za-z0-9_\-+/=]{{{},{}}})(?:[ \t]+[#;][^\r\n]*)?[ \t]*\r?$)RE",
                    length, kAssignedMaxLength);
    // A quoted value longer than a quoted candidate, where a key assigns it
    // (`"token": "..."`, `TOKEN = '...'`), anywhere on a line.
    const std::string long_quoted =
        fmt::format(R"RE([A-Za-z0-9_\-]["']?[ \t]*[:=][ \t]*["']([A-Za-z0-9_\-+/=]{{{},{}}})["'])RE",
                    std::max<int64_t>(length, kCandidateMaxLength + 1), kAssignedMaxLength);
    entropy_regexes_.emplace(length, std::make_shared<const _EntropyExpressions>(_EntropyExpressions{
                                         kit::Regex::compile(quoted), kit::Regex::compile(assigned, kit::kMultiline),
                                         kit::Regex::compile(long_quoted)}));
  }
  return entropy_regexes_->second;
}

std::vector<SecretScanner::_Found> SecretScanner::_scan_bytes(std::string_view text) const {
  std::vector<_Found> found;
  // Ranges reported so far. Byte ranges of one text compare exactly as their
  // code-point ranges do.
  std::set<std::pair<size_t, size_t>> reported;
  // The refined ranges reported so far, by kind, merged where they overlap
  // or touch (start -> end): a PEM block holds the run that the DER row
  // finds in its first line, and is one finding.
  std::map<SecretType, std::map<size_t, size_t>> refined_ranges;
  // The merged range of `type` that holds `at`, if any.
  const auto holding = [&](SecretType type, size_t at) -> const std::pair<const size_t, size_t>* {
    const auto kind = refined_ranges.find(type);
    if (kind == refined_ranges.end()) return nullptr;
    auto it = kind->second.upper_bound(at);
    if (it == kind->second.begin()) return nullptr;
    --it;
    return at < it->second ? &*it : nullptr;
  };
  for (const SecretPattern& pattern : patterns) {
    Positioner positions(text);
    for (const kit::RegexMatch& m : pattern.regex.find_all(text)) {
      // The value group when one took part; an added pattern whose first
      // group sat out reports its first group that did take part.
      size_t group = 0;
      for (size_t g = 1; g < m.groups.size(); ++g) {
        if (m.matched(g)) {
          group = g;
          break;
        }
      }
      std::pair<size_t, size_t> range{m.start(group), m.end(group)};
      if (pattern.refine != nullptr) {
        // A match inside a range of its kind refined before (a line of a
        // DER key's body, which the walk from its first line took) would
        // refine to a range inside it: it is not walked again, so that a
        // text of many such lines costs one walk.
        if (holding(pattern.secret_type, range.first) != nullptr) continue;
        const std::optional<std::pair<size_t, size_t>> refined = pattern.refine(text, range.first, range.second);
        if (!refined) continue;
        range = *refined;
        const auto* earlier = holding(pattern.secret_type, range.first);
        if (earlier != nullptr && range.second <= earlier->second) continue;
        std::map<size_t, size_t>& merged = refined_ranges[pattern.secret_type];
        size_t start = range.first;
        size_t end = range.second;
        auto it = merged.upper_bound(start);
        if (it != merged.begin() && std::prev(it)->second >= start) --it;
        while (it != merged.end() && it->first <= end) {
          start = std::min(start, it->first);
          end = std::max(end, it->second);
          it = merged.erase(it);
        }
        merged.emplace(start, end);
      }
      if (!reported.insert(range).second) continue;
      found.push_back(make_found(pattern.secret_type, text, range.first, range.second, positions));
    }
  }
  if (enable_entropy) {
    std::vector<_Found> entropy = _scan_entropy(text, reported);
    found.insert(found.end(), std::make_move_iterator(entropy.begin()), std::make_move_iterator(entropy.end()));
  }
  return found;
}

namespace {

// Whether a value longer than a quoted candidate looks like a token rather
// than what code writes at that length: the longer a text, the higher its
// entropy per character however ordinary it is (the names a generator joins
// into one string), so a long value must besides hold digits as a random
// token does (a sixth of its characters are digits on average; fewer than
// one in twenty is all but impossible), and be neither a subresource
// integrity hash ("sha512-...", a digest that names its algorithm) nor DER
// data (a certificate's or public key's base64: a key's was taken by its
// row).
bool _random_long_value(std::string_view value) {
  const auto digits =
      static_cast<size_t>(std::count_if(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }));
  if (digits * 20 < value.size()) return false;
  for (std::string_view digest : {"sha1-", "sha256-", "sha384-", "sha512-"}) {
    if (value.starts_with(digest)) return false;
  }
  // A SEQUENCE of a long form's length: 0x30, then 0x81 to 0x83.
  return !(value.starts_with("MI") && value[2] >= 'E' && value[2] <= 'P');
}

}  // namespace

std::vector<SecretScanner::_Found> SecretScanner::_scan_entropy(
    std::string_view content, const std::set<std::pair<size_t, size_t>>& exclude_ranges) const {
  const std::shared_ptr<const _EntropyExpressions> candidates = _entropy_regexes();
  // The ranges by start, with the largest end seen up to each: a walk back
  // from the last range starting at or before a candidate's end stops as
  // soon as no earlier range can reach the candidate's start.
  const std::vector<std::pair<size_t, size_t>> ranges(exclude_ranges.begin(), exclude_ranges.end());
  std::vector<size_t> max_end(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) max_end[i] = std::max(i ? max_end[i - 1] : 0, ranges[i].second);
  const auto excluded = [&](size_t start, size_t end) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), end,
                               [](size_t value, const std::pair<size_t, size_t>& r) { return value < r.first; });
    for (auto i = static_cast<ptrdiff_t>(it - ranges.begin()) - 1; i >= 0 && max_end[i] >= start; --i) {
      if (overlaps(start, end, ranges[i].first, ranges[i].second)) return true;
    }
    return false;
  };

  // Candidates of both expressions, in text order. An assigned value holds
  // no quote, so it cannot overlap a quoted run; should two candidates
  // overlap all the same, the first one reported wins.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const kit::Regex* expression : {&candidates->quoted, &candidates->assigned, &candidates->long_quoted}) {
    for (const kit::RegexMatch& m : expression->find_all(content)) spans.emplace_back(m.start(1), m.end(1));
  }
  std::sort(spans.begin(), spans.end());

  std::vector<_Found> found;
  Positioner positions(content);
  size_t reported_end = 0;
  for (const auto& [start, end] : spans) {
    if (start < reported_end || excluded(start, end)) continue;
    // A PEM text in base64 is a private key's (the key row took it) or a
    // certificate's or public key's, which is no secret.
    if (content.compare(start, 14, "LS0tLS1CRUdJTi") == 0) continue;
    if (calculate_entropy(content.substr(start, end - start)) < entropy_threshold) continue;
    if (end - start > static_cast<size_t>(kCandidateMaxLength) &&
        !_random_long_value(content.substr(start, end - start))) {
      continue;
    }
    found.push_back(make_found(SecretType::HIGH_ENTROPY, content, start, end, positions));
    reported_end = end;
  }
  return found;
}

std::vector<SecretMatch> SecretScanner::scan(std::string_view content) const {
  std::string storage;
  std::vector<SecretMatch> out;
  for (_Found& f : _scan_bytes(well_formed(content, storage))) out.push_back(std::move(f.record));
  return out;
}

namespace {

// The line breaks within text[start, end), in order: what a redacted range
// keeps when the text around it must keep its line numbers. The breaks are
// those that the line-based readers split at (\n, \r, \v, \f, U+001C to
// U+001E, U+0085, U+2028, U+2029).
void append_line_breaks(std::string& out, std::string_view text, size_t start, size_t end) {
  for (size_t i = start; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      out.push_back(static_cast<char>(c));
    } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out.append(text.substr(i, 2));
      ++i;
    } else if (c == 0xE2 && i + 2 < end && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out.append(text.substr(i, 3));
      i += 2;
    }
  }
}

// `text` with the findings replaced. Splicing overlapping findings one by one
// would apply offsets of the original text to a text already changed and
// leave pieces of a secret behind; their union is replaced once instead.
std::string splice_findings(std::string_view text, const std::vector<SecretScanner::_Found>& found,
                            std::string_view placeholder, bool keep_line_breaks) {
  std::vector<std::pair<size_t, size_t>> ranges;
  ranges.reserve(found.size());
  for (const SecretScanner::_Found& f : found) ranges.emplace_back(f.byte_start, f.byte_end);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }

  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& [start, end] : merged) {
    out.append(text.substr(at, start - at));
    out.append(placeholder);
    if (keep_line_breaks) append_line_breaks(out, text, start, end);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string SecretScanner::redact(std::string_view content, std::string_view placeholder, bool keep_line_breaks) const {
  std::string storage;
  const std::string_view text = well_formed(content, storage);
  const std::vector<_Found> found = _scan_bytes(text);
  if (found.empty()) return std::string(content);
  return splice_findings(text, found, placeholder, keep_line_breaks);
}

bool SecretScanner::has_secrets(std::string_view content) const { return !scan(content).empty(); }

namespace {

// Whether a text holds a run of base64 that the DER key row could take: 64
// or more characters from an "M" that no other base64 character precedes.
bool _may_hold_der_key(std::string_view text) {
  for (size_t at = text.find('M'); at != std::string_view::npos; at = text.find('M', at + 1)) {
    if (at > 0 && is_base64(text[at - 1]) && text[at - 1] != '=') continue;
    size_t run = at;
    while (run < text.size() && is_base64(text[run]) && text[run] != '=') ++run;
    if (run - at >= 64) return true;
    at = run > at ? run - 1 : at;
  }
  return false;
}

// Whether a text can hold anything the default scanner finds, from what
// each finding needs: the PEM line's "-----BEGIN" and a token's "eyJ" are
// looked for as they are, a URL's password needs "://" and an "@", a DER key
// its long run from an "M"; every other table row and every entropy
// candidate needs a run of at least 16 token characters (the shortest value
// of a row, the shortest candidate) and, besides, a vendor prefix, a quote,
// a ":" or "=", or a secret's name; a password needs its name and a ":", an
// "=" or (in an element) a ">". Most lines of code, names and paths hold
// none of these and are not scanned.
bool _may_hold_secret(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos || text.find("eyJ") != std::string_view::npos) return true;
  if (text.find("://") != std::string_view::npos && text.find('@') != std::string_view::npos) return true;
  const bool separator = text.find_first_of(":=") != std::string_view::npos;
  bool run = false;
  size_t length = 0;
  for (const char c : text) {
    const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '+' || c == '/' || c == '=';
    length = token ? length + 1 : 0;
    if (length >= static_cast<size_t>(MIN_SECRET_LENGTH)) {
      run = true;
      break;
    }
  }
  if (run) {
    if (separator || text.find_first_of("\"'") != std::string_view::npos) return true;
    for (std::string_view prefix : {"AKIA", "ghp_", "github_pat_", "k_live_", "k_test_", "xox", "xapp-", "pypi-", "SG.",
                                    "LS0tLS1CRUdJTi", "b3BlbnNzaC1rZXktdjE"}) {
      if (text.find(prefix) != std::string_view::npos) return true;
    }
    if (_may_hold_der_key(text)) return true;
    // A secret key's name before its value, as a command line writes it.
    if (kit::to_lower(text).find("secret") != std::string::npos) return true;
  }
  // A .netrc entry separates its tokens by white space alone.
  if (text.find("password") != std::string_view::npos &&
      (text.find("machine") != std::string_view::npos || text.find("default") != std::string_view::npos)) {
    return true;
  }
  // A password element has no separator of its own.
  if (!separator && text.find('>') == std::string_view::npos) return false;
  const std::string lower = kit::to_lower(text);
  return lower.find("pwd") != std::string::npos || lower.find("passw") != std::string::npos;
}

const SecretScanner& _default_scanner() {
  static const SecretScanner scanner;
  return scanner;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  if (!_may_hold_secret(text)) return std::string(text);
  return _default_scanner().redact(text);
}

bool redact_key_blocks_in(std::string& text) {
  // The marks of the rows: a PEM line, a PEM text in base64, an OpenSSH
  // body, a PuTTY file's private lines; a .netrc entry's words.
  static constexpr std::string_view kMarks[] = {"-----BEGIN", "LS0tLS1CRUdJTi", "b3BlbnNzaC1rZXktdjE",
                                                "Private-Lines:"};
  const bool marked = std::any_of(std::begin(kMarks), std::end(kMarks), [&](std::string_view mark) {
    return ::memmem(text.data(), text.size(), mark.data(), mark.size()) != nullptr;
  });
  const auto holds = [&](std::string_view word) {
    return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
  };
  const bool netrc = holds("password") && (holds("machine") || holds("default"));
  if (!marked && !netrc && !_may_hold_der_key(text)) return false;
  // The rows that span lines alone; built once, never freed (a scanner holds
  // a mutex and cannot be returned by value).
  static const SecretScanner* const keys = [] {
    auto* scanner = new SecretScanner({.enable_entropy = false});
    std::erase_if(scanner->patterns, [](const SecretPattern& pattern) { return !pattern.spans_lines; });
    return scanner;
  }();
  std::string storage;
  const std::string_view well = well_formed(text, storage);
  const std::vector<SecretScanner::_Found> found = keys->_scan_bytes(well);
  if (found.empty()) return false;
  text = splice_findings(well, found, REDACTED_PLACEHOLDER, /*keep_line_breaks=*/true);
  return true;
}

void redact_secrets_in(kit::Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (_may_hold_secret(text)) value = _default_scanner().redact(text);
  } else if (value.is_array()) {
    for (kit::Json& item : value) redact_secrets_in(item);
  } else if (value.is_object()) {
    for (kit::Json& item : value) redact_secrets_in(item);
    // Keys name files and symbols as values do (an outline keyed by path);
    // keys that redact alike stay apart, as redacted_names keeps them.
    std::vector<std::string> keys;
    bool changed = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys.push_back(it.key());
      changed = changed || (_may_hold_secret(it.key()) && _default_scanner().redact(it.key()) != it.key());
    }
    if (!changed) return;
    const std::map<std::string, std::string> shown = redacted_names(keys);
    kit::Json out = kit::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[shown.at(it.key())] = std::move(it.value());
    value = std::move(out);
  }
}

std::vector<SecretMatch> SecretScanner::scan_file(const std::filesystem::path& file_path) const {
  const std::string text = _read_file_no_follow(file_path);
  std::vector<SecretMatch> matches = scan(text);
  security_scanner_log().debug(fmt::format("Scanned file {}: {} secret(s) found", file_path.string(), matches.size()));
  return matches;
}

std::string SecretScanner::_read_file_no_follow(const std::filesystem::path& file_path) const {
  const std::string path = file_path.string();
  std::string bytes;
  try {
    // One open with O_NOFOLLOW is both the link test and the open; the size
    // limit holds for the read itself, also for a file that grows meanwhile.
    bytes = kit::read_file_nofollow(file_path, SCANNER_MAX_FILE_SIZE);
  } catch (const kit::FileTooLargeError& e) {
    security_scanner_log().warning(
        fmt::format("Rejecting file {}: too large ({} bytes > {})", path, e.size(), SCANNER_MAX_FILE_SIZE));
    throw;
  } catch (const std::system_error& e) {
    if (e.code().value() == ELOOP) {
      security_scanner_log().warning(fmt::format("Rejecting symlink during scan (not allowed): {}", path));
      std::throw_with_nested(SymlinkError("Path is a symlink (not allowed): " + path));
    }
    security_scanner_log().exception(fmt::format("Failed to read file {} for scanning: {}", path, e.what()));
    throw;
  }
  return kit::decode_utf8_replace(bytes);
}

}  // namespace zn
