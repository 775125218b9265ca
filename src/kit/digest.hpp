// Hashes and identifiers (OpenSSL). Thread-safe: pure functions (uuid4 draws
// from the OpenSSL random generator).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zn::kit {

std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string md5_hex(std::string_view data);     // 32 lower-case hex digits
std::string uuid4();                            // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::string uuid4_hex();                        // the same, without dashes

// The raw digests, for callers that use the bytes themselves (bucketing).
std::array<unsigned char, 32> sha256_digest(std::string_view data);
std::array<unsigned char, 16> md5_digest(std::string_view data);

}  // namespace zn::kit
