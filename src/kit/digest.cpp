// Hashes and random identifiers through OpenSSL (see digest.hpp).
#include "kit/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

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

template <size_t N>
std::array<unsigned char, N> digest(std::string_view data, const EVP_MD* md) {
  std::array<unsigned char, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    throw std::runtime_error("message digest failed");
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

std::array<unsigned char, 32> sha256_digest(std::string_view data) { return digest<32>(data, EVP_sha256()); }
std::array<unsigned char, 16> md5_digest(std::string_view data) { return digest<16>(data, EVP_md5()); }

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
