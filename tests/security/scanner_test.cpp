// The secret scanner over text: the known forms, near misses that must stay,
// overlapping findings, multi-byte text around a secret, the entropy pass and
// redaction.
#include "security/scanner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "kit/text.hpp"
#include "security/secret_forms.hpp"

namespace zn {
namespace {

// Tokens are assembled from pieces so that this file holds no literal that
// looks like a live credential to other scanners.
const std::string kAwsKey = std::string("AKIA") + "IOSFODNN7EXAMPLE";
const std::string kAwsKey2 = std::string("AKIA") + "I44QH8DHBEXAMPLE";
const std::string kAwsSecret = std::string("wJalrXUtnFEMI/K7MDENG/") + "bPxRfiCYEXAMPLEKEY";  // 40
const std::string kGithubToken = std::string("ghp_") + "16C7e42F292c6912E7710c838347Ae178B4a";
const std::string kGithubPat = std::string("github_pat_") + "11ABCDEFG0123456789_abcdefghijKLMNOP";
const std::string kStripeLive = std::string("sk_live_") + "4eC39HqLyjWDarjtT1zdp7dc";
const std::string kStripeTest = std::string("sk_test_") + "4eC39HqLyjWDarjtT1zdp7dc";
const std::string kStripePubLive = std::string("pk_live_") + "TYooMQauvdEDq54NiTphI7jx";
const std::string kStripePubTest = std::string("pk_test_") + "TYooMQauvdEDq54NiTphI7jx";
const std::string kJwt = std::string("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.") +
                         "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0." +
                         "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
// Slack's forms: bot, app, user, refresh and session tokens.
const std::vector<std::string> kSlackTokens = {
    std::string("xoxb-") + "2093357412-4910294832-Qk7vJbN3xLzR5tYw8sFmA2pE",
    std::string("xoxa-") + "2-4910294832-5521093357-8812345678901-c0ffee12ab34cd56ef78",
    std::string("xoxp-") + "2093357412-4910294832-5521093357-9f8e7d6c5b4a39281706f5e4d3c2b1a0",
    std::string("xoxr-") + "4910294832-Zq8Wm2Rt6Yp1Lk5Nb9Vc3Xs7",
    std::string("xoxs-") + "2093357412-4910294832-5521093357-77aa88bb99cc00dd11ee22ff",
};
const std::string k23Distinct = "abcdefghijklmnopqrstuvw";  // entropy log2(23) ~ 4.52

SecretScanner patterns_only() { return SecretScanner({.enable_entropy = false}); }

struct Expected {
  SecretType type;
  std::string match;
  int64_t start;
  int64_t end;
  int64_t line;
};

std::vector<Expected> simplify(const std::vector<SecretMatch>& found) {
  std::vector<Expected> out;
  for (const auto& m : found) out.push_back({m.secret_type, m.match, m.start, m.end, m.line.value_or(-1)});
  return out;
}

MATCHER_P(SameFindings, expected, "") {
  const std::vector<Expected>& want = expected;
  const std::vector<Expected> got = simplify(arg);
  if (got.size() != want.size()) {
    *result_listener << "got " << got.size() << " findings";
    return false;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    if (g.type != w.type || g.match != w.match || g.start != w.start || g.end != w.end || g.line != w.line) {
      *result_listener << "finding " << i << ": " << secret_type_value(g.type) << " '" << g.match << "' [" << g.start
                       << "," << g.end << ") line " << g.line;
      return false;
    }
  }
  return true;
}

TEST(SecretScanner, FindsTheCommonFormats) {
  struct Case {
    std::string text;
    SecretType type;
    std::string match;  // the reported secret; its offset is found in text
  };
  const std::string secret16 = "0123456789abcdefXYZ";
  const std::vector<Case> cases = {
      {"aws_access_key_id = " + kAwsKey, SecretType::AWS_ACCESS_KEY, kAwsKey},
      {"x" + kAwsKey + "ZZ", SecretType::AWS_ACCESS_KEY, kAwsKey},  // inside a longer word
      {"secret_key = \"" + kAwsSecret + "\"", SecretType::AWS_SECRET_KEY, kAwsSecret},
      {"SecretKey: " + kAwsSecret, SecretType::AWS_SECRET_KEY, kAwsSecret},  // unquoted, any case
      {"secret_access_key = \"" + kAwsSecret + "\"", SecretType::AWS_SECRET_KEY, kAwsSecret},
      {"AWS_SECRET_ACCESS_KEY=" + kAwsSecret, SecretType::AWS_SECRET_KEY, kAwsSecret},  // the names AWS uses
      {"aws_secret_access_key = " + kAwsSecret, SecretType::AWS_SECRET_KEY, kAwsSecret},
      {"AWS_SECRET_KEY: '" + kAwsSecret + "'", SecretType::AWS_SECRET_KEY, kAwsSecret},
      {"token: " + kGithubToken, SecretType::GITHUB_TOKEN, kGithubToken},
      {"GH=" + kGithubPat, SecretType::GITHUB_PAT, kGithubPat},
      {"stripe " + kStripeLive, SecretType::STRIPE_KEY, kStripeLive},
      {"stripe " + kStripeTest, SecretType::STRIPE_KEY, kStripeTest},
      {"stripe " + kStripePubLive, SecretType::STRIPE_KEY, kStripePubLive},
      {"stripe " + kStripePubTest, SecretType::STRIPE_KEY, kStripePubTest},
      {"Authorization: Bearer " + kJwt, SecretType::JWT_TOKEN, kJwt},
      {"t=eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", SecretType::JWT_TOKEN, "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0."},
      {"Api-Key: 'abcd1234efgh5678ijkl9012\"", SecretType::GENERIC_API_KEY, "abcd1234efgh5678ijkl9012"},
      {"api_secret = \"abcdefghijklmnopqrst\"", SecretType::GENERIC_API_KEY, "abcdefghijklmnopqrst"},
      {"api_secret = \"abcdefghijklmnop\"", SecretType::GENERIC_SECRET, "abcdefghijklmnop"},  // 16: too short for 10
      {"CLIENT_SECRET=\"" + secret16 + "\"", SecretType::GENERIC_SECRET, secret16},
      {"db:\n  PASSWORD: 'hunter2!x'", SecretType::GENERIC_PASSWORD, "hunter2!x"},
      {"pwd = \"s3cr3t-pä55\"", SecretType::GENERIC_PASSWORD, "s3cr3t-pä55"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n", SecretType::PRIVATE_KEY, "-----BEGIN RSA PRIVATE KEY-----"},
      {"-----BEGIN PRIVATE KEY-----", SecretType::PRIVATE_KEY, "-----BEGIN PRIVATE KEY-----"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", SecretType::PRIVATE_KEY, "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"# alerts go out with " + kSlackTokens[0] + " (rotated)", SecretType::SLACK_TOKEN, kSlackTokens[0]},
      {"app token " + kSlackTokens[1], SecretType::SLACK_TOKEN, kSlackTokens[1]},
      {"// " + kSlackTokens[2], SecretType::SLACK_TOKEN, kSlackTokens[2]},
      {"refresh with " + kSlackTokens[3] + ".", SecretType::SLACK_TOKEN, kSlackTokens[3]},
      {"<" + kSlackTokens[4] + ">", SecretType::SLACK_TOKEN, kSlackTokens[4]},
      {"DATABASE_URL = \"postgres://deployer:Tr0ub4dor&3@db.internal:5432/prod\"", SecretType::GENERIC_PASSWORD,
       "Tr0ub4dor&3"},
  };
  const SecretScanner scanner = patterns_only();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = scanner.scan(c.text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].secret_type, c.type);
    EXPECT_EQ(found[0].match, c.match);
    const size_t at = c.text.find(c.match);
    EXPECT_EQ(found[0].start, static_cast<int64_t>(at));  // these texts are ASCII before the secret
    EXPECT_EQ(found[0].end - found[0].start, static_cast<int64_t>(kit::cp_len(c.match)));
    EXPECT_TRUE(scanner.has_secrets(c.text));
  }
}

TEST(SecretScanner, NearMissesStay) {
  const std::vector<std::string> texts = {
      "",
      "akiaiosfodnn7example",                                       // row 1 is case-sensitive
      "AKIA1234567890ABCDE",                                        // 15 after the prefix
      std::string("ghp_") + "16C7e42F292c6912E7710c838347Ae178B4",  // 35 characters
      std::string("sk_live_") + "4eC39HqLyjWDarjtT1zdp7d",          // 23 characters
      "check(password = \"short7!\")",  // 7 characters, in code
      "password = \"has a space\"",                                 // white space in the value
      "check(password = hunter2hunter2)",  // no quotes, in code
      "secret_accessor = \"" + kAwsSecret + "\"",                   // name runs on before its separator
      "api_key = \"short_key_123\"",                                // 13 characters
      "-----BEGIN PUBLIC KEY-----",                                 // not a private key
      "-----BEGIN CERTIFICATE-----",
      "eyJhbGciOiJIUzI1NiJ9",              // one part only
      "xoxb-your-tok",                     // 8 characters after the prefix
      "xoxc-2093357412-4910294832-Qk7vJbN3xLzR",  // not one of the token forms
      "the secret is that there is none",  // a name without a value
  };
  const SecretScanner scanner = patterns_only();
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(scanner.scan(text).empty());
    EXPECT_FALSE(scanner.has_secrets(text));
    EXPECT_EQ(scanner.redact(text), text);
  }
  EXPECT_TRUE(SecretScanner().scan("").empty());
}

