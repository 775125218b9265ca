// The forms in which files frame a private key's lines or write a known kind
// of secret, and the ordinary code beside them that must stay: every form is
// redacted whole by the road that handed-out text takes (redact_secrets) and,
// for keys, by the whole-file pass (redact_key_blocks_in).
#include "security/scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// Random characters for made-up tokens: letters and digits, or the
// characters of a URL-safe token.
std::string alnum_chars(size_t seed, size_t length) {
  std::string out;
  for (const char c : testing_support::der_base64({}, length * 2, seed)) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && out.size() < length) out += c;
  }
  return out;
}
std::string token_chars(size_t seed, size_t length) {
  std::string out = testing_support::der_base64({}, length, seed).substr(0, length);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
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
  // Made from random bytes, as in the fixture's keys, so that no literal
  // here looks like a live credential.
  const std::string azure = testing_support::der_base64({0x5A}, 64, 21);  // 88 characters, "==" at the end
  const std::string sendgrid = "SG." + token_chars(22, 22) + "." + token_chars(23, 43);
  const std::string restricted = "rk_" + std::string("live_") + alnum_chars(24, 24);
  const std::string restricted_long = "rk_" + std::string("live_") + alnum_chars(25, 99);
  const std::string restricted_test = "rk_" + std::string("test_") + alnum_chars(26, 24);
  const std::string long_token = alnum_chars(27, 80);
  const std::string longer_token = token_chars(28, 300);
  const std::string kube_key = testing_support::base64(testing_support::pem_block("RSA PRIVATE KEY", key_body(6, 7)));
  const std::string kube_cert = testing_support::der_base64({0x4C, 0x53}, 600, 29);
  run("Azure connection string",
      {
          {"AZURE_STORAGE_CONNECTION_STRING=DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=" + azure +
               ";EndpointSuffix=core.windows.net\n",
           {azure.substr(0, 20), azure.substr(40, 20), azure.substr(66)},
           ";EndpointSuffix=core.windows.net"},
          {"\"ConnectionStrings\": {\"Storage\": \"DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=" +
               azure + "\"}",
           {azure.substr(0, 20), azure.substr(66)},
           "AccountName=acme;AccountKey="},
          {"Endpoint=sb://acme.servicebus.windows.net/;SharedAccessKeyName=RootManageSharedAccessKey;"
           "SharedAccessKey=" +
               azure.substr(0, 44),
           {azure.substr(0, 20), azure.substr(24, 20)},
           "SharedAccessKeyName=RootManageSharedAccessKey;"},
      });
  const std::string sas_sig = testing_support::der_base64({0x11}, 32, 35).substr(0, 43);
  const std::string sas_encoded = kit::replace_all(kit::replace_all(sas_sig, "+", "%2B"), "/", "%2F") + "%3D";
  run("Azure shared access signature",
      {
          {"https://acme.blob.core.windows.net/c/f.txt?sv=2022-11-02&ss=b&srt=o&sp=r&se=2030-01-01T00:00:00Z&sig=" +
               sas_encoded,
           {sas_sig.substr(0, 12), sas_sig.substr(28, 12)},
           "?sv=2022-11-02&ss=b"},
          {"BlobEndpoint=https://acme.blob.core.windows.net/;SharedAccessSignature=sv=2022-11-02&ss=b&sp=rl&sig=" +
               sas_encoded + "\n",
           {sas_sig.substr(0, 12)},
           "SharedAccessSignature=sv=2022-11-02"},
      });
  run("SendGrid key",
      {
          {"SENDGRID_API_KEY=" + sendgrid + "\n", {sendgrid.substr(3, 22), sendgrid.substr(26)}, "SENDGRID_API_KEY="},
          {"sg.send(key='" + sendgrid + "')", {sendgrid.substr(3, 22), sendgrid.substr(26)}, "')"},
          {"mail with " + sendgrid + " today", {sendgrid.substr(3, 22), sendgrid.substr(26)}, " today"},
      });
  run("Stripe restricted key", {
                                   {"STRIPE_KEY=" + restricted + "\n", {restricted.substr(8)}, "STRIPE_KEY="},
                                   {"stripe.api_key = \"" + restricted_long + "\"",
                                    {restricted_long.substr(8, 40), restricted_long.substr(60)},
                                    "stripe.api_key = \""},
                                   {"curl -u " + restricted_test + ": https://api.stripe.com/v1/charges",
                                    {restricted_test.substr(8)},
                                    ": https://api.stripe.com/v1/charges"},
                               });
  run("token over 64 characters in an assignment",
      {
          {"LONG=" + long_token + "\n", {long_token.substr(0, 20), long_token.substr(60)}, "LONG="},
          {"export LONG_TOKEN=" + long_token + "  # ci\n", {long_token.substr(30, 20)}, "  # ci"},
          {"service:\n  token: " + longer_token + "\n",
           {longer_token.substr(0, 20), longer_token.substr(280)},
           "  token: "},
          {"{\"token\": \"" + long_token + "\"}", {long_token.substr(0, 20), long_token.substr(60)}, "{\"token\": \""},
          {"TOKEN = '" + longer_token + "'\n", {longer_token.substr(100, 20)}, "TOKEN = '"},
      });
  run("kubeconfig client credentials",
      {
          {"users:\n- name: admin\n  user:\n    client-certificate-data: " + kube_cert +
               "\n    client-key-data: " + kube_key + "\n",
           {kube_cert.substr(0, 20), kube_cert.substr(500, 20), kube_key.substr(40, 20), kube_key.substr(400, 20)},
           "    client-key-data: "},
          {"{\"client-key-data\": \"" + kube_key + "\"}",
           {kube_key.substr(40, 20), kube_key.substr(400, 20)},
           "{\"client-key-data\": \""},
          // A Kubernetes secret's key, in base64 as well.
          {"data:\n  tls.key: " + kube_key + "\n", {kube_key.substr(40, 20), kube_key.substr(400, 20)}, "  tls.key: "},
      });
  run(".netrc", {
                    {"machine api.example.test login deploy password Zq8Wm2Rt6Yp1\n",
                     {"Zq8Wm2Rt6Yp1"},
                     "machine api.example.test login deploy password "},
                    {"machine git.example.test\n  login deploy\n  password Zq8Wm2Rt6Yp2\n",
                     {"Zq8Wm2Rt6Yp2"},
                     "  login deploy\n  password "},
                    {"default login anonymous password Zq8Wm2Rt6Yp3", {"Zq8Wm2Rt6Yp3"}, "default login anonymous"},
                    {"machine h.example.test password Zq8Wm2Rt6Yp4 login u\n", {"Zq8Wm2Rt6Yp4"}, " login u"},
                });
  std::printf("documented kinds held: %zu of %zu\n", held, total);
}

