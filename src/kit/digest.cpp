// Hashes and random identifiers through OpenSSL (see digest.hpp).
#include "kit/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zn::kit {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

// The algorithms, fetched from the provider once. EVP_sha256() and friends
// make every EVP_Digest look the algorithm up again under a process-wide
// lock, which costs more than hashing a short text and serialises threads
// that hash many (the TF-IDF embedding hashes every term twice).
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("message digest unavailable: ") + name);
  return md;  // kept for the life of the process
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

const EVP_MD* md5_md() {
  static const EVP_MD* md = fetched("MD5");
  return md;
}

template <size_t N>
std::array<unsigned char, N> digest(std::string_view data, const EVP_MD* md) {
  // One context per thread, reused: a fresh one per call is an allocation
  // and a free around every short hash.
  struct ContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::array<unsigned char, N> out{};
  unsigned int len = 0;
  if (!context || EVP_DigestInit_ex2(context.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out.data(), &len) != 1 || len != N) {
    throw std::runtime_error("message digest failed");
  }
  return out;
}

std::array<unsigned char, 16> random_uuid_bytes() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

}  // namespace

std::array<unsigned char, 32> sha256_digest(std::string_view data) { return digest<32>(data, sha256_md()); }
std::array<unsigned char, 16> md5_digest(std::string_view data) { return digest<16>(data, md5_md()); }

std::string sha256_hex(std::string_view data) {
  const auto d = sha256_digest(data);
  return to_hex(d.data(), d.size());
}

std::string md5_hex(std::string_view data) {
  const auto d = md5_digest(data);
  return to_hex(d.data(), d.size());
}

std::string uuid4_hex() {
  const auto b = random_uuid_bytes();
  return to_hex(b.data(), b.size());
}

std::string uuid4() {
  const std::string hex = uuid4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace zn::kit
