// The forms in which files frame a private key's lines or write a known kind
// of secret, and the ordinary code beside them that must stay: every form is
// redacted whole by the road that handed-out text takes (redact_secrets) and,
// for keys, by the whole-file pass (redact_key_blocks_in).
#include "security/scanner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kit/text.hpp"
#include "security/secret_forms.hpp"

namespace zn {
namespace {

using testing_support::key_body;

// The runs of letters and digits of eight or more characters in a key's
// lines that survive in `out`: each one is a piece of the key handed out.
// URL and HTML encodings change only "+", "/", "=" and the line breaks, so
// these runs stand in the text as they stand in the key.
size_t pieces_left(const std::string& out, const std::vector<std::string>& body) {
  size_t left = 0;
  for (const std::string& line : body) {
    std::string run;
    for (const char c : line + " ") {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        run += c;
        continue;
      }
      if (run.size() >= 8 && out.find(run) != std::string::npos) ++left;
      run.clear();
    }
  }
  return left;
}

std::string url_encode(const std::string& text, bool plus_for_space) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out;
}

// A PEM block's lines (BEGIN, body, END), each passed through `frame` with
// its 1-based number, joined by `eol`.
std::string framed(const std::string& label, const std::vector<std::string>& body,
                   const std::function<std::string(const std::string&, size_t)>& frame, const std::string& eol = "\n") {
  std::vector<std::string> lines{"-----BEGIN " + label + "-----"};
  lines.insert(lines.end(), body.begin(), body.end());
  lines.push_back("-----END " + label + "-----");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? eol : "") + frame(lines[i], i + 1);
  return out;
}

