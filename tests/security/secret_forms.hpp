// The forms in which configuration files, environment files and shell
// scripts write secrets: the standard AWS names in each syntax, and
// random-looking values without quotes. Each form has a secret of its own, so
// a leak names its form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zn::testing_support {

struct SecretForm {
  std::string form;
  std::string text;      // lines as a file holds them
  std::string secret;    // what must never be handed out
  std::string redacted;  // one line of the redacted text
  // A form over lines or a private key: the whole-file pass takes it out
  // before any search reads the file, so no search finds it.
  bool whole_file = false;
};

// The same characters turned by `n` places: another secret of equal entropy.
inline std::string turned(const std::string& text, size_t n) {
  n %= text.size();
  return text.substr(n) + text.substr(0, n);
}

// `length` characters of `alphabet`, a sequence of their own for each seed,
// so that no piece of one made-up token is a piece of another.
inline std::string made_token(
    size_t seed, size_t length,
    std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") {
  std::string out;
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (size_t i = 0; i < length; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out.push_back(alphabet[(state >> 33) % alphabet.size()]);
  }
  return out;
}

// Tokens are assembled from pieces so that this file holds no literal that
// looks like a live credential to other scanners.
inline const std::string& aws_access_key_id() {
  static const std::string key = std::string("AKIA") + "IOSFODNN7EXAMPLE";
  return key;
}

// The body of a stand-in private key: `count` lines of 64 base64 characters
// (the last one shorter, ending in "=="), each of its own, as `openssl
// genpkey` writes them. Made, not pasted, for the reason above. No line of
// one seed's body is a line of another's (seeds below 64), so a leak names
// its key.
inline std::vector<std::string> key_body(size_t count, size_t seed = 0) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line;
    const size_t length = i + 1 == count ? 26 : 64;
    for (size_t k = 0; k < length; ++k) line += alphabet[(k * 7 + i * 13 + seed * 31 + k * seed * 5 + (k * k) % 11) % 64];
    if (i + 1 == count) line += "==";
    lines.push_back(std::move(line));
  }
  return lines;
}

// A PEM block of `label` ("PRIVATE KEY", "RSA PRIVATE KEY", ...) around
// `body`, each line followed by `eol`.
inline std::string pem_block(const std::string& label, const std::vector<std::string>& body,
                             const std::string& eol = "\n") {
  std::string out = "-----BEGIN " + label + "-----" + eol;
  for (const std::string& line : body) out += line + eol;
  return out + "-----END " + label + "-----";
}

// The same block with every line (BEGIN, body, END) written as
// `prefix` + line + `suffix`, the lines joined by `eol`: a key behind comment
// marks, quote marks or string quotes.
inline std::string pem_lines(const std::string& label, const std::vector<std::string>& body,
                             const std::string& prefix, const std::string& suffix = "",
                             const std::string& eol = "\n") {
  std::string out = prefix + "-----BEGIN " + label + "-----" + suffix;
  for (const std::string& line : body) out += eol + prefix + line + suffix;
  return out + eol + prefix + "-----END " + label + "-----" + suffix;
}

// Base64 of `bytes`, padded.
inline std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k) bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A stand-in DER value: `head` (the bytes that tell its kind), then
// made-up bytes up to `size` bytes in all, as a key of that size would be.
inline std::string der_base64(const std::vector<unsigned char>& head, size_t size, size_t seed = 0) {
  std::string bytes(head.begin(), head.end());
  uint32_t state = 2463534242u + static_cast<uint32_t>(seed) * 977u;
  while (bytes.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes += static_cast<char>(state & 0xFF);
  }
  return base64(bytes);
}

// The DER heads of the private key forms, and of the public forms that
// look like them.
inline const std::vector<unsigned char>& pkcs8_rsa_head() {
  static const std::vector<unsigned char> head = {0x30, 0x82, 0x04, 0xBD, 0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09,
                                                  0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00,
                                                  0x04, 0x82, 0x04, 0xA7};
  return head;
}
inline const std::vector<unsigned char>& certificate_head() {
  static const std::vector<unsigned char> head = {0x30, 0x82, 0x03, 0x5D, 0x30, 0x82, 0x02, 0x45,
                                                  0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x09, 0x00};
  return head;
}