TEST(SecretScanner, OneRangeIsReportedOnceByTheEarlierRow) {
  const SecretScanner scanner = patterns_only();
  // Rows 2 and 11 both find a 40-character secret_key value: reported once.
  const std::string forty = "Abcdefghij0123456789Abcdefghij0123456789";
  EXPECT_THAT(scanner.scan("secret_key = \"" + forty + "\""),
              SameFindings(std::vector<Expected>{{SecretType::AWS_SECRET_KEY, forty, 14, 54, 1}}));
  // An added row reporting a range a table row reported is dropped.
  SecretScanner extended({.enable_entropy = false,
                          .additional_patterns = {{SecretType::GENERIC_SECRET, kit::Regex::compile("AKIA\\w{16}")}}});
  EXPECT_EQ(extended.scan("k=" + kAwsKey).size(), 1u);
  // An added row whose first group sits out reports the group that took part.
  SecretScanner groups(
      {.enable_entropy = false,
       .additional_patterns = {{SecretType::GENERIC_SECRET, kit::Regex::compile("(?:(ab)|tok=(\\w+))")}}});
  EXPECT_THAT(groups.scan("tok=xyz"),
              SameFindings(std::vector<Expected>{{SecretType::GENERIC_SECRET, "xyz", 4, 7, 1}}));
}

