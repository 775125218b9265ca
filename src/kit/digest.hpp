// Hashes and identifiers (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace zn::kit {

std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string md5_hex(std::string_view data);     // 32 lower-case hex digits
std::string uuid4();                            // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::string uuid4_hex();                        // the same, without dashes

}  // namespace zn::kit