std::string two_digits(size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// After a BEGIN line every line up to the END line is the key's, whatever
// each line writes around it: frames whose prefix or suffix changes from line
// to line, numbered or timestamped lines, table cells, markup, entities and
// URL encoding. No piece of the body is handed out.
TEST(SecretForms, KeyBodiesWhateverFramesThem) {
  const std::vector<std::string> body = key_body(13, 5);
  const std::string pem = testing_support::pem_block("PRIVATE KEY", body);
  struct Case {
    std::string form;
    std::string text;
  };
  const auto with = [&](const std::string& label, auto frame, const std::string& eol = "\n") {
    return framed(label, body, frame, eol);
  };
  const std::vector<Case> cases = {
      // Held before as well.
      {"plain", "x = 1\n" + pem + "\ny = 2\n"},
      {"behind # marks", "x = 1\n" + testing_support::pem_lines("PRIVATE KEY", body, "# ") + "\n"},
      {"one string of \\n escapes", "k = \"" + testing_support::pem_block("PRIVATE KEY", body, "\\n") + "\"\n"},
      {"CR LF", testing_support::pem_block("RSA PRIVATE KEY", body, "\r\n") + "\r\n"},
      // Frames that change from line to line.
      {"concatenation with numbered comments",
       "key = ''\n" +
           with("PRIVATE KEY",
                [](const std::string& l, size_t n) { return "key += '" + l + "\\n'  # " + std::to_string(n); }) +
           "\nuse(key)\n"},
      {"concatenation with numbered C comments",
       with("EC PRIVATE KEY",
            [](const std::string& l, size_t n) { return "  \"" + l + "\\n\" /* " + std::to_string(n) + " */"; }) +
           ";\n"},
      {"timestamped log lines", with("PRIVATE KEY",
                                     [](const std::string& l, size_t n) {
                                       return "2026-12-29 17:51:" + two_digits(n) + ",1" + two_digits(n) +
                                              " DEBUG tls: " + l;
                                     }) +
                                    "\n2026-12-29 17:52:00,000 INFO served\n"},
      {"ISO log lines with levels", with("RSA PRIVATE KEY",
                                         [](const std::string& l, size_t n) {
                                           return "[2026-12-29T17:51:" + two_digits(n) + "Z] " +
                                                  (n % 2 ? "INFO " : "WARN ") + l;
                                         })},
      {"numbered listing",
       with("PRIVATE KEY",
            [](const std::string& l, size_t n) { return (n < 10 ? "   " : "  ") + std::to_string(n) + " | " + l; })},
      {"cat -n listing", with("OPENSSH PRIVATE KEY",
                              [](const std::string& l, size_t n) { return "    " + std::to_string(n) + "\t" + l; })},
      {"CSV rows",
       "line,text\n" +
           with("PRIVATE KEY", [](const std::string& l, size_t n) { return std::to_string(n) + "," + l + ",ok"; }) +
           "\n"},
      {"quoted CSV cells",
       with(
           "PRIVATE KEY", [](const std::string& l, size_t n) { return "\"" + std::to_string(n) + "\",\"" + l + "\""; },
           "\r\n")},
      {"Markdown table cells",
       "| # | line |\n|---|---|\n" +
           with("PRIVATE KEY",
                [](const std::string& l, size_t n) { return "| " + std::to_string(n) + " | " + l + " |"; }) +
           "\n"},
      {"one element a line",
       "<key>\n" + with("PRIVATE KEY", [](const std::string& l, size_t) { return "  <line>" + l + "</line>"; }) +
           "\n</key>\n"},
      {"numbered elements",
       with("PRIVATE KEY",
            [](const std::string& l, size_t n) { return "<l n=\"" + std::to_string(n) + "\">" + l + "</l>"; })},
      {"<br> at each line's end",
       "<p>" + with("PRIVATE KEY", [](const std::string& l, size_t) { return l + "<br>"; }) + "</p>\n"},
      {"<br/> joined on one line", "<p>" +
                                       with(
                                           "PRIVATE KEY", [](const std::string& l, size_t) { return l; }, "<br/>") +
                                       "</p>\n"},
      {"&#10; joined", "<input value=\"" + testing_support::pem_block("PRIVATE KEY", body, "&#10;") + "\">\n"},
      {"&#xA; joined", "<x v='" + testing_support::pem_block("PRIVATE KEY", body, "&#xA;") + "'/>\n"},
      {"URL-encoded", "key=" + url_encode(pem, false) + "&next=1\n"},
      {"form-encoded", "curl -d 'key=" + url_encode(pem + "\n", true) + "' https://example.test/\n"},
      {"URL-encoded with CR LF", "?k=" + url_encode(testing_support::pem_block("PRIVATE KEY", body, "\r\n"), false)},
  };
  size_t held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string out = redact_secrets(c.text);
    std::string whole = c.text;
    redact_key_blocks_in(whole);
    const size_t left = pieces_left(out, body) + pieces_left(whole, body);
    EXPECT_EQ(left, 0u) << out;
    held += left == 0 ? 1 : 0;
  }
  std::printf("key body forms held: %zu of %zu\n", held, cases.size());
}

// A framed key cut before its END line: the lines that still hold a run of
// the key's length go, the first line that holds none ends the key, and what
// follows stays.
TEST(SecretForms, FramedKeysCutShortEndWithTheirLastLine) {
  const std::vector<std::string> body = key_body(13, 6);
  std::string log;
  for (size_t n = 0; n < 6; ++n) {
    log += "2026-12-29 17:51:" + two_digits(n) +
           ",100 DEBUG tls: " + (n == 0 ? std::string("-----BEGIN PRIVATE KEY-----") : body[n - 1]) + "\n";
  }
  log += "2026-12-29 17:52:00,000 INFO server started on port 8443\n";
  std::string listing;
  for (size_t n = 1; n <= 5; ++n) {
    listing +=
        "  " + std::to_string(n) + " | " + (n == 1 ? std::string("-----BEGIN PRIVATE KEY-----") : body[n]) + "\n";
  }
  listing += "  6 | def load(path):\n  7 |     return open(path).read()\n";
  for (const auto& [text, kept] : std::vector<std::pair<std::string, std::string>>{
           {log, "2026-12-29 17:52:00,000 INFO server started on port 8443\n"},
           {listing, "  6 | def load(path):\n  7 |     return open(path).read()\n"}}) {
    SCOPED_TRACE(text);
    const std::string out = redact_secrets(text);
    EXPECT_EQ(pieces_left(out, body), 0u) << out;
    EXPECT_TRUE(out.ends_with(kept)) << out;
  }
}