// Overlapping findings are redacted as one: no character of either survives.
TEST(SecretScanner, OverlappingFindingsAreRedactedWhole) {
  const std::string value41 = "Abcdefghij0123456789Abcdefghij0123456789Z";
  struct Case {
    std::string name;
    std::string text;
    std::vector<Expected> findings;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"first 40 and all 41 of one value",
       "secret_key = \"" + value41 + "\"",
       {{SecretType::AWS_SECRET_KEY, value41.substr(0, 40), 14, 54, 1},
        {SecretType::GENERIC_SECRET, value41, 14, 55, 1}},
       "secret_key = \"[REDACTED]\""},
      {"a token inside a password",
       "password: \"x-" + kJwt + "\"",
       {{SecretType::JWT_TOKEN, kJwt, 13, 13 + static_cast<int64_t>(kJwt.size()), 1},
        {SecretType::GENERIC_PASSWORD, "x-" + kJwt, 11, 13 + static_cast<int64_t>(kJwt.size()), 1}},
       "password: \"[REDACTED]\""},
      {"touching findings keep a placeholder each",
       kAwsKey + kAwsKey2 + " and " + kGithubToken,
       {{SecretType::AWS_ACCESS_KEY, kAwsKey, 0, 20, 1},
        {SecretType::AWS_ACCESS_KEY, kAwsKey2, 20, 40, 1},
        {SecretType::GITHUB_TOKEN, kGithubToken, 45, 85, 1}},
       "[REDACTED][REDACTED] and [REDACTED]"},
  };
  const SecretScanner scanner = patterns_only();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(scanner.scan(c.text), SameFindings(c.findings));
    const std::string out = scanner.redact(c.text);
    EXPECT_EQ(out, c.redacted);
    for (const auto& f : c.findings) EXPECT_EQ(out.find(f.match.substr(f.match.size() - 4)), std::string::npos);
  }
  EXPECT_EQ(scanner.redact("secret_key = \"" + value41 + "\"", ""), "secret_key = \"\"");
}