// Key bodies with no BEGIN line before them, as files and strings hold them:
// an OpenSSH or RSA body on its own, a PuTTY file's private lines, a PEM
// text in base64 wrapped as `base64` wraps it. Neither road hands out a
// piece; the whole-file pass keeps every line's number.
TEST(SecretForms, KeyBodiesWithoutTheirMarkers) {
  const auto wrap = [](const std::string& text, size_t width) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size(); at += width) lines.push_back(text.substr(at, width));
    return lines;
  };
  const auto joined = [](const std::vector<std::string>& lines, const std::string& prefix, const std::string& eol) {
    std::string out;
    for (const std::string& line : lines) out += prefix + line + eol;
    return out;
  };
  // "openssh-key-v1" and a NUL, then what a key file goes on with.
  const std::vector<std::string> openssh =
      wrap(testing_support::base64("openssh-key-v1" + std::string(1, '\0') +
                                   testing_support::der_base64({0, 0, 0, 4}, 380, 31)),
           70);
  const std::vector<std::string> rsa = wrap(
      testing_support::der_base64({0x30, 0x82, 0x04, 0xA4, 0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00}, 1192, 32),
      64);
  const std::vector<std::string> ppk_public = wrap(testing_support::der_base64({0, 0, 0, 11}, 51, 33), 64);
  const std::vector<std::string> ppk_private = wrap(testing_support::der_base64({0, 0, 0, 32}, 300, 34), 64);
  const std::vector<std::string> wrapped_pem =
      wrap(testing_support::base64(testing_support::pem_block("PRIVATE KEY", key_body(8, 9))), 76);
  const std::string ppk = "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\nPublic-Lines: " +
                          std::to_string(ppk_public.size()) + "\n" + joined(ppk_public, "", "\n") +
                          "Private-Lines: " + std::to_string(ppk_private.size()) + "\n" +
                          joined(ppk_private, "", "\n") + "Private-MAC: 0f1e2d3c\n";
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> body;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"OpenSSH body in a file", joined(openssh, "", "\n") + "next = 1\n", openssh, "next = 1"},
      {"OpenSSH body in a string", "KEY = (\n" + joined(openssh, "    \"", "\\n\"\n") + ")\nnext = 1\n", openssh,
       "next = 1"},
      {"OpenSSH body, CR LF", joined(openssh, "", "\r\n") + "next = 1\r\n", openssh, "next = 1"},
      {"RSA body in a file", joined(rsa, "", "\n") + "next = 1\n", rsa, "next = 1"},
      {"RSA body behind comment marks", joined(rsa, "# ", "\n") + "next = 1\n", rsa, "next = 1"},
      {"PuTTY private lines", ppk, ppk_private, "Private-MAC: 0f1e2d3c"},
      {"PuTTY private lines, CR LF", kit::replace_all(ppk, "\n", "\r\n"), ppk_private, "Public-Lines: "},
      {"PEM in base64, wrapped", "key.b64:\n" + joined(wrapped_pem, "", "\n") + "next = 1\n", wrapped_pem, "next = 1"},
  };
  size_t held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = redact_secrets(c.text);
    std::string whole = c.text;
    EXPECT_TRUE(redact_key_blocks_in(whole));
    EXPECT_EQ(pieces_left(out, c.body), 0u) << out;
    EXPECT_EQ(pieces_left(whole, c.body), 0u) << whole;
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
    EXPECT_NE(whole.find(c.kept), std::string::npos) << whole;
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), std::count(c.text.begin(), c.text.end(), '\n'));
    held += pieces_left(out, c.body) == 0 && pieces_left(whole, c.body) == 0 ? 1 : 0;
  }
  std::printf("key bodies without their marks held: %zu of %zu\n", held, cases.size());
  // A PuTTY file's public lines, and a certificate in base64, are no key.
  EXPECT_NE(redact_secrets(ppk).find(ppk_public[0]), std::string::npos);
  const std::string certificate =
      testing_support::base64("-----BEGIN CERTIFICATE-----\n" + key_body(4, 11)[0] + "\n-----END CERTIFICATE-----");
  EXPECT_EQ(redact_secrets("ca: " + certificate), "ca: " + certificate);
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
      "AccountName=devstoreaccount1;AccountKey=;",
      "account_key = get_account_key()",
      "SG.send(message)",
      "rk_live_short",
      "client-key-data: ${CLIENT_KEY}",
      "the machine learning password policy",
      "machine = Machine(password=None)",
      "type netrcLine struct {\n\tmachine  string\n\tlogin    string\n\tpassword string\n}",
      "Private-Lines: 0",
      "url = f\"{base}?sv={version}&sig={signature}\"",
      "LONG_NAME=configuration_value_that_is_long_but_ordinary_and_made_of_words_only",
      "description: \"a_very_long_identifier_made_of_plain_words_that_goes_on_and_on_past_sixty_four\"",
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