// Marks of keys by the thousand on one line, and a key's first line over and
// over: each walk stops where the next key starts, so the text is walked
// about once and every key is found.
TEST(SecretForms, ManyKeyMarksAreWalkedOnce) {
  std::string marks;
  for (size_t i = 0; i < 50000; ++i) marks += "-----BEGIN PRIVATE KEY-----";
  const std::string der = testing_support::der_base64(testing_support::pkcs8_rsa_head(), 48);
  std::string der_lines;
  for (size_t i = 0; i < 20000; ++i) der_lines += der + "\n";
  const std::string text = marks + "\nx = 1\n" + der_lines + "end\n";
  const std::vector<SecretMatch> found = SecretScanner({.enable_entropy = false}).scan(text);
  EXPECT_EQ(found.size(), 50001u);  // each mark, and the one key the lines make
  std::string whole = text;
  EXPECT_TRUE(redact_key_blocks_in(whole));
  EXPECT_EQ(whole.find(der), std::string::npos);
  EXPECT_NE(whole.find("\nx = 1\n"), std::string::npos);
  EXPECT_TRUE(whole.ends_with("\nend\n"));
}

struct KindCase {
  std::string text;
  std::vector<std::string> secrets;  // none may be handed out
  std::string kept;                  // what of the line stays
};

void expect_redacted(const std::vector<KindCase>& cases, size_t& held) {
  const SecretScanner scanner;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = redact_secrets(c.text);
    bool clean = out != c.text;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      clean = clean && out.find(secret) == std::string::npos;
    }
    EXPECT_EQ(scanner.redact(c.text), out);
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
    held += clean ? 1 : 0;
  }
}