// A private key is its whole PEM block: the BEGIN line, the body, the END
// line, in the forms that source files hold it.
TEST(SecretScanner, PrivateKeyBlocksAreFoundWhole) {
  using testing_support::key_body;
  using testing_support::pem_block;
  using testing_support::pem_lines;
  const std::vector<std::string> body = key_body(14);
  // "-----BEGIN EC PRIVATE KEY-----\n" + "<line>\n" + ..., one piece a line.
  std::string concatenated = "\"-----BEGIN EC PRIVATE KEY-----\\n\" +\n";
  for (const std::string& line : body) concatenated += "  \"" + line + "\\n\" +\n";
  concatenated += "  \"-----END EC PRIVATE KEY-----";
  const std::string encrypted =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,5A1B2C3D4E5F60718293A4B5C6D7E8F9\n\n" +
      kit::join(body, "\n") + "\n-----END RSA PRIVATE KEY-----";
  // "#     \"<line>\\n\" \\", a line each.
  const std::string quoted = pem_lines("PRIVATE KEY", body, "#     \"", "\\n\" \\");
  std::string indented = "-----BEGIN PRIVATE KEY-----\n";
  for (const std::string& line : body) indented += "    " + line + "\n";
  indented += "    -----END PRIVATE KEY-----";
  struct Case {
    std::string what;
    std::string before;
    std::string block;  // what is found, and all that is redacted
    std::string after;
  };
  const std::vector<Case> cases = {
      {"in a triple-quoted string", "KEY = \"\"\"", pem_block("PRIVATE KEY", body, "\n"), "\n\"\"\"\n"},
      {"with CR LF line ends", "", pem_block("RSA PRIVATE KEY", body, "\r\n"), "\r\n"},
      {"in one JSON string with \\n escapes", "{\"private_key\": \"", pem_block("PRIVATE KEY", body, "\\n"),
       "\\n\", \"client_email\": \"ci@example.test\"}"},
      {"concatenated from string pieces", "const key = ", concatenated.substr(1), "\\n\";\n"},
      {"with the headers of an encrypted key", "", encrypted, "\n"},
      {"of an OpenSSH key", "", pem_block("OPENSSH PRIVATE KEY", body, "\n"), "\n"},
      {"of a PKCS#8 encrypted key", "", pem_block("ENCRYPTED PRIVATE KEY", body, "\n"), "\n"},
      {"of a PGP key", "", pem_block("PGP PRIVATE KEY BLOCK", body, "\n"), "\n"},
      {"indented in a YAML block", "tls:\n  key: |\n    ", indented, "\nport: 443\n"},
      // A text cut inside the key: the lines that follow its BEGIN line.
      {"cut after three lines", "KEY = \"\"\"",
       "-----BEGIN PRIVATE KEY-----\n" + kit::join({body[0], body[1], body[2]}, "\n"), ""},
      {"cut in a string with \\n escapes", "k = '", "-----BEGIN PRIVATE KEY-----\\n" + body[0] + "\\n" + body[1],
       "\\n"},
      // Behind what files write in front of each line of a comment, a quote
      // or a string: the block is found from its BEGIN line on, whatever its
      // lines repeat in front of the key.
      {"behind # in a Python comment", "x = 1\n# ", pem_lines("PRIVATE KEY", body, "# ").substr(2), "\ny = 2\n"},
      {"behind * in a Java block comment", "/**\n * ", pem_lines("PRIVATE KEY", body, " * ").substr(3),
       "\n */\nclass Keys {}\n"},
      {"behind > in a Markdown quote", "The key:\n\n> ", pem_lines("RSA PRIVATE KEY", body, "> ").substr(2),
       "\n\nMore prose.\n"},
      {"behind ; in an INI comment", "[tls]\n; ", pem_lines("PRIVATE KEY", body, "; ").substr(2), "\nport = 443\n"},
      {"behind // in a C comment", "int x;\n// ", pem_lines("EC PRIVATE KEY", body, "// ").substr(3), "\n"},
      {"behind -- in an SQL comment", "-- ", pem_lines("PRIVATE KEY", body, "-- ").substr(3), "\nSELECT 1;\n"},
      {"behind a word that repeats", "@echo off\nREM ", pem_lines("PRIVATE KEY", body, "REM ").substr(4),
       "\nREMARKS here\n"},
      {"behind a tab-indented Go comment", "package keys\n\n//\t", pem_lines("PRIVATE KEY", body, "//\t").substr(3),
       "\nvar x = 1\n"},
      {"behind a comment mark, indentation and quotes", "#     \"", quoted.substr(7, quoted.size() - 7 - 5),
       "\\n\" \\\nz = 3\n"},
      {"behind indented comment marks with CR LF line ends", "  # ",
       pem_lines("OPENSSH PRIVATE KEY", body, "  # ", "", "\r\n").substr(4), "\r\n"},
      // A block comment's docstring joins its lines with spaces, and is cut
      // with a mark when it is long.
      {"joined with spaces", "Loads the server key ", "-----BEGIN PRIVATE KEY----- " + kit::join(body, " ") +
       " -----END PRIVATE KEY-----", " and returns it."},
      {"joined and cut with a mark", "Loads the server key ",
       "-----BEGIN PRIVATE KEY----- " + body[0] + " " + body[1] + " " + body[2].substr(0, 9), "..."},
      {"behind # with a last line of one group", "# ",
       pem_lines("PRIVATE KEY", {body[0], body[1], "Q0Ab"}, "# ").substr(2), "\n"},
      {"behind # and cut, prose after", "# ",
       "-----BEGIN PRIVATE KEY-----\n# " + body[0] + "\n# " + body[1] + "\n# " + body[2],
       "\n# (the rest of the key is in the vault)\n"},
      // Far longer than any key, within the engine's limits either way.
      {"of 4000 lines", "", pem_block("PRIVATE KEY", key_body(4000), "\n"), "\n"},
      {"cut after 4000 lines", "", "-----BEGIN PRIVATE KEY-----\n" + kit::join(key_body(4000), "\n"), ""},
  };
  const SecretScanner scanner = patterns_only();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.before + c.block + c.after;
    const int64_t start = static_cast<int64_t>(c.before.size());
    EXPECT_THAT(scanner.scan(text),
                SameFindings(std::vector<Expected>{
                    {SecretType::PRIVATE_KEY, c.block, start, start + static_cast<int64_t>(c.block.size()),
                     1 + static_cast<int64_t>(std::count(c.before.begin(), c.before.end(), '\n'))}}));
    EXPECT_EQ(scanner.redact(text), c.before + "[REDACTED]" + c.after);
    for (const std::string& line : body) EXPECT_EQ(redact_secrets(text).find(line), std::string::npos) << line;
  }
}

// Code that only names a key's BEGIN line, or holds it and the END line with
// code between, is no key: only the BEGIN line itself goes.
TEST(SecretScanner, CodeAroundTheKeyLinesStays) {
  using testing_support::key_body;
  using testing_support::pem_block;
  const std::string first = pem_block("PRIVATE KEY", key_body(3, 1), "\n");
  const std::string second = pem_block("PRIVATE KEY", key_body(3, 2), "\n");
  struct Case {
    std::string what;
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"a test of the BEGIN line",
       "if line.startswith(\"-----BEGIN RSA PRIVATE KEY-----\"):\n    return parse_pem(line)\n",
       "if line.startswith(\"[REDACTED]\"):\n    return parse_pem(line)\n"},
      {"both lines with code between",
       "BEGIN = \"-----BEGIN PRIVATE KEY-----\"\ndef read_key(text):\n    return text.split(END)[0]\n"
       "END = \"-----END PRIVATE KEY-----\"\n",
       "BEGIN = \"[REDACTED]\"\ndef read_key(text):\n    return text.split(END)[0]\nEND = \"-----END PRIVATE "
       "KEY-----\"\n"},
      {"two keys and the code between them",
       "A = \"\"\"" + first + "\"\"\"\n\ndef pair(a, b):\n    return (a, b)\n\nB = \"\"\"" + second + "\"\"\"\n",
       "A = \"\"\"[REDACTED]\"\"\"\n\ndef pair(a, b):\n    return (a, b)\n\nB = \"\"\"[REDACTED]\"\"\"\n"},
      {"a comment that names both lines",
       "# A key runs from -----BEGIN PRIVATE KEY----- to -----END PRIVATE KEY-----.\nx = 1\n",
       "# A key runs from [REDACTED] to -----END PRIVATE KEY-----.\nx = 1\n"},
      {"prose behind the marks of a prefixed BEGIN line",
       "> -----BEGIN RSA PRIVATE KEY-----\n> is the line a key starts with.\n",
       "> [REDACTED]\n> is the line a key starts with.\n"},
      {"code after a BEGIN line in a comment",
       "// -----BEGIN EC PRIVATE KEY-----\nfunc parse(b []byte) (*Key, error) {\n",
       "// [REDACTED]\nfunc parse(b []byte) (*Key, error) {\n"},
  };
  const SecretScanner scanner = patterns_only();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scanner.redact(c.text), c.redacted);
  }
}