inline std::vector<SecretForm> secret_forms() {
  const std::string aws = std::string("wJalrXUtnFEMI/K7MDENG/") + "bPxRfiCYzq9Tk2LmQa";  // 40 characters
  const std::string token = std::string("q7Yb2Kx9LmP4v") + "Rz8Wn3TcJ6hGf1DsA5e";        // 32, entropy 5.0
  std::vector<SecretForm> forms;
  auto aws_form = [&](std::string form, std::string before, std::string after, std::string redacted) {
    const std::string secret = turned(aws, forms.size());
    forms.push_back({std::move(form), before + secret + after, secret, std::move(redacted)});
  };
  auto token_form = [&](std::string form, std::string before, std::string after, std::string redacted) {
    const std::string secret = turned(token, forms.size());
    forms.push_back({std::move(form), before + secret + after, secret, std::move(redacted)});
  };
  aws_form("env", "AWS_SECRET_ACCESS_KEY=", "\n", "AWS_SECRET_ACCESS_KEY=[REDACTED]");
  aws_form("export", "export AWS_SECRET_ACCESS_KEY=", "\n", "export AWS_SECRET_ACCESS_KEY=[REDACTED]");
  aws_form("YAML", "aws:\n  aws_secret_access_key: ", "\n", "  aws_secret_access_key: [REDACTED]");
  aws_form("TOML", "[aws]\naws_secret_access_key = \"", "\"\n", "aws_secret_access_key = \"[REDACTED]\"");
  aws_form("JSON", "{\"AWS_SECRET_ACCESS_KEY\": \"", "\"}\n", "{\"AWS_SECRET_ACCESS_KEY\": \"[REDACTED]\"}");
  aws_form("credentials file",
           "[default]\naws_access_key_id = " + aws_access_key_id() + "\naws_secret_access_key = ", "\n",
           "aws_secret_access_key = [REDACTED]");
  aws_form("compose list", "environment:\n  - AWS_SECRET_ACCESS_KEY=", "\n", "  - AWS_SECRET_ACCESS_KEY=[REDACTED]");
  token_form("env, entropy", "SERVICE_TOKEN=", "\n", "SERVICE_TOKEN=[REDACTED]");
  token_form("export, entropy, comment", "export SERVICE_TOKEN=", "  # rotated monthly\n",
             "export SERVICE_TOKEN=[REDACTED]  # rotated monthly");
  token_form("YAML, entropy", "service:\n  token: ", "\n", "  token: [REDACTED]");
  token_form("INI, entropy", "[service]\ntoken = ", "\nport = 8080\n", "token = [REDACTED]");
  token_form("compose list, entropy", "environment:\n  - SERVICE_TOKEN=", "\n", "  - SERVICE_TOKEN=[REDACTED]");
  // Passwords as configuration files write them: short, without quotes.
  auto password_form = [&](std::string form, std::string before, std::string after, std::string redacted) {
    const std::string secret = "hunter" + std::to_string(forms.size()) + "q";
    forms.push_back({std::move(form), before + secret + after, secret, std::move(redacted)});
  };
  password_form("env, password", "DB_PASSWORD=", "\n", "DB_PASSWORD=[REDACTED]");
  password_form("YAML, password", "db:\n  db_password: ", "\n", "  db_password: [REDACTED]");
  password_form("properties, password", "spring.datasource.password=", "\n", "spring.datasource.password=[REDACTED]");
  password_form("XML, password", "<password>", "</password>\n", "<password>[REDACTED]</password>");
  // Vendor and file forms: each value made of the characters of its kind.
  auto form = [&](std::string name, std::string before, std::string secret, std::string after, std::string redacted) {
    forms.push_back({std::move(name), before + secret + after, secret, std::move(redacted)});
  };
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  form("Azure connection string",
       "AZURE_STORAGE_CONNECTION_STRING=DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=",
       made_token(1, 86, b64) + "==", ";EndpointSuffix=core.windows.net\n",
       "AZURE_STORAGE_CONNECTION_STRING=DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=[REDACTED];"
       "EndpointSuffix=core.windows.net");
  form("SendGrid key", "SENDGRID_API_KEY=", "SG." + made_token(2, 22, url_safe) + "." + made_token(3, 43, url_safe),
       "\n", "SENDGRID_API_KEY=[REDACTED]");
  form("Stripe restricted key", "STRIPE_RESTRICTED_KEY=", std::string("rk_") + "live_" + made_token(4, 24), "\n",
       "STRIPE_RESTRICTED_KEY=[REDACTED]");
  form("Stripe restricted key, long form",
       "stripe:\n  restricted_key: ", std::string("rk_") + "live_" + made_token(5, 99), "\n",
       "  restricted_key: [REDACTED]");
  form("token over 64 characters", "LONG=", made_token(6, 80), "\n", "LONG=[REDACTED]");
  form("kubeconfig client key",
       "users:\n- name: admin\n  user:\n    client-key-data: ", base64(pem_block("RSA PRIVATE KEY", key_body(5, 12))),
       "\n", "    client-key-data: [REDACTED]");
  forms.back().whole_file = true;
  form(".netrc password", "machine api.example.test\n  login deploy\n  password ", made_token(7, 20), "\n",
       "  password [REDACTED]");
  forms.back().whole_file = true;
  return forms;
}

}  // namespace zn::testing_support