// The documented kinds in the forms that configuration files, shells and
// markup write them: each with its neighbours (other prefixes, quotes, case,
// line ends), redacted with the name and the rest of the line kept.
TEST(SecretForms, DocumentedKindsInTheirForms) {
  const std::string aws = std::string("wJalrXUtnFEMI/K7MDENG/") + "bPxRfiCYzq9Tk2LmQa";  // 40
  const std::string pypi = std::string("pypi-AgEIcHlwaS5vcmc") + "CJDk2ZTRmYjQ0LTkxNGYtNDhiZS1hYzI1LWFhNmM0YjM3ZmEy" +
                           "NwACKlszLCJhMGE0ZjQ2Yi04NjMyLTQ4YzItYjRkNy0xNDk5NGI3OTlmMDIiXQAABiD5nLr2kZgq8Dv";
  const std::string test_pypi = std::string("pypi-AgENdGVzdC5weXBpLm9yZw") +
                                "IkMzY5ZDA0ZGMtNWE2Yy00YjQ1LWIzZjMtMTNmNTAxYTc0YmNlAAIqWzMsIjkxNDEwZmRk";
  const std::string xapp = std::string("xapp-") + "1-A04BCDE6FGH-5012345678901-0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string xoxe = std::string("xoxe-") + "1-My0xLTU1MDEyMzQ1Njc4OS0xMjM0NTY3ODkwMTIzLTQ1Njc4OTAxMjM0NTY3";
  const std::string rotating = std::string("xoxe.xoxp-") + "1-Mi0yLTU1MDEyMzQ1Njc4OS02Nzg5MDEyMzQ1Njc4LTk4NzY1NDMy";
  size_t held = 0;
  size_t total = 0;
  const auto run = [&](const char* kind, const std::vector<KindCase>& cases) {
    SCOPED_TRACE(kind);
    size_t kind_held = 0;
    expect_redacted(cases, kind_held);
    std::printf("%s: %zu of %zu\n", kind, kind_held, cases.size());
    held += kind_held;
    total += cases.size();
  };
  run("URL password with # / ?",
      {
          {"postgres://app:Hs5URYX4#qkASAOs@db/prod", {"Hs5URYX4", "qkASAOs"}, "postgres://app:"},
          {"DATABASE_URL=\"postgres://app:Hs5URYX4#qkASAOs@db.internal:5432/prod\"",
           {"Hs5URYX4", "qkASAOs"},
           "@db.internal:5432/prod\""},
          {"mysql://root:pa55/w0rdZ@localhost:3306/app", {"pa55", "w0rdZ"}, "@localhost:3306/app"},
          {"redis://:q7Zk?81mwX@cache:6379/0", {"q7Zk", "81mwX"}, "redis://:"},
          {"amqp://guest:aB#c/d?e9@mq/vhost", {"aB#c", "d?e9"}, "@mq/vhost"},
          {"  url: https://deploy:Tk#9/x@p@git.example.test/o/r.git", {"Tk#9", "x@p"}, "@git.example.test/o/r.git"},
          {"MONGO=mongodb://u:Zz9#Qq8/Ww7@h1:27017,h2:27017/db?replicaSet=rs", {"Zz9", "Qq8", "Ww7"}, "@h1:27017"},
      });
  run("aws configure set",
      {
          {"aws configure set aws_secret_access_key " + aws,
           {aws.substr(0, 20), aws.substr(20)},
           "aws configure set aws_secret_access_key "},
          {"aws configure set aws_secret_access_key " + aws + " --profile ci", {aws.substr(0, 20)}, " --profile ci"},
          {"aws configure set default.aws_secret_access_key \"" + aws + "\"", {aws.substr(0, 20)}, "default."},
          {"aws configure set profile.dev.AWS_SECRET_ACCESS_KEY '" + aws + "'\n", {aws.substr(0, 20)}, "profile.dev."},
          {"RUN aws configure set aws_secret_access_key\t" + aws + " && aws s3 ls",
           {aws.substr(0, 20)},
           "&& aws s3 ls"},
          {"tool --aws-secret-access-key " + aws, {aws.substr(0, 20)}, "--aws-secret-access-key"},
      });
  run("unquoted password in YAML",
      {
          {"db:\n  password: hunter2\n", {"hunter2"}, "  password: "},
          {"password: hunter2", {"hunter2"}, "password: "},
          {"db_password: hunter2\n", {"hunter2"}, "db_password: "},
          {"DB_PASSWORD: hunter2\r\n", {"hunter2"}, "DB_PASSWORD: "},
          {"users:\n  - name: app\n    password: Xy7!pq#r  # dev only\n", {"Xy7!pq#r"}, "  # dev only"},
          {"env:\n  - POSTGRES_PASSWORD=hunter2\n", {"hunter2"}, "POSTGRES_PASSWORD="},
          {"\"password\": hunter2\n", {"hunter2"}, "\"password\": "},
          {"Password : hunter2\n", {"hunter2"}, "Password : "},
          {"DATABASES = {'default': {\n    'PASSWORD': 'hunter2',\n", {"hunter2"}, "'PASSWORD': '"},
      });
  run(".env password", {
                           {"DB_PASSWORD=hunter2\n", {"hunter2"}, "DB_PASSWORD="},
                           {"DB_PASSWORD=hunter2", {"hunter2"}, "DB_PASSWORD="},
                           {"export DB_PASSWORD=hunter2\n", {"hunter2"}, "export DB_PASSWORD="},
                           {"DB_PASSWORD=\"hunter2\"\n", {"hunter2"}, "DB_PASSWORD=\""},
                           {"DB_PASSWORD='hunter2'\n", {"hunter2"}, "DB_PASSWORD='"},
                           {"db_passwd=hunter2\r\n", {"hunter2"}, "db_passwd="},
                           {"MYSQL_PWD=hunter2 # local\n", {"hunter2"}, " # local"},
                           {"DB_PASSWORD=abc#def\n", {"abc", "def"}, "DB_PASSWORD="},
                       });
  run(".properties password", {
                                  {"password=hunter2\n", {"hunter2"}, "password="},
                                  {"spring.datasource.password=hunter2\n", {"hunter2"}, "spring.datasource.password="},
                                  {"db.password = hunter2\n", {"hunter2"}, "db.password = "},
                                  {"jdbc.password:hunter2\n", {"hunter2"}, "jdbc.password:"},
                                  {"mail.smtp.PASSWORD=S3cr3t!\n", {"S3cr3t!"}, "mail.smtp.PASSWORD="},
                              });
  run(".ini password", {
                           {"[database]\npassword = hunter2\n", {"hunter2"}, "password = "},
                           {"[client]\nPassword=hunter2 ; local only\n", {"hunter2"}, " ; local only"},
                           {"[db]\npwd = hunter2\nport = 5432\n", {"hunter2"}, "port = 5432"},
                           {"[pypi]\nusername = __token__\npassword = " + pypi + "\n",
                            {pypi.substr(5, 40), pypi.substr(100)},
                            "password = "},
                       });
  run("XML password", {
                          {"<password>hunter2</password>", {"hunter2"}, "<password>"},
                          {"<server>\n  <password>hunter2</password>\n</server>\n", {"hunter2"}, "</password>"},
                          {"<db.password>hunter2</db.password>", {"hunter2"}, "</db.password>"},
                          {"<Password> hunter2 </Password>", {"hunter2"}, "</Password>"},
                          {"<password type=\"plain\">hunter2</password>", {"hunter2"}, "type=\"plain\""},
                          {"<jdbcPassword>hunter2</jdbcPassword>", {"hunter2"}, "<jdbcPassword>"},
                      });
  run("PyPI token", {
                        {"TWINE_PASSWORD=" + pypi + "\n", {pypi.substr(5, 40), pypi.substr(100)}, "TWINE_PASSWORD="},
                        {"token = \"" + pypi + "\"\n", {pypi.substr(5, 40), pypi.substr(100)}, "token = \""},
                        {"twine upload -p " + pypi + " dist/*", {pypi.substr(5, 40), pypi.substr(100)}, " dist/*"},
                        {"uv publish --token " + test_pypi, {test_pypi.substr(5, 40)}, "--token "},
                    });
  run("Slack app and refresh tokens", {
                                          {"SLACK_APP_TOKEN=" + xapp + "\n", {xapp.substr(5)}, "SLACK_APP_TOKEN="},
                                          {"app token " + xapp + " (socket mode)", {xapp.substr(5)}, " (socket mode)"},
                                          {"refresh: \"" + xoxe + "\"", {xoxe.substr(5)}, "refresh: \""},
                                          {"# rotated: " + rotating, {rotating.substr(10)}, "# rotated: "},
                                      });
  std::printf("documented kinds held: %zu of %zu\n", held, total);
}