// The paths that cut a file into lines redact its key blocks first, keeping
// the line breaks: every other line keeps its number.
TEST(SecretScanner, KeyBlocksRedactedWithTheirLineBreaks) {
  using testing_support::key_body;
  using testing_support::pem_block;
  const std::vector<std::string> body = key_body(5);
  struct Case {
    std::string what;
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"no key: left as it is, other secrets too", "password = \"hunter2!x\"\nx = 1\n",
       "password = \"hunter2!x\"\nx = 1\n"},
      {"a key in a string", "x = 1\nKEY = \"\"\"" + pem_block("PRIVATE KEY", body, "\n") + "\n\"\"\"\ny = 2\n",
       "x = 1\nKEY = \"\"\"[REDACTED]\n\n\n\n\n\n\n\"\"\"\ny = 2\n"},
      {"CR LF line ends", "a\r\n" + pem_block("RSA PRIVATE KEY", body, "\r\n") + "\r\nb\r\n",
       "a\r\n[REDACTED]\r\n\r\n\r\n\r\n\r\n\r\n\r\nb\r\n"},
      {"one line of escapes", "k = \"" + pem_block("PRIVATE KEY", body, "\\n") + "\"\nz = 3\n",
       "k = \"[REDACTED]\"\nz = 3\n"},
      {"a key behind comment marks", "x = 1\n" + testing_support::pem_lines("PRIVATE KEY", body, "# ") + "\ny = 2\n",
       "x = 1\n# [REDACTED]\n\n\n\n\n\n\ny = 2\n"},
      {"a DER key on one line",
       "x = 1\nKEY = \"" + testing_support::der_base64(testing_support::pkcs8_rsa_head(), 1217) + "\"\ny = 2\n",
       "x = 1\nKEY = \"[REDACTED]\"\ny = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    redact_key_blocks_in(text);
    EXPECT_EQ(text, c.redacted);
    EXPECT_EQ(kit::splitlines(text).size(), kit::splitlines(c.text).size());
    EXPECT_EQ(patterns_only().redact(c.text, "[REDACTED]", /*keep_line_breaks=*/true).find(body[0]), std::string::npos);
  }
}

// A private key in DER, base64 on one line, is a key without a BEGIN line;
// a certificate, a public key or any other base64 is not.
TEST(SecretScanner, DerKeysOnOneLineAndOtherBase64) {
  using testing_support::der_base64;
  struct Case {
    std::string what;
    std::string value;
    bool key;
  };
  const std::vector<Case> cases = {
      {"RSA in PKCS #8", der_base64(testing_support::pkcs8_rsa_head(), 1217), true},
      {"RSA in PKCS #1", der_base64({0x30, 0x82, 0x04, 0xA3, 0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00}, 1191),
       true},
      {"EC in SEC 1", der_base64({0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20}, 121), true},
      {"EC in PKCS #8", der_base64({0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07}, 138), true},
      {"Ed25519 in PKCS #8, the shortest",
       der_base64({0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70}, 48), true},
      {"a PKCS #12 store", der_base64({0x30, 0x82, 0x0A, 0x1F, 0x02, 0x01, 0x03, 0x30, 0x82, 0x09, 0xE5}, 2595), true},
      {"a certificate", der_base64(testing_support::certificate_head(), 865), false},
      {"a public key", der_base64({0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48}, 294), false},
      {"an RSA public key in PKCS #1", der_base64({0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00}, 270), false},
      {"other base64 from an M", "M" + std::string(200, 'q'), false},
      {"a key's head in a run of 63", der_base64(testing_support::pkcs8_rsa_head(), 1217).substr(0, 63), false},
  };
  const SecretScanner scanner = patterns_only();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& text : {"KEY = \"" + c.value + "\"\n", "# " + c.value + "\n", "key=" + c.value}) {
      const std::vector<SecretMatch> found = scanner.scan(text);
      if (!c.key) {
        EXPECT_TRUE(found.empty()) << text;
        std::string whole = text;
        EXPECT_FALSE(redact_key_blocks_in(whole));
        continue;
      }
      EXPECT_THAT(found, SameFindings(std::vector<Expected>{{SecretType::PRIVATE_KEY, c.value,
                                                              static_cast<int64_t>(text.find(c.value)),
                                                              static_cast<int64_t>(text.find(c.value) + c.value.size()),
                                                              1}}));
      EXPECT_EQ(redact_secrets(text).find(c.value.substr(16, 32)), std::string::npos) << text;
      std::string whole = "a = 1\n" + text + "b = 2\n";
      EXPECT_TRUE(redact_key_blocks_in(whole));
      EXPECT_EQ(whole.find(c.value.substr(16, 32)), std::string::npos);
    }
  }
}

// A DER key's base64 wrapped into lines, as a PEM body whose BEGIN line is
// none of the private key lines ("TESTING KEY" in Go's tests): found from its
// first line to its last.
TEST(SecretScanner, DerKeysGoOnOverTheirLines) {
  const std::string der = testing_support::der_base64(testing_support::pkcs8_rsa_head(), 600);
  std::vector<std::string> lines;
  for (size_t at = 0; at < der.size(); at += 64) lines.push_back(der.substr(at, 64));
  const std::string body = kit::join(lines, "\n// ");
  const std::string text = "// -----BEGIN RSA TESTING KEY-----\n// " + body + "\n// -----END RSA TESTING KEY-----\n";
  const size_t start = text.find(lines[0]);
  EXPECT_THAT(patterns_only().scan(text),
              SameFindings(std::vector<Expected>{{SecretType::PRIVATE_KEY, body, static_cast<int64_t>(start),
                                                  static_cast<int64_t>(start + body.size()), 2}}));
  for (const std::string& line : lines) EXPECT_EQ(redact_secrets(text).find(line), std::string::npos);
  // Under a private key's own BEGIN line the block is the one finding.
  const std::string pem = testing_support::pem_block("PRIVATE KEY", lines);
  EXPECT_THAT(patterns_only().scan(pem), SameFindings(std::vector<Expected>{{SecretType::PRIVATE_KEY, pem, 0,
                                                                             static_cast<int64_t>(pem.size()), 1}}));
}

// The password of a URL goes; its scheme, user name, host and path stay, so
// the line still reads.
TEST(SecretScanner, PasswordsInUrls) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"DATABASE_URL = \"postgres://deployer:Tr0ub4dor&3@db.internal:5432/prod\"",
       "DATABASE_URL = \"postgres://deployer:[REDACTED]@db.internal:5432/prod\""},
      {"CACHE = 'redis://:s3cr3tCache@cache.internal:6379/0'", "CACHE = 'redis://:[REDACTED]@cache.internal:6379/0'"},
      {"amqp://guest:p@ss:w0rd@mq/vhost", "amqp://guest:[REDACTED]@mq/vhost"},  // an "@" and a ":" of its own
      {"[the db](mysql://root:hunter2@localhost) and https://x:y@z.example",
       "[the db](mysql://root:[REDACTED]@localhost) and https://x:[REDACTED]@z.example"},
      {"git clone https://x-access-token:tok123456@github.com/o/r.git",
       "git clone https://x-access-token:[REDACTED]@github.com/o/r.git"},
      // No password: nothing to hide.
      {"ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git"},
      {"ftp://anonymous:@ftp.example.org/pub", "ftp://anonymous:@ftp.example.org/pub"},
      {"https://example.com/users/a:b@c", "https://example.com/users/a:b@c"},  // "@" in the path
      {"https://example.com:8443/x?u=a:b@c", "https://example.com:8443/x?u=a:b@c"},
      {"mail me: a:b@example.com", "mail me: a:b@example.com"},
      {"split(\"://\")[1] + \"@\" + host", "split(\"://\")[1] + \"@\" + host"},
  };
  const SecretScanner scanner = patterns_only();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scanner.redact(c.text), c.redacted);
    EXPECT_EQ(redact_secrets(c.text), c.redacted);
  }
  // The rule the error texts share: the user info and its password.
  const std::vector<UrlUserInfo> infos = find_url_user_info("a https://u:p@h/ b ftp://anon@h2 c http://h3/x@y");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].start, 10u);
  EXPECT_EQ(infos[0].password, 12u);
  EXPECT_EQ(infos[0].end, 13u);
  EXPECT_EQ(infos[1].start, 25u);
  EXPECT_EQ(infos[1].password, infos[1].end);
}

TEST(SecretScanner, OffsetsCountCodePointsAroundMultiByteText) {
  const SecretScanner scanner = patterns_only();
  // "café → ключ: " is 13 code points and 20 bytes.
  const std::string text = "café → ключ: " + kAwsKey + " 🔑\r\nnächste Zeile: password=\"pässwörd\"\n";
  EXPECT_THAT(scanner.scan(text), SameFindings(std::vector<Expected>{
                                      {SecretType::AWS_ACCESS_KEY, kAwsKey, 13, 33, 1},
                                      {SecretType::GENERIC_PASSWORD, "pässwörd", 62, 70, 2},
                                  }));
  EXPECT_EQ(scanner.redact(text), "café → ключ: [REDACTED] 🔑\r\nnächste Zeile: password=\"[REDACTED]\"\n");
  // Ill-formed bytes count as one U+FFFD each, as in a scanned file.
  const std::string broken = "\xff\xfe key " + kAwsKey;
  EXPECT_THAT(scanner.scan(broken),
              SameFindings(std::vector<Expected>{{SecretType::AWS_ACCESS_KEY, kAwsKey, 7, 27, 1}}));
  EXPECT_EQ(scanner.redact(broken), "\xEF\xBF\xBD\xEF\xBF\xBD key [REDACTED]");
}