// Ordinary code and configuration that only names a password, or takes it
// from elsewhere, stays as it is.
TEST(SecretForms, OrdinaryCodeBesideTheFormsStays) {
  const std::vector<std::string> texts = {
      "password = get_password()",
      "password: str",
      "    password: Optional[str] = None",
      "password = None",
      "password: null",
      "password: ~",
      "password = self.password",
      "self.password = password",
      "    password=password,",
      "  password: string;",
      "  password: req.body.password,",
      "\tPassword: cfg.Password,",
      "password: ${DB_PASSWORD}",
      "DB_PASSWORD=$DB_PASSWORD",
      "DB_PASSWORD=\"${PW}\"",
      "password: '{{ vault_password }}'",
      "password: \"{{ vault_db_password }}\"",
      "password_file: /run/secrets/db",
      "PWD=/home/user/project",
      "OLDPWD=~/src",
      "password: !vault |",
      "password: *default_password",
      "password = \"\"",
      "password=",
      "if password == expected:",
      "password := os.Getenv(\"DB_PASSWORD\")",
      "  password: os.environ['DB_PASSWORD']",
      "<password></password>",
      "<password>${env.DB_PASSWORD}</password>",
      "<input type=\"password\" name=\"password\">",
      "https://example.com/users/a:b@c",
      "https://example.com:8443/x?u=a:b@c",
      "see http://host:8080#top and mail a@b.example",
      "the aws_secret_access_key is set with aws configure",
      "pypi-token",
      "xapp-short",
  };
  const SecretScanner scanner;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(scanner.scan(text).empty());
    EXPECT_EQ(redact_secrets(text), text);
  }
}

}  // namespace
}  // namespace zn