TEST(SecretScanner, LinesAndOrder) {
  const SecretScanner scanner = patterns_only();
  // Findings come in table order, not text order; a lone CR starts no line.
  std::string text = "password = \"hunter2!x\"\r\n";
  for (int i = 0; i < 7; ++i) text += "filler\r";
  text += "\n\n" + std::string("token ") + kGithubToken + "\n";
  text += "secret_key =\n  \"" + std::string("Abcdefghij0123456789Abcdefghij0123456789") + "\"";
  const auto found = scanner.scan(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].secret_type, SecretType::AWS_SECRET_KEY);
  EXPECT_EQ(found[0].line, 6);  // the value's own line, after the break in the separator
  EXPECT_EQ(found[1].secret_type, SecretType::GITHUB_TOKEN);
  EXPECT_EQ(found[1].line, 4);
  EXPECT_EQ(found[2].secret_type, SecretType::GENERIC_PASSWORD);
  EXPECT_EQ(found[2].line, 1);
}

TEST(SecretScanner, EntropyOfTexts) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"", 0.0}, {"aaaa", 0.0}, {"abab", 1.0}, {"abcd", 2.0}, {"abcdefghijklmnop", 4.0}, {"ééàà", 1.0}};
  for (const auto& [text, entropy] : cases) EXPECT_DOUBLE_EQ(calculate_entropy(text), entropy) << text;
  EXPECT_NEAR(calculate_entropy("abcdefghijklmnopqrstuv"), 4.459, 0.001);
}

TEST(SecretScanner, EntropyPass) {
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";  // 64 distinct
  struct Case {
    std::string name;
    std::string text;
    double threshold;
    std::vector<Expected> findings;
  };
  const std::vector<Case> cases = {
      {"22 distinct stay", "x = \"abcdefghijklmnopqrstuv\"", 4.5, {}},
      {"23 distinct", "x = \"" + k23Distinct + "\"", 4.5, {{SecretType::HIGH_ENTROPY, k23Distinct, 5, 28, 1}}},
      {"threshold reached exactly",
       "x = 'abcdefghijklmnop'",
       4.0,
       {{SecretType::HIGH_ENTROPY, "abcdefghijklmnop", 5, 21, 1}}},
      {"64 characters", "\"" + b64 + "\"", 4.5, {{SecretType::HIGH_ENTROPY, b64, 1, 65, 1}}},
      {"65 characters", "\"" + b64 + "=\"", 4.5, {}},
      {"mixed quotes", "\"" + k23Distinct + "'", 4.5, {{SecretType::HIGH_ENTROPY, k23Distinct, 1, 24, 1}}},
      {"a space inside", "\"abcdefghijk mnopqrstuvwx\"", 0.0, {}},
      {"a shared quote opens nothing",
       "\"" + k23Distinct + "\"ABCDEFGHIJKLMNOPQRSTUVW\"",
       4.5,
       {{SecretType::HIGH_ENTROPY, k23Distinct, 1, 24, 1}}},
      {"third line of CRLF text",
       "a\r\nb\r\n\"" + k23Distinct + "\"",
       4.5,
       {{SecretType::HIGH_ENTROPY, k23Distinct, 7, 30, 3}}},
      {"a pattern finding is not reported again",
       "token = \"" + kGithubToken + "\"",
       0.0,
       {{SecretType::GITHUB_TOKEN, kGithubToken, 9, 49, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretScanner scanner({.entropy_threshold = c.threshold});
    EXPECT_THAT(scanner.scan(c.text), SameFindings(c.findings));
  }
  // Switched off: pattern findings only, for scan, has_secrets and redact.
  const std::string text = "x = \"" + k23Distinct + "\"";
  EXPECT_FALSE(patterns_only().has_secrets(text));
  EXPECT_EQ(patterns_only().redact(text), text);
  EXPECT_EQ(SecretScanner().redact(text), "x = \"[REDACTED]\"");  // the quotes stay
  // min_length is read at every call and not validated.
  SecretScanner scanner;
  scanner.min_length = 23;
  EXPECT_EQ(scanner.scan(text).size(), 1u);
  scanner.min_length = 24;
  EXPECT_TRUE(scanner.scan(text).empty());
  scanner.min_length = 65;
  EXPECT_THROW(scanner.scan(text), kit::RegexError);
}

// Secrets as configuration files, environment files and shell scripts write
// them: the standard AWS names in every form, and random-looking values
// without quotes found by their entropy; with LF and with CR LF line ends.
// Each is redacted, its name and the rest of the text kept.
TEST(SecretScanner, AssignedSecretsInConfigurationForms) {
  const SecretScanner scanner;
  for (const testing_support::SecretForm& form : testing_support::secret_forms()) {
    for (const bool crlf : {false, true}) {
      SCOPED_TRACE(form.form + (crlf ? ", CR LF" : ""));
      const std::string text = crlf ? kit::replace_all(form.text, "\n", "\r\n") : form.text;
      const std::vector<SecretMatch> found = scanner.scan(text);
      EXPECT_TRUE(
          std::any_of(found.begin(), found.end(), [&](const SecretMatch& m) { return m.match == form.secret; }));
      const std::string redacted = scanner.redact(text);
      EXPECT_EQ(redacted.find(form.secret), std::string::npos) << redacted;
      EXPECT_THAT(kit::split(redacted, "\n"), ::testing::Contains(form.redacted + (crlf ? "\r" : ""))) << redacted;
      EXPECT_EQ(redact_secrets(text), redacted);
    }
  }
}

// Lines that assign ordinary values stay as they are, however long the value.
TEST(SecretScanner, OrdinaryAssignmentsStay) {
  const std::vector<std::string> texts = {
      "x = compute_value()",
      "result = first_operand + second_operand",
      "PYTHONPATH=/usr/local/lib/python3/dist-packages",
      "WORK=/tmp/cmd-go-test-745953508/script-install_rebuild_gopath",  // a path, however random
      "\t\tv.Op = OpARM64LoweredAtomicExchange32Variant",               // a dotted target: code
      "root: /home/user/projects/my-project/src",
      "handler = DefaultRequestHandlerFactoryImpl",
      "base = AbstractSingletonProxyFactoryBean  # from the framework",
      "export WORKERS=NumberOfConcurrentWorkerThreadsPerQueue",
      "commit = 3f786850e387550fdab836ed7e6dc881de23001b",  // hexadecimal: at most 4 bits per character
      "id: 123e4567-e89b-12d3-a456-426614174000",
      "image: postgres:15-alpine",
      "url = https://example.com/static/assets/application",
      "LANG=en_US.UTF-8",
      "    default_auto_field = 'django.db.models.BigAutoField'",
      "def handle(self, request: HttpRequestWithUserSession) -> None:",
      "if value == expected_value_of_the_computation:",
  };
  const SecretScanner scanner;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(scanner.scan(text).empty());
    EXPECT_EQ(scanner.redact(text), text);
    EXPECT_EQ(redact_secrets(text), text);
  }
}

// The JSON form redacts every text and every key at any depth and keeps
// numbers and texts that hold nothing; keys that redact alike stay apart,
// in the order of the names themselves, and the members keep their order.
TEST(SecretScanner, RedactsTheTextsOfAJsonValue) {
  const std::string other_token = std::string("ghp_") + "Zq8Wm2Rt6Yp1Lk5Nb9Vc3Xs7Qa4Ed0Fr2Tg6";
  kit::Json value = {
      {"AWS_SECRET_ACCESS_KEY=" + kAwsSecret, 1},
      {"items", kit::Json::array({"plain text", "token: " + kGithubToken, 7, nullptr})},
      {"nested", {{"line", "password = \"hunter2!x\""}}},
      {"structures", {{"app/" + other_token + ".py", 2}, {"app/main.py", 3}, {"app/" + kGithubToken + ".py", 4}}}};
  redact_secrets_in(value);
  const bool first = kGithubToken < other_token;
  EXPECT_EQ(value.dump(), kit::Json({{"AWS_SECRET_ACCESS_KEY=[REDACTED]", 1},
                                     {"items", kit::Json::array({"plain text", "token: [REDACTED]", 7, nullptr})},
                                     {"nested", {{"line", "password = \"[REDACTED]\""}}},
                                     {"structures",
                                      {{first ? "app/[REDACTED].py#2" : "app/[REDACTED].py", 2},
                                       {"app/main.py", 3},
                                       {first ? "app/[REDACTED].py" : "app/[REDACTED].py#2", 4}}}})
                              .dump());
}

// A candidate overlapping a pattern finding anywhere is skipped; one that
// only touches it is reported.
TEST(SecretScanner, EntropyCandidatesBesidePatternFindings) {
  struct Case {
    std::string pattern;  // an added row, found at the text's start
    size_t entropy_findings;
  };
  const std::vector<Case> cases = {
      {"XX\"", 1},                           // ends where the candidate starts
      {"XX\"a", 0},                          // holds the candidate's first character
      {"XX\"abcdefghijklmnopqrstuvw", 0},    // ends where the candidate ends
      {"XX\"abcdef", 0},                     // ends inside the candidate
      {"XX\"abcdefghijklmnopqrstuvw\"", 0},  // contains the candidate
  };
  const std::string text = "XX\"" + k23Distinct + "\" and more";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    SecretScanner scanner({.additional_patterns = {{SecretType::GENERIC_SECRET, kit::Regex::compile(c.pattern)}}});
    const auto found = scanner.scan(text);
    ASSERT_EQ(found.size(), 1 + c.entropy_findings);
    EXPECT_EQ(found[0].secret_type, SecretType::GENERIC_SECRET);
  }
  // A pattern finding that lies inside a candidate excludes it too.
  SecretScanner inner({.additional_patterns = {{SecretType::GENERIC_SECRET, kit::Regex::compile("hijk")}}});
  EXPECT_EQ(inner.scan(text).size(), 1u);
}

TEST(SecretScanner, RecordsPrintKindAndLineOnly) {
  SecretMatch m{SecretType::GITHUB_TOKEN, kGithubToken, 3, 43, 9};
  EXPECT_EQ(repr(m), "SecretMatch(github_token, line=9)");
  m.line.reset();
  EXPECT_EQ(repr(m), "SecretMatch(github_token, line=None)");
  EXPECT_TRUE(SecretType::HIGH_ENTROPY == "high_entropy");
  EXPECT_EQ(SECRET_PATTERNS().size(), 28u);
  // Each scanner has its own list; the table is untouched.
  SecretScanner scanner;
  scanner.patterns.clear();
  EXPECT_EQ(SECRET_PATTERNS().size(), 28u);
}

}  // namespace
}  // namespace zn
